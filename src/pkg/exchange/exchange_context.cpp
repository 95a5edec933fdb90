#include "pkg/exchange/exchange_context.h"
