// The program's known secret values (provider keys, tool-server secrets),
// and their replacement in every text that leaves the program or lands in a
// file: log lines, turn logs, server logs, tool results, request bodies.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/json.h"

namespace tolvar {

inline constexpr std::string_view kRedacted = "********";
// Shorter values are too easily told apart from ordinary words to replace.
inline constexpr std::size_t kMinSecretLength = 6;

// Remembers a value for every later redaction; a short one is ignored. Safe
// from any thread.
void AddKnownSecret(std::string_view value);
// The text with every known value replaced by kRedacted, longer values first
// so a secret that holds another goes whole. A value is found in every
// spelling a JSON encoder may give it: each character as it is or escaped
// ("\/", "\\", "\uXXXX" in either case, a surrogate pair beyond the first
// plane).
std::string RedactKnownSecrets(std::string_view text);
// The same for every string (and key) inside a JSON value.
Json RedactKnownSecretsInJson(const Json& value);
bool HasKnownSecret(std::string_view text);
void ForgetKnownSecretsForTesting();

// Redaction of a text that comes in pieces, as a server's standard error
// does: a secret (known, or one of `values`) is found in every spelling as
// above and also when line breaks split it, and what may be the start of
// one is held back until the next piece tells. One thread at a time.
class StreamRedactor {
 public:
  explicit StreamRedactor(const std::vector<std::string>& values = {});
  ~StreamRedactor();
  StreamRedactor(const StreamRedactor&) = delete;
  StreamRedactor& operator=(const StreamRedactor&) = delete;

  // What may be written of everything given so far, redacted.
  std::string Add(std::string_view piece);
  // The rest, where the stream ends or breaks off: a start held back that
  // is half a secret or more is replaced.
  std::string Flush();

 private:
  struct Own;
  std::string Redact(bool at_end);
  std::shared_ptr<Own> own_;
  std::string pending_{};
};

}  // namespace tolvar
