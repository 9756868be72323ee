// The strict JSON reader: any JSON value, and the typed readers on the same text.
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_json.hpp"

#include "core/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace json = velmorix::core::json;
using velmorix::fuzz::check;
using velmorix::fuzz::Json;
using Kind = json::Value::Kind;

namespace {

// The strict reader takes a subset of JSON: what it reads, nlohmann/json reads the same; what it refuses
// of valid JSON, it refuses for one of its own rules.
void check_against_nlohmann(std::string_view text, const json::ReadResult<json::Value>& value) {
  // The last argument turns exceptions off, so malformed text gives a discarded value to test
  // instead of a throw.
  const Json other = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value) {
    check(!other.is_discarded(), "what the strict reader reads is JSON");
    check(velmorix::fuzz::same(*value, other), "the strict reader reads the value nlohmann/json reads");
    return;
  }
  // nlohmann/json ends its input at a NUL byte, where the strict reader sees a byte that is no JSON.
  if (other.is_discarded() || text.find('\0') != std::string_view::npos) {
    return;
  }
  const std::string& message = value.error().message;
  // These are the reader's own message texts, so rewording one there must be matched here. The
  // duplicate message is compared by its start because the field's name follows. A leading
  // byte-order mark is skipped by nlohmann/json, so such text can be valid there and still be
  // refused here.
  const bool own_rule = message.starts_with("duplicate field `") || message == "recursion limit exceeded" ||
                        message == "number out of range" || text.starts_with("\xEF\xBB\xBF");
  check(own_rule, "valid JSON is refused only for a duplicate name, deep nesting, a huge number or a byte-order mark");
}

// Compares every field, including those the kind does not use, so unused fields must hold the same
// values in both trees. The sizes are compared before the loops, which keeps the indexes into b in
// range. Floats are compared by their bits, so a -0.0 that came back as 0.0 would be a difference.
bool same_tree(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.unsigned_integer != b.unsigned_integer ||
      a.signed_integer != b.signed_integer || !velmorix::fuzz::same_double(a.floating, b.floating) ||
      a.string != b.string || a.elements.size() != b.elements.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!same_tree(a.elements[i], b.elements[i])) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].name != b.members[i].name || !same_tree(a.members[i].value, b.members[i].value)) {
      return false;
    }
  }
  return true;
}

// Written out again, the value reads back as the same tree.
void check_rewritten(const json::Value& value) {
  // dump() throws on a string that is not UTF-8, so this step also depends on the reader letting
  // through valid UTF-8 alone.
  const std::string written = velmorix::fuzz::to_json(value).dump();
  const auto again = json::read<json::Value>(written);
  check(again.has_value(), "a value written by nlohmann/json reads back");
  check(same_tree(value, *again), "a value written again reads back the same");
}

// What the failure texts say was found, for a value that the typed reader of another type refuses.
void check_found_text(const json::Value& value, const std::string& message) {
  const std::string_view prefix = "invalid type: ";
  const std::string_view suffix = ", expected a string";
  check(message.starts_with(prefix) && message.ends_with(suffix), "a value of another type fails as such");
  // The prefix has 14 characters and the suffix 19, so "invalid type: null, expected a string",
  // with 37, leaves the 4 of "null".
  const std::string_view found =
      std::string_view(message).substr(prefix.size(), message.size() - prefix.size() - suffix.size());
  switch (value.kind) {
  case Kind::null:
    check(found == "null", "null is named null");
    break;
  case Kind::boolean:
    check(found == (value.boolean ? "boolean `true`" : "boolean `false`"), "a boolean is named with its value");
    break;
  case Kind::unsigned_integer:
    check(found == "integer `" + std::to_string(value.unsigned_integer) + "`", "an integer is named with its value");
    break;
  case Kind::signed_integer:
    check(found == "integer `" + std::to_string(value.signed_integer) + "`", "an integer is named with its value");
    break;
  case Kind::floating: {
    check(found.starts_with("floating point `") && found.ends_with("`"), "a float is named as one");
    // The opening text up to and including the backquote is 16 characters and the closing
    // backquote one more: "floating point `1.5`" has 20, which leaves 3 for "1.5".
    const std::string_view number = found.substr(16, found.size() - 17);
    const auto again = json::read<json::Value>(number);
    // The kind is tested as well as the bits, so a whole float has to be shown in a form that
    // still reads as a float; "1" would come back as an integer.
    check(again && again->kind == Kind::floating && velmorix::fuzz::same_double(again->floating, value.floating),
          "the float a failure text shows reads back as that very double");
    break;
  }
  case Kind::array:
    check(found == "sequence", "an array is named a sequence");
    break;
  case Kind::object:
    check(found == "map", "an object is named a map");
    break;
  // The caller passes on values that the string reader refused, and its check before that stops on
  // a refused string, so this case just completes the switch.
  case Kind::string:
    break;
  }
}

