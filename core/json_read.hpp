// json_read: the program's one strict JSON reader, with the failure texts users see.
// Every JSON text the program reads (answers, refusal bodies, sent.json, file lists, sealed records)
// goes through here. It owns reading only; writing is nlohmann/json's. No input or output.
//
// Rules: white space is blank, tab, line feed and carriage return (a byte-order mark is not);
// strings must be UTF-8 with escapes that form characters; integers have no fraction or exponent.
// A record is read from an object (members in any order, unknown ones syntax-checked and skipped,
// a known one given twice fails, null counts as given) or from an array of its members in order.
// Records are described with json_record.hpp:
//
//   auto body = core::json::read<Body>(answer.body); // ReadResult<Body>; body.error().text() on failure
//
// Member types: std::string (text), bool, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t,
// std::int64_t, std::vector<T> (list), std::optional<T> (null or absent: no value), json::Value (any
// JSON value), and every type with a `json_record`.
#pragma once

#include "core/json_record.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmorix::core::json {

// A failed reading: its message and where the reader stopped.
struct ReadError {
  std::string message;    // e.g. "missing field `part_count`"
  std::size_t line = 0;   // counted from 1
  std::size_t column = 0; // the byte on that line where reading stopped, from 1 (0: before its first byte)
  // "{message} at line {line} column {column}": the text the user sees.
  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T> using ReadResult = tl::expected<T, ReadError>;

// Any JSON value, for answers whose content is not read as a record. Object members keep their order;
// a name given twice in one object fails the reading.
struct Value {
  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };
  struct Member;
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0; // an integer from 0 (also written -0) to 2^64 - 1
  std::int64_t signed_integer = 0;    // a negative integer down to -2^63
  double floating = 0;                // a number with fraction or exponent, or beyond the integer ranges
  std::string string;
  std::vector<Value> elements;
  std::vector<Member> members;

  // The member of an object with exactly this name, or nothing (also when this is no object).
  const Value* find(std::string_view name) const;
};
struct Value::Member {
  std::string name;
  Value value;
};

// The cursor under the typed readers: one JSON text, read once from the front. Positions and
// texts follow the rules above; the typed readers below are built on it and callers rarely need it.
class Reader {
public:
  explicit Reader(std::string_view text) : m_text(text) {}

  // Skips white space; the next byte (not taken), or nothing at the end of the text.
  std::optional<char> peek();
  void take() { ++m_index; }
  // A failure at the last byte taken, or at the next one.
  ReadError error(std::string message) const;
  ReadError peek_error(std::string message) const;
  // The failure for a value of another type than `expected` at the next byte; takes a scalar value.
  ReadError invalid_type(std::string_view expected);

  ReadResult<std::string> text();
  ReadResult<bool> boolean();
  // An integer from 0 to `max`; `expected` names the type ("u64").
  ReadResult<std::uint64_t> unsigned_integer(std::uint64_t max, const char* expected);
  ReadResult<std::int64_t> signed_integer(const char* expected);
  // Takes a null and says so, or takes nothing.
  ReadResult<bool> null();
  ReadResult<Value> any();
  // Reads one value of any type for its syntax only, however deep it nests.
  ReadResult<void> skip();

  // Arrays and objects, after their opening byte was taken.
  ReadResult<bool> next_element(bool& first); // true when an element follows
  ReadResult<void> end_array();
  ReadResult<std::optional<std::string>> next_key(bool& first); // nothing at the closing brace
  ReadResult<void> colon();
  ReadResult<void> end_object();
  // Nesting of read values is bounded so a hostile answer cannot exhaust the stack.
  ReadResult<void> enter();
  void leave() { ++m_depth_left; }
  // Only white space may follow the value.
  ReadResult<void> end();

private:
  struct Number;
  enum class Use { value, syntax_only };
  ReadResult<Number> number(bool positive, Use use = Use::value);
  // A number where an integer is expected: a value of another type fails as that type.
  ReadResult<Number> integer_token(const char* expected);
  ReadResult<void> exact(std::string_view rest);
  // Takes the quote that opens a member's name; `at_end` is the failure when the text ends before it, which
  // its callers word apart.
  ReadResult<void> name_quote(const char* at_end);
  ReadResult<std::string> string_after_quote();
  ReadResult<void> skip_string();
  ReadResult<Value> any_container();

