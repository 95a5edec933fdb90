#include "pkg/cyc_a/a.h"
#include "pkg/cyc_b/b.h"
