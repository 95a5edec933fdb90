#include "pkg/aiclient/yaml_fields.h"

#include <limits>

namespace tolvar::aiclient {

YamlFields::YamlFields(const yaml::Node& node, std::string_view record) : node_(node) {
  if (!node_.IsMapping() && !node_.IsNull()) status_ = Fail(yaml::UnmarshalError(node_, record));
}

const yaml::Node* YamlFields::Get(std::string_view key) {
  if (!status_ || !node_.IsMapping()) return nullptr;
  const yaml::Node* v = node_.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

YamlFields& YamlFields::Str(std::string_view key, std::string& out) {
  if (const yaml::Node* v = Get(key)) {
    auto s = yaml::AsString(*v);
    if (s) out = std::move(*s);
    else status_ = Fail(std::move(s.error()));
  }
  return *this;
}

YamlFields& YamlFields::Bool(std::string_view key, bool& out) {
  if (const yaml::Node* v = Get(key)) {
    auto b = yaml::AsBool(*v);
    if (b) out = *b;
    else status_ = Fail(std::move(b.error()));
  }
  return *this;
}

YamlFields& YamlFields::Int(std::string_view key, int& out) {
  if (const yaml::Node* v = Get(key)) {
    auto i = yaml::AsInt(*v);
    if (!i) status_ = Fail(std::move(i.error()));
    else if (*i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max())
      status_ = Fail(yaml::UnmarshalError(*v, "int"));
    else out = static_cast<int>(*i);
  }
  return *this;
}

YamlFields& YamlFields::Any(std::string_view key, Json& out) {
  if (!status_ || !node_.IsMapping()) return *this;
  if (const yaml::Node* v = node_.Find(key)) out = yaml::ToJson(*v);
  return *this;
}

YamlFields& YamlFields::Field(std::string_view key, const std::function<Status(const yaml::Node&)>& read) {
  if (const yaml::Node* v = Get(key)) {
    if (Status s = read(*v); !s) status_ = Fail(std::move(s.error()));
  }
  return *this;
}

}  // namespace tolvar::aiclient
