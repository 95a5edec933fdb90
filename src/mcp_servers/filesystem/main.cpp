// The filesystem tool server that ships with Tolvar: a child process that
// speaks MCP on its standard streams and works only inside the folders named
// by MCP_ALLOWED_DIRS. Its log lines go to standard error.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "mcp_servers/filesystem/allowed_dirs.h"
#include "mcp_servers/filesystem/tools.h"
#include "pkg/inhouse_mcp/framework/server.h"
#include "pkg/inhouse_mcp/framework/stdio_server_transport.h"
#include "pkg/logger/logger.h"

namespace framework = tolvar::inhouse_mcp::framework;
namespace filesystem = tolvar::mcp_servers::filesystem;

int main() {
  // A client that has gone away must fail a write, not end us mid-answer.
  ::signal(SIGPIPE, SIG_IGN);

  const char* value = std::getenv(filesystem::kAllowedDirsVariable);
  filesystem::Options options{.allowed_dirs = filesystem::ParseAllowedDirs(value ? value : "")};
  if (options.allowed_dirs.empty()) {
    TLOG("filesystem: {}", filesystem::NoAllowedDirsMessage());
  } else {
    for (const auto& d : options.allowed_dirs) TLOG("filesystem: allowed directory {}", d);
  }

  auto transport = std::make_shared<framework::StdioServerTransport>();
  auto server = framework::NewServer(
      transport, tolvar::tool_source::MCPServerInfo{.id = filesystem::kServerID, .name = filesystem::kServerID});
  filesystem::RegisterTools(*server, std::move(options));
  if (auto s = server->Start(); !s) {
    TLOG("filesystem: {}", s.error());
    return 1;
  }
  transport->WaitUntilEnded();
  // Calls that arrived before the input ended still get their answers:
  // each running call holds the server.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server->Stop();
  std::_Exit(0);
}