// Compares acceptance alone and checks the position of a refusal. The caller compares the values
// itself for strings, u64 and i64.
template <class T> void check_same_outcome(std::string_view text, bool expected, const char* property) {
  const auto read = json::read<T>(text);
  check(read.has_value() == expected, property);
  if (!read) {
    velmorix::fuzz::check_position(text, read.error());
  }
}

// Each typed reader takes exactly the values of its type, as the reader of any value sees them.
void check_typed_readers(std::string_view text, const json::ReadResult<json::Value>& value) {
  const bool ok = value.has_value();
  // Refused text falls back to null and 0 here, so each test below must also ask for ok; otherwise
  // broken text would count as a null that the optional reader has to take.
  const Kind kind = ok ? value->kind : Kind::null;
  const std::uint64_t u = ok ? value->unsigned_integer : 0;
  const bool is_unsigned = ok && kind == Kind::unsigned_integer;

  const auto text_read = json::read<std::string>(text);
  check(text_read.has_value() == (ok && kind == Kind::string), "text takes exactly the strings");
  if (text_read) {
    check(*text_read == value->string, "text reads what the value reader reads");
  } else if (ok) {
    check_found_text(*value, text_read.error().message);
  }
  const auto unsigned_read = json::read<std::uint64_t>(text);
  check(unsigned_read.has_value() == is_unsigned, "u64 takes exactly the integers from 0");
  if (unsigned_read) {
    check(*unsigned_read == u, "u64 reads what the value reader reads");
  }
  const auto signed_read = json::read<std::int64_t>(text);
  // A number held as unsigned fits up to 9223372036854775807, and 9223372036854775808 must be
  // refused. One held as signed fits as it is, since its field has the same range.
  const bool fits_signed = (is_unsigned && u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) ||
                           (ok && kind == Kind::signed_integer);
  check(signed_read.has_value() == fits_signed, "i64 takes exactly the integers of its range");
  if (signed_read) {
    // The cast cannot overflow, because the check above has already tied a successful read to
    // fits_signed.
    check(*signed_read == (is_unsigned ? std::int64_t(u) : value->signed_integer), "i64 reads the same integer");
  }
  check_same_outcome<bool>(text, ok && kind == Kind::boolean, "bool takes exactly true and false");
  // The narrow types must refuse what they cannot hold and not wrap it: 255 is taken, 256 is
  // refused.
  check_same_outcome<std::uint8_t>(text, is_unsigned && u <= 0xFF, "u8 takes exactly 0 to 255");
  check_same_outcome<std::uint16_t>(text, is_unsigned && u <= 0xFFFF, "u16 takes exactly 0 to 65535");
  check_same_outcome<std::uint32_t>(text, is_unsigned && u <= 0xFFFFFFFF, "u32 takes exactly 0 to 4294967295");
  check_same_outcome<std::optional<std::uint64_t>>(text, ok && (kind == Kind::null || is_unsigned),
                                                   "an optional takes null or its type");
  // An empty array leaves this true, so "[]" must read as an empty list. The first element of
  // another kind ends the loop, so "[1,-1]" must be refused.
  bool all_unsigned = ok && kind == Kind::array;
  for (std::size_t i = 0; all_unsigned && i < value->elements.size(); ++i) {
    all_unsigned = value->elements[i].kind == Kind::unsigned_integer;
  }
  check_same_outcome<std::vector<std::uint64_t>>(text, all_unsigned, "a list takes an array of its type");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmorix::fuzz::text_of(data, size);
  // This one result is the yardstick for the checks that follow: its kind and number decide what
  // each typed reader has to accept.
  const auto value = json::read<json::Value>(text);
  if (!value) {
    velmorix::fuzz::check_position(text, value.error());
  }
  // Runs for refused text too, because refusing valid JSON needs one of the reader's own reasons.
  check_against_nlohmann(text, value);
  if (value) {
    check_rewritten(*value);
  }
  check_typed_readers(text, value);
  return 0;
}
