#include "pkg/cyc_b/b.h"
#include "pkg/cyc_a/a.h"
