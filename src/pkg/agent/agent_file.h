// A file kept in an agent's files/ folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/json.h"

namespace tolvar::agent {

struct AgentFile {
  std::string name;          // the file name inside files/
  std::string path;          // the full path
  std::string content_type;  // left out when empty
  std::int64_t size = 0;
};

// The media type of a file name by its extension, compared lower-cased;
// "application/octet-stream" for any other or none.
std::string GuessContentType(std::string_view name);

Json ToJson(const AgentFile& f);

}  // namespace tolvar::agent