  std::string_view m_text;
  std::size_t m_index = 0;
  int m_depth_left = 128;
};

template <class T> ReadResult<T> read_value(Reader& reader);

namespace detail {

template <class T> ReadResult<std::vector<T>> read_list(Reader& reader) {
  const auto next = reader.peek();
  if (!next) {
    return tl::unexpected(reader.peek_error("EOF while parsing a value"));
  }
  if (*next != '[') {
    return tl::unexpected(reader.invalid_type("a sequence"));
  }
  if (auto entered = reader.enter(); !entered) {
    return tl::unexpected(entered.error());
  }
  reader.take();
  std::vector<T> list;
  bool first = true;
  for (;;) {
    const auto more = reader.next_element(first);
    if (!more) {
      return tl::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    auto element = read_value<T>(reader);
    if (!element) {
      return tl::unexpected(element.error());
    }
    list.push_back(std::move(*element));
  }
  reader.leave();
  if (auto ended = reader.end_array(); !ended) {
    return tl::unexpected(ended.error());
  }
  return list;
}

template <class T> ReadResult<std::optional<T>> read_optional(Reader& reader) {
  const auto null = reader.null();
  if (!null) {
    return tl::unexpected(null.error());
  }
  if (*null) {
    return std::optional<T>{};
  }
  auto value = read_value<T>(reader);
  if (!value) {
    return tl::unexpected(value.error());
  }
  return std::optional<T>{std::move(*value)};
}

template <class R, class... M> std::size_t index_of(const Shape<R, M...>& shape, std::string_view name) {
  std::size_t index = 0;
  while (index < shape.size && shape.names[index] != name) {
    ++index;
  }
  return index;
}

// Reads the member at `index` into `out`.
template <class R, class... M>
ReadResult<void> read_member_at(Reader& reader, const Shape<R, M...>& shape, std::size_t index, R& out) {
  ReadResult<void> result;
  std::size_t at = 0;
  auto read_one = [&](const auto& m) {
    if (at++ != index) {
      return;
    }
    using T = std::remove_cvref_t<decltype(out.*(m.field))>;
    auto value = read_value<T>(reader);
    if (!value) {
      result = tl::unexpected(value.error());
      return;
    }
    out.*(m.field) = std::move(*value);
  };
  std::apply([&](const auto&... m) { (read_one(m), ...); }, shape.members);
  return result;
}

template <class R, class... M> ReadResult<R> read_object_form(Reader& reader, const Shape<R, M...>& shape) {
  R out{};
  std::array<bool, sizeof...(M)> given{};
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) {
      return tl::unexpected(key.error());
    }
    if (!*key) {
      break;
    }
    const std::size_t index = index_of(shape, **key);
    if (index < shape.size && given[index]) {
      return tl::unexpected(reader.error("duplicate field `" + **key + "`"));
    }
    if (auto colon = reader.colon(); !colon) {
      return tl::unexpected(colon.error());
    }
    if (index == shape.size) {
      if (auto skipped = reader.skip(); !skipped) {
        return tl::unexpected(skipped.error());
      }
      continue;
    }
    given[index] = true;
    if (auto read = read_member_at(reader, shape, index, out); !read) {
      return tl::unexpected(read.error());
    }
  }
  reader.leave();
  if (auto ended = reader.end_object(); !ended) {
    return tl::unexpected(ended.error());
  }
  for (std::size_t index = 0; index < shape.size; ++index) {
    if (!given[index] && shape.presences[index] == Presence::required) {
      return tl::unexpected(reader.error("missing field `" + std::string(shape.names[index]) + "`"));
    }
  }
  return out;
}

