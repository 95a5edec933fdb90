// Strict conversions between bound-method arguments/results and JSON.
// Standard types are checked here (no silent bool->int or float->int);
// records go through their own to_json/from_json.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::bridge {

namespace detail {

template <typename T> struct IsVector : std::false_type {};
template <typename T, typename A> struct IsVector<std::vector<T, A>> : std::true_type {};
// std::vector<bool> hands out proxy objects instead of references to bool, so it is kept out of
// the list branches and falls to the last branch, the JSON library's own conversion.
template <typename A> struct IsVector<std::vector<bool, A>> : std::false_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsStringMap : std::false_type {};
// Only maps keyed by std::string match, since JSON object keys are strings; a map with another key
// type takes the last branch.
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

const char* TypeName(const Json& j);

// nlohmann's messages start with "[json.exception.type_error.302] ".
std::string StripExceptionTag(const char* what);

}  // namespace detail

template <typename T>
Status FromJson(const Json& j, T& out);

// Picks the conversion by T at compile time and recurses for optionals, lists and maps. The bool
// case must come before the integral one, because bool is itself an integral type. Lists and maps
// are built in a local and moved into out at the end, so a bad element leaves out as it was.
template <typename T>
Status FromJson(const Json& j, T& out) {
  using detail::TypeName;
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Failf("expected a string, got {}", TypeName(j));
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Failf("expected a boolean, got {}", TypeName(j));
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) return Failf("expected an integer, got {}", TypeName(j));
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // form needs its own range check. For an int8_t, 300 exceeds 127 and is refused here; -1 for
    // an unsigned type is refused below.
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return Failf("integer {} out of range", v);
      }
      out = static_cast<T>(v);
    } else {
      auto v = j.get<std::int64_t>();
      if (!std::in_range<T>(v)) return Failf("integer {} out of range", v);
      out = static_cast<T>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // Integers pass too, so 3 is accepted for a double and becomes 3.0.
    if (!j.is_number()) return Failf("expected a number, got {}", TypeName(j));
    out = j.get<T>();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    typename T::value_type v{};
    if (auto st = FromJson(j, v); !st) return st;
    out = std::move(v);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) return Failf("expected a list, got {}", TypeName(j));
    T list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      // Each level adds its own position, counted from 0: in [[1,"x"]] read as lists of int, the
      // error gains "item 1", then "item 0".
      if (auto st = FromJson(j[i], v); !st) return Fail(Wrap(st.error(), fmt::format("item {}", i)));
      list.push_back(std::move(v));
    }
    out = std::move(list);
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!j.is_object()) return Failf("expected an object, got {}", TypeName(j));
    T map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (auto st = FromJson(it.value(), v); !st) return Fail(Wrap(st.error(), fmt::format("key {:?}", it.key())));
      map.emplace(it.key(), std::move(v));
    }
    out = std::move(map);
  } else {
    // A record with its own from_json.
    try {
      // from_json reports a missing key or wrong type by throwing; the catch turns that into an
      // ordinary failed Status.
      out = j.get<T>();
    } catch (const std::exception& e) {
      return Fail(detail::StripExceptionTag(e.what()));
    }
  }
  return Ok();
}

// The reverse of FromJson, with the same recursion. The first element that fails ends the
// conversion, and its error is returned without a position.
template <typename T>
Result<Json> ToJson(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) return Json(nullptr);
    return ToJson(*value);
  } else if constexpr (detail::IsVector<T>::value) {
    Json list = Json::array();  // an empty list goes out as [], never null
    for (const auto& item : value) {
      auto j = ToJson(item);
      if (!j) return j;
      list.push_back(std::move(*j));
    }
    return list;
  } else if constexpr (detail::IsStringMap<T>::value) {
    // Starting from an explicit object makes an empty map go out as {}; a default Json would be
    // null.
    Json obj = Json::object();
    for (const auto& [k, v] : value) {
      auto j = ToJson(v);
      if (!j) return j;
      obj[k] = std::move(*j);
    }
    return obj;
  } else {
    try {
      // Parentheses matter: with braces the library may wrap the value in a one-element array.
      return Json(value);
    } catch (const std::exception& e) {
      return Fail(detail::StripExceptionTag(e.what()));
    }
  }
}

}  // namespace tolvar::bridge
