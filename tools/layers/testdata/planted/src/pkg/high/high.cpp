#include "pkg/high/high.h"
#include "pkg/low/low.h"
