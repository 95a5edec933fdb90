#include "cmd/app/app.h"
