// fuzz_json: what the strict reader gave back, written again as JSON and compared, for the JSON targets.
#pragma once

#include "core/json_read.hpp"
#include "core/json_record.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

namespace velmorix::fuzz {

using Json = nlohmann::ordered_json;

// A record is written either as an object of all its members or as the array of them in order.
enum class Form { object, array };

// Reads just the field that belongs to the value's kind, and calls itself for elements and
// members, so the call depth follows the nesting of the value.
inline Json to_json(const core::json::Value& value) {
  using Kind = core::json::Value::Kind;
  switch (value.kind) {
  case Kind::null:
    return Json(nullptr);
  case Kind::boolean:
    return Json(value.boolean);
  case Kind::unsigned_integer:
    return Json(value.unsigned_integer);
  case Kind::signed_integer:
    return Json(value.signed_integer);
  case Kind::floating:
    return Json(value.floating);
  case Kind::string:
    return Json(value.string);
  case Kind::array: {
    Json out = Json::array();
    for (const auto& element : value.elements) {
      out.push_back(to_json(element));
    }
    return out;
  }
  case Kind::object: {
    Json out = Json::object();
    for (const auto& member : value.members) {
      // Json keeps insertion order, so members are written in the order they were read. Assigning
      // by name would overwrite an earlier member of the same name, so this relies on the names
      // being distinct.
      out[member.name] = to_json(member.value);
    }
    return out;
  }
  }
  return Json(nullptr);
}

// Bit for bit, so -0.0 and 0.0 differ.
inline bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The same value, integers compared by value whichever kind holds them.
inline bool same(const core::json::Value& value, const Json& json) {
  using Kind = core::json::Value::Kind;
  switch (value.kind) {
  case Kind::null:
    return json.is_null();
  case Kind::boolean:
    return json.is_boolean() && json.get<bool>() == value.boolean;
  case Kind::unsigned_integer:
    // The sign is tested before the cast; otherwise -1 would turn into 18446744073709551615 and
    // match that unsigned value.
    return (json.is_number_unsigned() && json.get<std::uint64_t>() == value.unsigned_integer) ||
           (json.is_number_integer() && json.get<std::int64_t>() >= 0 &&
            std::uint64_t(json.get<std::int64_t>()) == value.unsigned_integer);
  case Kind::signed_integer:
    // is_number_integer() also holds for unsigned numbers, so those are excluded first; read as
    // signed, 18446744073709551615 could pass for -1.
    return json.is_number_integer() && !json.is_number_unsigned() && json.get<std::int64_t>() == value.signed_integer;
  case Kind::floating:
    return json.is_number_float() && same_double(json.get<double>(), value.floating);
  case Kind::string:
    return json.is_string() && json.get_ref<const std::string&>() == value.string;
  case Kind::array:
    if (!json.is_array() || json.size() != value.elements.size()) {
      return false;
    }
    for (std::size_t i = 0; i < value.elements.size(); ++i) {
      if (!same(value.elements[i], json[i])) {
        return false;
      }
    }
    return true;
  case Kind::object: {
    // Equal sizes keep members[i] in range in the loop below.
    if (!json.is_object() || json.size() != value.members.size()) {
      return false;
    }
    std::size_t i = 0;
    for (const auto& [name, member] : json.items()) {
      // Members are matched by position, so the same names in another order count as a difference.
      if (name != value.members[i].name || !same(value.members[i].value, member)) {
        return false;
      }
      ++i;
    }
    return true;
  }
  }
  return false;
}

// A value read by the typed readers, written in `form` wherever a record stands.
template <class T> Json write(const T& value, Form form) {
  using namespace core::json;
  // bool is an integral type too, so it is written here, as true or false.
  if constexpr (std::is_same_v<T, std::string> || std::is_integral_v<T>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    return to_json(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    // An empty optional is written as null and not left out, so in the array form the members
    // after it keep their positions.
    return value ? write(*value, form) : Json(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& element : value) {
      out.push_back(write(element, form));
    }
    return out;
  } else {
    // The call is unqualified so that json_record is found in the namespace of T, through the
    // template argument of For. A record type therefore needs its json_record declared beside it.
    const auto shape = json_record(For<T>{});
    Json out = form == Form::object ? Json::object() : Json::array();
    auto add = [&](const auto& member) {
      Json written = write(value.*(member.field), form);
      if (form == Form::object) {
        out[std::string(member.name)] = std::move(written);
      } else {
        out.push_back(std::move(written));
      }
    };
    // The fold over the comma runs add from left to right, in the order the record lists its
    // members; the array form depends on that order.
    std::apply([&](const auto&... members) { (add(members), ...); }, shape.members);
    return out;
  }
}

} // namespace velmorix::fuzz
