// Helpers for the methods a service binds: errors that name the method as the
// page calls it, and records or lists of records turned into what it returns.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/bridge/registry.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::bridge {

// An argument the method converts itself fails the way the registry's own do:
// "cmd.<service>.<method>: argument <index>: <cause>".
inline Error BadArgument(std::string_view service, std::string_view method, int index, const Error& cause) {
  return Error(fmt::format("{}: argument {}: {}", Registry::FullName(service, method), index, cause.message()),
               ErrorKind::kInvalidArgument);
}

// Each record through its own ToJson (found beside its type).
template <typename T>
Result<Json> ListJson(Result<std::vector<T>> r) {
  if (!r) return std::unexpected(std::move(r).error());
  Json out = Json::array();
  for (const auto& item : *r) out.push_back(ToJson(item));
  return out;
}

template <typename T>
Result<Json> RecordJson(Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return ToJson(*r);
}

}  // namespace tolvar::bridge
