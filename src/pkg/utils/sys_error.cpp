/*
 * Turns errno numbers into words and Error values, the ErrnoError overloads taking both text and
 * kind from the same number.
 */
#include "pkg/utils/sys_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvar {

ErrorKind ErrnoKind(int err) { return err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO; }

std::string ErrnoWords(int err) { return std::strerror(err); }

std::string ErrnoWordsInSentence(int err) {
  // Gives null for a number it doesn't know, where strerror would make up a text, so the fallback
  // below can word it.
  const char* words = strerrordesc_np(err);
  if (words == nullptr) return fmt::format("error {}", err);
  std::string out(words);
  // "No such file" becomes "no such file", but "RFS specific error" keeps its capitals.
  if (out.size() > 1 && std::isupper(static_cast<unsigned char>(out[0])) &&
      !std::isupper(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error ErrnoError(int err) { return Error(ErrnoWords(err), ErrnoKind(err)); }

Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, ErrnoWords(err)), ErrnoKind(err));
}

Error ErrnoError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), ErrnoWords(err)), ErrnoKind(err));
}

}  // namespace tolvar