std::string invalid_length_text(std::size_t count, std::string_view record, std::size_t members);

template <class R, class... M> ReadResult<R> read_array_form(Reader& reader, const Shape<R, M...>& shape) {
  R out{};
  bool first = true;
  bool ended = false;
  std::size_t count = 0; // elements read
  for (std::size_t index = 0; index < shape.size; ++index) {
    if (!ended) {
      const auto more = reader.next_element(first);
      if (!more) {
        return tl::unexpected(more.error());
      }
      ended = !*more;
    }
    if (ended) {
      const bool may_be_left_out =
          shape.array_form == ArrayForm::trailing_may_be_left_out && shape.presences[index] != Presence::required;
      if (may_be_left_out) {
        continue;
      }
      reader.leave();
      if (auto closed = reader.end_array(); !closed) {
        return tl::unexpected(closed.error());
      }
      return tl::unexpected(reader.error(invalid_length_text(count, shape.name, shape.size)));
    }
    if (auto read = read_member_at(reader, shape, index, out); !read) {
      return tl::unexpected(read.error());
    }
    ++count;
  }
  reader.leave();
  if (auto closed = reader.end_array(); !closed) {
    return tl::unexpected(closed.error());
  }
  return out;
}

template <class R> ReadResult<R> read_record(Reader& reader) {
  const auto shape = json_record(For<R>{});
  const auto next = reader.peek();
  if (!next) {
    return tl::unexpected(reader.peek_error("EOF while parsing a value"));
  }
  if (*next != '{' && *next != '[') {
    return tl::unexpected(reader.invalid_type("struct " + std::string(shape.name)));
  }
  if (auto entered = reader.enter(); !entered) {
    return tl::unexpected(entered.error());
  }
  reader.take();
  return *next == '{' ? read_object_form(reader, shape) : read_array_form(reader, shape);
}

template <class T> constexpr bool k_unsupported = false;

} // namespace detail

// Reads one value of type T at the reader's place (white space before it is skipped).
template <class T> ReadResult<T> read_value(Reader& reader) {
  if constexpr (std::is_same_v<T, std::string>) {
    return reader.text();
  } else if constexpr (std::is_same_v<T, bool>) {
    return reader.boolean();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return reader.unsigned_integer(std::numeric_limits<std::uint64_t>::max(), "u64");
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return reader.unsigned_integer(std::numeric_limits<std::uint32_t>::max(), "u32").map([](std::uint64_t v) {
      return std::uint32_t(v);
    });
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return reader.unsigned_integer(std::numeric_limits<std::uint16_t>::max(), "u16").map([](std::uint64_t v) {
      return std::uint16_t(v);
    });
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return reader.unsigned_integer(std::numeric_limits<std::uint8_t>::max(), "u8").map([](std::uint64_t v) {
      return std::uint8_t(v);
    });
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return reader.signed_integer("i64");
  } else if constexpr (std::is_same_v<T, Value>) {
    return reader.any();
  } else if constexpr (detail::IsOptional<T>::value) {
    return detail::read_optional<typename T::value_type>(reader);
  } else if constexpr (detail::IsVector<T>::value) {
    return detail::read_list<typename T::value_type>(reader);
  } else if constexpr (Described<T>) {
    return detail::read_record<T>(reader);
  } else {
    static_assert(detail::k_unsupported<T>, "no JSON reading for this type");
  }
}

// Reads a whole text as one T: white space may stand around it, nothing else.
template <class T> ReadResult<T> read(std::string_view text) {
  Reader reader(text);
  auto value = read_value<T>(reader);
  if (!value) {
    return value;
  }
  if (auto ended = reader.end(); !ended) {
    return tl::unexpected(ended.error());
  }
  return value;
}
template <class T> ReadResult<T> read(std::span<const std::uint8_t> bytes) {
  return read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace velmorix::core::json
