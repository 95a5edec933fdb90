#include "pkg/utils/error.h"
