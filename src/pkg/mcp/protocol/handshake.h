// The records of the MCP handshake. The client asks for kProtocolVersion and
// takes whichever version the server answers with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::mcp::protocol {

inline constexpr char kProtocolVersion[] = "2025-06-18";

struct ClientInfo {
  std::string name{};
  std::string version{};
};

struct ServerInfo {
  std::string name{};
  std::string version{};
};

// "listChanged", left out when false.
struct ListChangedCapability {
  bool list_changed = false;
};
using ToolsClientCapabilities = ListChangedCapability;
using ResourcesClientCapabilities = ListChangedCapability;
using PromptsClientCapabilities = ListChangedCapability;
using ToolsServerCapabilities = ListChangedCapability;
using ResourcesServerCapabilities = ListChangedCapability;
using PromptsServerCapabilities = ListChangedCapability;

// Each kind left out when absent.
struct ClientCapabilities {
  std::optional<ToolsClientCapabilities> tools{};
  std::optional<ResourcesClientCapabilities> resources{};
  std::optional<PromptsClientCapabilities> prompts{};
};

struct ServerCapabilities {
  std::optional<ToolsServerCapabilities> tools{};
  std::optional<ResourcesServerCapabilities> resources{};
  std::optional<PromptsServerCapabilities> prompts{};
};

struct InitializeParams {
  std::string protocol_version{};  // "protocolVersion", left out when empty
  ClientInfo client_info{};
  ClientCapabilities capabilities{};
  std::vector<std::string> root_uris{};        // "rootUris", left out when empty
  Json experimental_capabilities = Json::object();  // left out when empty
};

struct InitializeResult {
  std::string protocol_version{};  // "protocolVersion", left out when empty
  ServerInfo server_info{};
  ServerCapabilities capabilities{};
  Json experimental_capabilities = Json::object();  // left out when empty
};

Json ToJson(const InitializeParams& params);
Json ToJson(const InitializeResult& result);
Json ToJson(const ServerCapabilities& capabilities);
// Keys a record does not declare are ignored; null counts as absent.
Result<InitializeResult> ParseInitializeResult(const Json& value);
Result<InitializeParams> ParseInitializeParams(const Json& value);

}  // namespace tolvar::mcp::protocol
