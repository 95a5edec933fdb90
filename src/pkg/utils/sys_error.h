// Errors from failed system calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar {

// strerror's words, kNotFound for ENOENT and kIO otherwise; with a step (and
// a path) in front as "open /p: words".
Error ErrnoError(int err);
Error ErrnoError(std::string_view what, int err);
Error ErrnoError(std::string_view what, const std::filesystem::path& path, int err);

// The kind ErrnoError gives.
ErrorKind ErrnoKind(int err);

// strerror's words ("No such file or directory").
std::string ErrnoWords(int err);

// The same words as they read inside a sentence ("no such file or
// directory"); an acronym keeps its capitals, an unknown number reads
// "error N".
std::string ErrnoWordsInSentence(int err);

}  // namespace tolvar
