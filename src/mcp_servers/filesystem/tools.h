// The tools of the filesystem tool server, registered on a framework server.
// Every failure is answered as a tool error (isError) with a text that says
// what went wrong; the server itself never fails a call.
//
// The handlers share only the immutable options, so calls may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/inhouse_mcp/framework/server.h"

namespace tolvar::mcp_servers::filesystem {

inline constexpr char kServerID[] = "filesystem";

struct Options {
  std::vector<std::string> allowed_dirs{};
  // read_file answers at most this many bytes of text.
  std::uintmax_t max_read_bytes = 1024 * 1024;
  std::size_t max_list_entries = 1000;
  std::size_t max_search_results = 200;
  // search_files looks at no more entries than this.
  std::size_t max_search_visits = 100000;
};

// read_file, list_directory, write_file, search_files, get_file_info,
// list_allowed_directories.
void RegisterTools(inhouse_mcp::framework::Server& server, Options options);

// True for text in UTF-8 without NUL characters.
bool LooksLikeText(std::string_view bytes);

}  // namespace tolvar::mcp_servers::filesystem
