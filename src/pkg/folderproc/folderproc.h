// Finds the files of a context folder that may go to a model: a full scan
// with token estimates and a lighter listing to a limited depth.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::folderproc {

// Include and exclude pattern lines in gitignore syntax; a line starting
// with "./" (or "!./") is anchored to the top of the scanned folder.
struct PatternSettings {
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
};

struct ProjectFile {
  std::string file_path;  // relative to the scanned folder, "/" separated
  std::int64_t num_tokens = 0;
};

struct ProjectFolder {
  std::string path;
  bool include_in_context = true;
  std::vector<ProjectFile> files;
  std::int64_t total_tokens = 0;
  int file_count = 0;
};

Json ToJson(const ProjectFile& f);
Json ToJson(const ProjectFolder& f);

// A scan may end with an error and still hand back what it collected.
struct ScanResult {
  std::optional<ProjectFolder> folder;
  std::optional<Error> error;
};

inline constexpr const char* kIgnoreFileNames[] = {".tolvar_ignore", ".veskarignore"};

// Full scan: honours the ignore files of every folder, estimates each text
// file and stops past `max_files` files or `max_tokens` tokens, returning
// the partial folder with "partial results: <why>".
ScanResult CollectProjectFolderInfoWithLimits(const std::string& path, const PatternSettings* patterns,
                                              int max_files, std::int64_t max_tokens);

// Listing to `max_levels` path components; only the root's ignore file is
// read and no tokens are estimated (`max_tokens` is not applied). Past
// `max_files` files the partial listing comes back without error.
ScanResult CollectCompactListingWithLimits(const std::string& path, const PatternSettings* patterns,
                                           int max_levels, int max_files, std::int64_t max_tokens);

// Reads at most 512 bytes once: binary when more than a twentieth are
// zero bytes. Anything that cannot be opened and read as a regular file
// counts as binary.
bool isBinaryFile(const std::filesystem::path& path);

// "./x" becomes "/x" and "!./x" becomes "!/x": the gitignore forms of a
// pattern anchored to the top folder.
std::vector<std::string> processPatterns(const std::vector<std::string>& patterns);

// The pattern lines of an ignore file: trimmed, without blank lines and
// "#" comments. A line of 64 KiB or more makes the file unreadable.
Result<std::vector<std::string>> readLines(const std::filesystem::path& path);

}  // namespace tolvar::folderproc
