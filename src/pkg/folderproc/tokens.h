// Token estimates of text, close to what Claude's tokenizer counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "pkg/utils/error.h"

namespace tolvar::folderproc {

// Words (split at white space and punctuation) cost by their length and
// shape; line feeds, ". " and ", " cost one each; a tenth is added.
std::int64_t estimateClaudeTokens(std::string_view text);

// Reads the whole file and estimates its text.
Result<std::int64_t> EstimateFileTokens(const std::filesystem::path& path);

}  // namespace tolvar::folderproc
