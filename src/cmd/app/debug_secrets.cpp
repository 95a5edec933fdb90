#include "cmd/app/debug_secrets.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/mcp/config/store.h"
#include "pkg/mcp/external/environment.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::cmd {
namespace {

constexpr char kServerID[] = "image_generator";
constexpr std::size_t kMaxEntryBytes = 50;

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

void debugMCPSecrets(std::FILE* out) {
  fmt::print(out, "=== MCP Secrets Debug Tool ===\n");
  for (const char* name : {"Image Generator", "image_generator"}) {
    fmt::print(out, "Server name '{}' -> Server ID: '{}'\n", name, mcp::config::GenerateServerIDFromName(name));
  }
  fmt::print(out, "\n=== Checking server config for ID: {} ===\n", kServerID);
  auto config = mcp::config::GetMCPServer(kServerID);
  if (!config) {
    fmt::print(out, "Error getting server config: {}\n", config.error().message());
  } else {
    fmt::print(out, "Server config found:\n");
    fmt::print(out, "  Name: {}\n", config->name);
    fmt::print(out, "  Command: {}\n", config->command);
    fmt::print(out, "  Env variables: {}\n", FormatMap(config->env));
    fmt::print(out, "  Secret keys: {}\n", FormatList(config->secret_keys));
  }
  fmt::print(out, "\n=== Testing secret retrieval ===\n");
  if (auto secret = secrets::GetMCPSecret(kServerID, "OPENAI_API_KEY"); !secret) {
    fmt::print(out, "Error retrieving OPENAI_API_KEY secret: {}\n", secret.error().message());
  } else {
    fmt::print(out, "OPENAI_API_KEY secret found (length: {})\n", secret->size());
  }
  fmt::print(out, "\n=== Testing environment preparation ===\n");
  if (config) {
    auto env = mcp::external::prepareEnvironment(kServerID, *config);
    fmt::print(out, "Environment prepared successfully with {} variables:\n", env.entries.size());
    for (const auto& entry : env.entries) {
      std::string name = entry.substr(0, entry.find('='));
      std::string shown = entry;
      if (std::find(config->secret_keys.begin(), config->secret_keys.end(), name) != config->secret_keys.end()) {
        shown = name + "=" + (entry.size() > name.size() + 1 ? "********" : "");
      }
      if (shown.size() > kMaxEntryBytes) shown = shown.substr(0, kMaxEntryBytes) + "...";
      fmt::print(out, "  {}\n", shown);
    }
  }
  std::fflush(out);
}

}  // namespace tolvar::cmd
