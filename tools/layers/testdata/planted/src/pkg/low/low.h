#pragma once
#include "platform/net/net.h"
