#include "pkg/low/low.h"
