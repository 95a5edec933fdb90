#pragma once
#include "pkg/high/high.h"
