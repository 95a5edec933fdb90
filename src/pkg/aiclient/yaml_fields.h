// Reading YAML mappings into records, the twin of JsonFields: unknown keys
// are ignored, a null or absent key gives the zero value, a value of the
// wrong kind is an error with its line. The first error sticks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/yaml/yaml.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::aiclient {

class YamlFields {
 public:
  YamlFields(const yaml::Node& node, std::string_view record);

  YamlFields& Str(std::string_view key, std::string& out);
  YamlFields& Bool(std::string_view key, bool& out);
  YamlFields& Int(std::string_view key, int& out);
  YamlFields& Any(std::string_view key, Json& out);
  // For nested records and lists: `read` gets the non-null value of the key.
  YamlFields& Field(std::string_view key, const std::function<Status(const yaml::Node&)>& read);

  const Status& status() const { return status_; }

 private:
  const yaml::Node* Get(std::string_view key);

  const yaml::Node& node_;
  Status status_;
};

}  // namespace tolvar::aiclient
