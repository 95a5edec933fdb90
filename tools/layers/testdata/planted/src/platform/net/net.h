#pragma once
#include "pkg/utils/error.h"
