#include "pkg/logger/logger.h"

int main() { return 0; }
