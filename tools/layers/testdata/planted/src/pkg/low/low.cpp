#include "pkg/low/low.h"
#include "cmd/app/app.h"
