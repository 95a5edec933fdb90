// Reading JSON objects into records: unknown keys are ignored, an absent or
// null key leaves the field as it was, and a value of the wrong kind is an
// error naming the record and the key. The first error sticks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar {

// "string", "number", "bool", "array", "object" or "null".
std::string_view JsonKindName(const Json& value);

class JsonFields {
 public:
  // `record` names the target in errors ("TextContent").
  JsonFields(const Json& value, std::string_view record);

  JsonFields& Str(std::string_view key, std::string& out);
  JsonFields& Bool(std::string_view key, bool& out);
  JsonFields& Int(std::string_view key, int& out);
  JsonFields& Int64(std::string_view key, std::int64_t& out);
  JsonFields& Any(std::string_view key, Json& out);
  // For nested records: `read` gets the non-null value of the key.
  JsonFields& Field(std::string_view key, const std::function<Status(const Json&)>& read);

  const Status& status() const { return status_; }

 private:
  const Json* Get(std::string_view key);
  void Mismatch(std::string_view key, const Json& value, std::string_view want);

  const Json& value_;
  std::string record_;
  Status status_;
};

}  // namespace tolvar
