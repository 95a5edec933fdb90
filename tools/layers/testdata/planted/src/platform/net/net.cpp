#include "platform/net/net.h"
#include "pkg/low/low.h"
