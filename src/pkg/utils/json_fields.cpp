/*
 * Copies members of a JSON object into the caller's variables through calls that can be chained.
 * The constructor checks the outer value, then each reader looks up one key. They share one
 * status: once it holds an error, later reads change nothing, so the caller can check it once at
 * the end.
 */
#include "pkg/utils/json_fields.h"

#include <limits>

namespace tolvar {

std::string_view JsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

JsonFields::JsonFields(const Json& value, std::string_view record) : value_(value), record_(record) {
  // Null passes and reads as an object without keys. The value is held by reference, so it must
  // outlive this reader.
  if (!value_.is_object() && !value_.is_null()) {
    status_ = Failf("cannot unmarshal {} into value of type {}", JsonKindName(value_), record_);
  }
}

const Json* JsonFields::Get(std::string_view key) {
  if (!status_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::Mismatch(std::string_view key, const Json& value, std::string_view want) {
  status_ = Failf("cannot unmarshal {} into field {}.{} of type {}", JsonKindName(value), record_, key, want);
}

JsonFields& JsonFields::Str(std::string_view key, std::string& out) {
  if (const Json* v = Get(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else Mismatch(key, *v, "string");
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  if (const Json* v = Get(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else Mismatch(key, *v, "bool");
  }
  return *this;
}

JsonFields& JsonFields::Int64(std::string_view key, std::int64_t& out) {
  if (const Json* v = Get(key)) {
    // A float is refused even when whole, such as 3.0, and so is an unsigned number above
    // 9223372036854775807, which has no signed 64-bit form.
    if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                     v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      out = v->get<std::int64_t>();
    } else {
      Mismatch(key, *v, "int");
    }
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int& out) {
  // Starting from the current value lets an absent or null key pass the range check and be written
  // back unchanged. If the check fails, the key was read, so the lookup for the message finds it.
  std::int64_t wide = out;
  Int64(key, wide);
  if (!status_) return *this;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    Mismatch(key, *value_.find(key), "int");
    return *this;
  }
  out = static_cast<int>(wide);
  return *this;
}

// Looks the key up without Get, which hides nulls: here a JSON null replaces the old value.
JsonFields& JsonFields::Any(std::string_view key, Json& out) {
  if (!status_ || !value_.is_object()) return *this;
  auto it = value_.find(key);
  if (it != value_.end()) out = *it;
  return *this;
}

JsonFields& JsonFields::Field(std::string_view key, const std::function<Status(const Json&)>& read) {
  if (const Json* v = Get(key)) {
    if (Status s = read(*v); !s) status_ = Fail(std::move(s.error()));
  }
  return *this;
}

}  // namespace tolvar
