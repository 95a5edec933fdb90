#include "pkg/tool_source/server_details.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvar::tool_source {
namespace {

Json DetailsJson(const MCPServerDetails& d, bool for_log) {
  Json info{{"id", d.info.id},
            {"name", d.info.name},
            {"shortDescription", d.info.short_description},
            {"description", d.info.description},
            {"type", d.info.type}};
  Json config = Json::object();
  if (!d.config.name.empty()) config["name"] = d.config.name;
  config["command"] = d.config.command;
  config["args"] = d.config.args;
  Json env = Json::object();
  for (const auto& [name, value] : d.config.env_variables) {
    bool secret = std::find(d.secret_keys.begin(), d.secret_keys.end(), name) != d.secret_keys.end();
    if (for_log && secret) continue;
    env[name] = value;
  }
  config["envVariables"] = std::move(env);
  Json j{{"info", std::move(info)}, {"config", std::move(config)}};
  if (!d.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : d.tools) {
      Json tj{{"name", t.name}, {"description", t.description}};
      if (!t.input_schema.is_null()) tj["inputSchema"] = t.input_schema;
      if (!t.refused.empty()) tj["refused"] = t.refused;
      tools.push_back(std::move(tj));
    }
    j["tools"] = std::move(tools);
  }
  j["status"] = d.status;
  if (!d.error.empty()) j["error"] = d.error;
  if (!d.log_file.empty()) j["logFile"] = d.log_file;
  return j;
}

}  // namespace

std::string ModelToolNameRefusal(std::string_view model_name) {
  if (model_name.size() > kMaxModelToolNameLength) {
    return fmt::format("its model name is longer than {} characters", kMaxModelToolNameLength);
  }
  for (char ch : model_name) {
    const bool fits = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '_' || ch == '-';
    if (!fits) return "its model name holds characters other than letters, digits, \"_\" and \"-\"";
  }
  return {};
}

Json ToJson(const MCPServerDetails& details) { return DetailsJson(details, false); }

Json ToJson(const MCPServerDetailsMap& servers) {
  Json j = Json::object();
  for (const auto& [id, d] : servers) j[id] = DetailsJson(d, false);
  return j;
}

Json ToLogJson(const MCPServerDetailsMap& servers) {
  Json j = Json::object();
  for (const auto& [id, d] : servers) j[id] = DetailsJson(d, true);
  return j;
}

}  // namespace tolvar::tool_source
