// Reads members of a JSON object into typed fields: an absent or null member
// leaves the field as it is, one of the wrong kind is an error (the first
// sticks). Numbers read into integers must be whole.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::claude_api {

class FieldReader {
 public:
  explicit FieldReader(const Json& v) : v_(v) {}

  FieldReader& String(std::string_view key, std::string& out) {
    if (const Json* j = Get(key)) {
      if (j->is_string()) out = j->get_ref<const std::string&>();
      else Mismatch(key, "string");
    }
    return *this;
  }
  FieldReader& Int(std::string_view key, int& out) {
    if (const Json* j = Get(key)) {
      if (j->is_number_integer()) out = j->get<int>();
      else if (j->is_number_float() && std::trunc(j->get<double>()) == j->get<double>()) out = static_cast<int>(j->get<double>());
      else Mismatch(key, "integer");
    }
    return *this;
  }
  FieldReader& Number(std::string_view key, double& out) {
    if (const Json* j = Get(key)) {
      if (j->is_number()) out = j->get<double>();
      else Mismatch(key, "number");
    }
    return *this;
  }
  FieldReader& Bool(std::string_view key, bool& out) {
    if (const Json* j = Get(key)) {
      if (j->is_boolean()) out = j->get<bool>();
      else Mismatch(key, "boolean");
    }
    return *this;
  }
  // A nested record: the value must be an object (or absent/null).
  const Json* Object(std::string_view key) {
    const Json* j = Get(key);
    if (j != nullptr && !j->is_object()) {
      Mismatch(key, "object");
      return nullptr;
    }
    return j;
  }
  const Json* Array(std::string_view key) {
    const Json* j = Get(key);
    if (j != nullptr && !j->is_array()) {
      Mismatch(key, "list");
      return nullptr;
    }
    return j;
  }
  // Any non-null value.
  const Json* Any(std::string_view key) { return Get(key); }

  Status status() const { return status_; }

 private:
  const Json* Get(std::string_view key) {
    if (!v_.is_object()) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Mismatch(std::string_view key, std::string_view want) {
    if (status_) status_ = Fail(fmt::format("cannot read {} into \"{}\": want {}", v_.at(key).type_name(), key, want));
  }

  const Json& v_;
  Status status_;
};

}  // namespace tolvar::claude_api
