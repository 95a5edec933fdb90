/*
 * Turns the records of the MCP handshake into JSON and back. Writing leaves out optional parts
 * that are empty, while the name and version pair and the capabilities object are written even
 * when they hold nothing. Reading goes through JsonFields: a callback for a nested object runs a
 * reader of its own and returns that reader's status, so a failure deep inside ends the whole
 * parse. Client and server records share the capability templates.
 */
#include "pkg/mcp/protocol/handshake.h"

#include "pkg/utils/json_fields.h"

namespace tolvar::mcp::protocol {
namespace {

Json ToJson(const ListChangedCapability& c) {
  // Starting from an object makes a capability without flags come out as {} and not as null, so
  // "tools":{} still says that tools are supported.
  Json j = Json::object();
  if (c.list_changed) j["listChanged"] = true;
  return j;
}

// Serves both client and server capabilities, which only need members named tools, resources and
// prompts.
template <typename Caps>
Json CapsToJson(const Caps& caps) {
  Json j = Json::object();
  if (caps.tools) j["tools"] = ToJson(*caps.tools);
  if (caps.resources) j["resources"] = ToJson(*caps.resources);
  if (caps.prompts) j["prompts"] = ToJson(*caps.prompts);
  return j;
}

template <typename Caps>
Status ReadCaps(const Json& value, std::string_view record, Caps& out) {
  JsonFields f(value, record);
  auto one = [&](const char* key, std::optional<ListChangedCapability>& slot) {
    f.Field(key, [&](const Json& v) -> Status {
      ListChangedCapability c;
      JsonFields cf(v, "Capability");
      cf.Bool("listChanged", c.list_changed);
      if (!cf.status()) return cf.status();
      // The slot is set only once the inner object was read without a failure. An empty object
      // therefore fills it with list_changed false, which differs from an empty slot.
      slot = c;
      return Ok();
    });
  };
  one("tools", out.tools);
  one("resources", out.resources);
  one("prompts", out.prompts);
  return f.status();
}

Status ReadExperimental(JsonFields& f, Json& out) {
  f.Field("experimentalCapabilities", [&](const Json& v) -> Status {
    // The contents are kept undecoded; the only demand is that they form an object, since the
    // writers below skip anything else.
    if (!v.is_object()) return Failf("cannot unmarshal {} into field experimentalCapabilities of type map", JsonKindName(v));
    out = v;
    return Ok();
  });
  return f.status();
}

}  // namespace

Json ToJson(const ServerCapabilities& capabilities) { return CapsToJson(capabilities); }

Json ToJson(const InitializeParams& params) {
  Json j = Json::object();
  if (!params.protocol_version.empty()) j["protocolVersion"] = params.protocol_version;
  j["clientInfo"] = Json{{"name", params.client_info.name}, {"version", params.client_info.version}};
  j["capabilities"] = CapsToJson(params.capabilities);
  if (!params.root_uris.empty()) j["rootUris"] = params.root_uris;
  // The type is tested first because the member is a plain Json and could hold something other
  // than an object.
  if (params.experimental_capabilities.is_object() && !params.experimental_capabilities.empty()) {
    j["experimentalCapabilities"] = params.experimental_capabilities;
  }
  return j;
}

Json ToJson(const InitializeResult& result) {
  Json j = Json::object();
  if (!result.protocol_version.empty()) j["protocolVersion"] = result.protocol_version;
  j["serverInfo"] = Json{{"name", result.server_info.name}, {"version", result.server_info.version}};
  j["capabilities"] = CapsToJson(result.capabilities);
  if (result.experimental_capabilities.is_object() && !result.experimental_capabilities.empty()) {
    j["experimentalCapabilities"] = result.experimental_capabilities;
  }
  return j;
}

Result<InitializeResult> ParseInitializeResult(const Json& value) {
  InitializeResult r;
  JsonFields f(value, "InitializeResult");
  f.Str("protocolVersion", r.protocol_version);
  f.Field("serverInfo", [&](const Json& v) -> Status {
    JsonFields sf(v, "ServerInfo");
    sf.Str("name", r.server_info.name).Str("version", r.server_info.version);
    return sf.status();
  });
  f.Field("capabilities", [&](const Json& v) { return ReadCaps(v, "ServerCapabilities", r.capabilities); });
  // ReadExperimental returns the status of the whole reader, so this one test also covers the
  // version, the server info and the capabilities read above.
  if (Status s = ReadExperimental(f, r.experimental_capabilities); !s) return Fail(s.error());
  return r;
}

Result<InitializeParams> ParseInitializeParams(const Json& value) {
  InitializeParams p;
  JsonFields f(value, "InitializeParams");
  f.Str("protocolVersion", p.protocol_version);
  f.Field("clientInfo", [&](const Json& v) -> Status {
    JsonFields cf(v, "ClientInfo");
    cf.Str("name", p.client_info.name).Str("version", p.client_info.version);
    return cf.status();
  });
  f.Field("capabilities", [&](const Json& v) { return ReadCaps(v, "ClientCapabilities", p.capabilities); });
  f.Field("rootUris", [&](const Json& v) -> Status {
    if (!v.is_array()) return Failf("cannot unmarshal {} into field rootUris of type list", JsonKindName(v));
    for (const auto& item : v) {
      // One wrong item refuses the whole list: ["a", 1] fails on the 1, and the "a" already stored
      // is dropped along with p.
      if (!item.is_string()) return Failf("cannot unmarshal {} into field rootUris of type string", JsonKindName(item));
      p.root_uris.push_back(item.get<std::string>());
    }
    return Ok();
  });
  // As in ParseInitializeResult, this status stands for every field read through f, so it has to
  // stay the last read.
  if (Status s = ReadExperimental(f, p.experimental_capabilities); !s) return Fail(s.error());
  return p;
}

}  // namespace tolvar::mcp::protocol
