/*
 * Maps full names such as cmd.App.Double to handlers, and words the errors for arguments that
 * don't fit. Add takes the lock exclusively, while lookups share it and can run side by side.
 * Failures inside a handler, thrown or returned, reach the caller of Call as an error Result.
 */
#include "platform/bridge/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolvar::bridge {

namespace detail {

// The phrases carry their article because they end messages such as "expected an integer, got a
// string".
const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// Cuts through the first "] ", so "[json.exception.type_error.302] type must be string" becomes
// "type must be string". Text without the tag comes back whole.
std::string StripExceptionTag(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    auto close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

// The count must match exactly: two arguments where one is expected give "expected 1 argument, got
// 2".
Status CheckArgs(std::string_view name, const Json& args, size_t expected) {
  if (!args.is_array()) {
    return Fail(Error(fmt::format("{}: arguments must be a JSON list, got {}", name, TypeName(args)),
                      ErrorKind::kInvalidArgument));
  }
  if (args.size() != expected) {
    return Fail(Error(fmt::format("{}: expected {} argument{}, got {}", name, expected, expected == 1 ? "" : "s",
                                  args.size()),
                      ErrorKind::kInvalidArgument));
  }
  return Ok();
}

// The index counts from 0 but the message from 1, so index 0 reads "argument 1". Only the cause's
// message is kept; the kind becomes kInvalidArgument.
Error ArgumentError(std::string_view name, size_t index, const Error& cause) {
  return Error(fmt::format("{}: argument {}: {}", name, index + 1, cause.message()), ErrorKind::kInvalidArgument);
}

}  // namespace detail

std::string Registry::FullName(std::string_view service, std::string_view method) {
  return fmt::format("cmd.{}.{}", service, method);
}

void Registry::Add(std::string_view service, std::string_view method, Handler handler) {
  std::string name = FullName(service, method);
  std::unique_lock lock(mu_);
  // emplace leaves an existing entry alone and reports false, so a duplicate name stops the
  // program instead of replacing a handler.
  if (!handlers_.emplace(name, std::move(handler)).second) {
    std::fprintf(stderr, "bridge: %s bound twice\n", name.c_str());
    std::abort();
  }
}

Result<Json> Registry::Call(const Context& ctx, std::string_view full_name, const Json& args) const {
  Handler handler;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(full_name);
    if (it == handlers_.end()) {
      return Fail(Error(fmt::format("unknown method: {}", full_name), ErrorKind::kNotFound));
    }
    // The handler is copied so that it runs after the lock is released; a slow call then doesn't
    // hold up Add.
    handler = it->second;
  }
  // A stray exception from a service must not take the program down.
  try {
    return handler(ctx, args);
  } catch (const std::exception& e) {
    return Failf("{}: {}", full_name, e.what());
  } catch (...) {
    return Failf("{}: unexpected failure", full_name);
  }
}

bool Registry::Has(std::string_view full_name) const {
  std::shared_lock lock(mu_);
  return handlers_.contains(full_name);
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& [name, _] : handlers_) names.push_back(name);
  return names;  // std::map keeps them sorted
}

}  // namespace tolvar::bridge
