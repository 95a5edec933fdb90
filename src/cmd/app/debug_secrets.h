// The "debug-secrets" console mode: what the program knows of the secrets of
// the tool server "image_generator", with every secret value masked.
#pragma once

#include <cstdio>

namespace tolvar::cmd {

void debugMCPSecrets(std::FILE* out = stdout);

}  // namespace tolvar::cmd
