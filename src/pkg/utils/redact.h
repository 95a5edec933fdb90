// The program's known secret values (provider keys, tool-server secrets),
// and their replacement in every text that leaves the program or lands in a
// file: log lines, turn logs, server logs, tool results, request bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/utils/json.h"

namespace tolvar {

inline constexpr std::string_view kRedacted = "********";
// Shorter values are too easily told apart from ordinary words to replace.
inline constexpr std::size_t kMinSecretLength = 6;

// Remembers a value for every later redaction, also in its JSON-escaped
// form; a short one is ignored. Safe from any thread.
void AddKnownSecret(std::string_view value);
// The text with every known value replaced by kRedacted, longer values first
// so a secret that holds another goes whole.
std::string RedactKnownSecrets(std::string_view text);
// The same for every string (and key) inside a JSON value.
Json RedactKnownSecretsInJson(const Json& value);
bool HasKnownSecret(std::string_view text);
void ForgetKnownSecretsForTesting();

}  // namespace tolvar
