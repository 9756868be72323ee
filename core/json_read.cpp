/*
 * Reads JSON text with one cursor, `m_index`, that moves forward over `m_text`; the first failure
 * is returned as a `ReadError` with its line and column. A caller that knows the type it wants
 * uses the typed readers, `any` builds a `Value` tree, and `skip` checks a value and drops it.
 * Containers are read in steps: `next_element` or `next_key` with a `first` flag that starts true,
 * then the value (after `colon` in an object), and `end_array` or `end_object` once no more is
 * reported. `peek` passes over white space before a token, and `take` follows once the character
 * is accepted.
 */
#include "core/json_read.hpp"

#include "core/error.hpp"

#include "core/unicode.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_set>

namespace velmorix::core::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four characters JSON allows between tokens; `std::isspace` would also take others, such as
// the form feed.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of one hex digit in either case, such as 11 for 'b' or 'B', and -1 for another
// character, which callers test as below 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A found string as the failure texts show it: in double quotes, with what cannot be shown escaped.
std::string quoted(std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // `char` may be signed; without the cast, bytes from 0x80 would be negative, count as below
    // 0x20 and be escaped, breaking up UTF-8 characters.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (b < 0x20 || b == 0x7F) {
        out += "\\u{";
        if (b >= 0x10) {
          out.push_back(k_hex[b >> 4]);
        }
        out.push_back(k_hex[b & 0xF]);
        out += "}";
      } else {
        out.push_back(c);
      }
    }
  }
  out += "\"";
  return out;
}

// The shortest digits that read back as `value`, written plainly for ordinary magnitudes and with
// an exponent otherwise: 3.0, 0.001, 1e300, 1.8446744073709552e19.
std::string float_text(double value) {
  // `value` must be finite, since the steps below rely on an 'e' in the written form.
  // `Reader::number` keeps to this by failing on a literal too large for a double.
  if (value == 0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, std::size_t(written.ptr - buffer));
  std::string out;
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const auto e = scientific.find('e');
  std::string digits;
  // Gathers the significant digits without the point: 1234.5 is written as 1.2345e+03 and gives
  // "12345".
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  const auto exponent_text = scientific.substr(e + 1);
  // `std::from_chars` takes a leading '-' but not a '+', so the plus is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const auto length = static_cast<int>(digits.size());
  const int point = exponent + 1; // digits before the decimal point
  // A whole number gets its zeros back and a ".0" that marks it as floating: 1200 has digits "12"
  // and point 4, so it reads 1200.0. Past 16 digits the exponent form takes over, so 1e15 is
  // written out and 1e16 is not.
  if (point >= length && point <= 16) {
    out += digits + std::string(std::size_t(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
  } else if (point > -5 && point <= 0) {
    // Small values get zeros after the point: 0.001 has digit "1" and point -2, which gives "0." +
    // "00" + "1". The smallest power of ten written this way is 0.00001; 0.000001 has point -5 and
    // becomes 1e-6.
    out += "0." + std::string(std::size_t(-point), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(point - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(point - 1);
  }
  return out;
}

// Whether a decimal literal that does not fit a double is too large (rather than too small).
bool is_above_range(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') {
    literal.remove_prefix(1);
  }
  const auto e = literal.find_first_of("eE");
  const auto mantissa = literal.substr(0, e);
  const auto point = mantissa.find('.');
  const auto whole = mantissa.substr(0, point);
  // The power of ten of the first nonzero digit: 2 for 123.4, -4 for 0.0001. The literal is
  // already known not to fit, so the sign of this power, once the exponent is added, tells too
  // large from too small.
  long long magnitude = 0;
  const auto first_whole = whole.find_first_not_of('0');
  if (first_whole != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - first_whole) - 1;
  } else {
    const auto fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const auto first_fraction = fraction.find_first_not_of('0');
    if (first_fraction == std::string_view::npos) {
      return false; // zero
    }
    // Zeros after the point count down: in 0.0001 the first nonzero digit has index 3 in the
    // fraction, which gives -4.
    magnitude = -static_cast<long long>(first_fraction) - 1;
  }
  if (e != std::string_view::npos) {
    auto exponent_text = literal.substr(e + 1);
    bool negative = false;
    if (exponent_text.front() == '+' || exponent_text.front() == '-') {
      negative = exponent_text.front() == '-';
      exponent_text.remove_prefix(1);
    }
    long long exponent = 0;
    for (const char c : exponent_text) {
      exponent = std::min(exponent * 10 + (c - '0'), 1LL << 40); // saturates far beyond any double
    }
    // 0.0001e400 gives -4 + 400 = 396 and is too large; 1e-400 gives -400 and is too small.
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// One overload for each kind of `Number`; the wording tells a reader of the failure whether the
// value was taken as an integer or as floating point.
std::string found_number(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_number(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_number(double value) { return "floating point `" + float_text(value) + "`"; }

} // namespace

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Scans the members in order, comparing names exactly. The pointer leads into `members`, so it
// holds only while this value lives and its members are not changed. An array or scalar built by
// `any` has no members and gives null.
const Value* Value::find(std::string_view name) const {
  for (const auto& member : members) {
    if (member.name == name) {
      return &member.value;
    }
  }
  return nullptr;
}

namespace detail {
std::string invalid_length_text(std::size_t count, std::string_view record, std::size_t members) {
  return "invalid length " + std::to_string(count) + ", expected struct " + std::string(record) + " with " +
         std::to_string(members) + (members == 1 ? " element" : " elements");
}
} // namespace detail

// One number as read, with `kind` telling which of the three fields counts. `Reader::number` uses
// signed_integer for values below zero alone, so 5 and -0 are both unsigned; the typed integer
// readers build on that.
struct Reader::Number {
  enum class Kind { unsigned_integer, signed_integer, floating } kind = Kind::unsigned_integer;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0;

  std::string found() const {
    switch (kind) {
    case Kind::unsigned_integer:
      return found_number(unsigned_integer);
    case Kind::signed_integer:
      return found_number(signed_integer);
    case Kind::floating:
      break;
    }
    return found_number(floating);
  }
};

// Passes over white space and returns the next character without consuming it, or nothing at the
// end of the text. The result is a copy, so callers can still test it after `take` has moved on.
std::optional<char> Reader::peek() {
  while (m_index < m_text.size() && is_white_space(m_text[m_index])) {
    ++m_index;
  }
  if (m_index == m_text.size()) {
    return std::nullopt;
  }
  return m_text[m_index];
}

namespace {
ReadError error_at(std::string_view text, std::size_t index, std::string message) {
  const auto before = text.substr(0, index);
  const auto last_line_end = before.rfind('\n');
  const std::size_t line_start = last_line_end == std::string_view::npos ? 0 : last_line_end + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    line += text[i] == '\n' ? 1 : 0;
  }
  return ReadError{std::move(message), line, index - line_start};
}
} // namespace

// Points at the last byte consumed, for failures found after `take`.
ReadError Reader::error(std::string message) const { return error_at(m_text, m_index, std::move(message)); }

// Points at the next byte, not yet consumed, for failures found by looking ahead: one step further
// than `error`, but never past the end of the text.
ReadError Reader::peek_error(std::string message) const {
  return error_at(m_text, std::min(m_text.size(), m_index + 1), std::move(message));
}

// Builds the failure for a value of the wrong type, and reads that value first so that the text
// can name it. If the value is itself malformed, its own syntax error is returned instead. The
// cursor must already stand on the value, as it does after `peek`.
ReadError Reader::invalid_type(std::string_view expected) {
  // At the end of the text '\0' stands in, which matches no case and ends as "expected value".
  const char next = m_index < m_text.size() ? m_text[m_index] : '\0';
  std::string found;
  switch (next) {
  case 'n':
  case 't':
  case 'f': {
    take();
    const auto rest = next == 'n' ? "ull" : next == 't' ? "rue" : "alse";
    if (auto read = exact(rest); !read) {
      return read.error();
    }
    found = next == 'n' ? "null" : next == 't' ? "boolean `true`" : "boolean `false`";
    break;
  }
  case '"': {
    take();
    auto read = string_after_quote();
    if (!read) {
      return read.error();
    }
    found = "string " + quoted(*read);
    break;
  }
  case '[':
    // A container is named by its bracket alone and not read, so the failure is placed just before
    // it.
    found = "sequence";
    break;
  case '{':
    found = "map";
    break;
  default: {
    if (next != '-' && !is_digit(next)) {
      return peek_error("expected value");
    }
    const bool positive = next != '-';
    if (!positive) {
      take();
    }
    auto read = number(positive);
    if (!read) {
      return read.error();
    }
    found = read->found();
  }
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// Matches the rest of a literal whose first letter the caller has taken. What follows is not
// looked at: in "nullx" the x is left for the next read to refuse.
ReadResult<void> Reader::exact(std::string_view rest) {
  for (const char expected : rest) {
    if (m_index == m_text.size()) {
      return tl::unexpected(error("EOF while parsing a value"));
    }
    const char got = m_text[m_index];
    // Consumed before the comparison, so that the error points at the wrong letter: "nuxl" fails
    // at column 3.
    take();
    if (got != expected) {
      return tl::unexpected(error("expected ident"));
    }
  }
  return {};
}

// Reads a number after its sign. Integers stay exact when they fit 64 bits; everything else is a
// double, as the failure texts show it.
ReadResult<Reader::Number> Reader::number(bool positive, Use use) {
  // After a minus the caller has already consumed it, so the literal starts one byte back;
  // `positive` must therefore match what was taken.
  const std::size_t start = positive ? m_index : m_index - 1;
  if (m_index == m_text.size()) {
    return tl::unexpected(error("EOF while parsing a value"));
  }
  const char lead = m_text[m_index];
  take();
  auto next_is_digit = [&] { return m_index < m_text.size() && is_digit(m_text[m_index]); };
  if (lead == '0') {
    // JSON allows no leading zeros: 01 fails at the 1, while 0 and 0.5 go on.
    if (next_is_digit()) {
      return tl::unexpected(peek_error("invalid number"));
    }
  } else if (is_digit(lead)) {
    while (next_is_digit()) {
      take();
    }
  } else {
    return tl::unexpected(error("invalid number"));
  }
  const std::size_t whole_end = m_index;
  bool integral = true;
  if (m_index < m_text.size() && m_text[m_index] == '.') {
    take();
    if (!next_is_digit()) {
      // Text that ends after the point, as in "1.", is reported as cut short, and another
      // character there as an invalid number.
      return tl::unexpected(peek_error(m_index < m_text.size() ? "invalid number" : "EOF while parsing a value"));
    }
    while (next_is_digit()) {
      take();
    }
    integral = false;
  }
  if (m_index < m_text.size() && (m_text[m_index] == 'e' || m_text[m_index] == 'E')) {
    take();
    if (m_index < m_text.size() && (m_text[m_index] == '+' || m_text[m_index] == '-')) {
      take();
    }
    if (m_index == m_text.size()) {
      return tl::unexpected(error("EOF while parsing a value"));
    }
    const char first = m_text[m_index];
    take();
    if (!is_digit(first)) {
      return tl::unexpected(error("invalid number"));
    }
    while (next_is_digit()) {
      take();
    }
    // A fraction or an exponent makes the number floating even when its value is whole, as in 1e2
    // or 3.0.
    integral = false;
  }
  Number number;
  if (integral) {
    // The digits without the sign, because `std::from_chars` takes no minus for an unsigned type.
    // More than 64 bits makes it fail, and the number is then read as a double below.
    const auto digits = m_text.substr(positive ? start : start + 1, whole_end - (positive ? start : start + 1));
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (parsed.ec == std::errc{}) {
      if (positive || magnitude == 0) {
        number.unsigned_integer = magnitude; // -0 is the integer 0
        return number;
      }
      // 2^63 itself is let in, as the magnitude of the lowest signed value. Subtracting from 0 in
      // unsigned arithmetic wraps without overflow, and the cast then gives -9223372036854775808.
      // One further down becomes a double.
      if (magnitude <= (std::uint64_t(1) << 63)) {
        number.kind = Number::Kind::signed_integer;
        number.signed_integer = static_cast<std::int64_t>(0 - magnitude);
        return number;
      }
    }
  }
  number.kind = Number::Kind::floating;
  // A skipped number needs only its form checked, so 1e999 passes here with `floating` left at 0.
  if (use == Use::syntax_only) {
    return number;
  }
  // This time the sign is included, since `std::from_chars` reads it for a double.
  const auto literal = m_text.substr(start, m_index - start);
  const auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), number.floating);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Too large is a failure, but too small rounds to zero and keeps its sign: 1e-400 gives 0.0
    // and -1e-400 gives -0.0.
    if (is_above_range(literal)) {
      return tl::unexpected(error("number out of range"));
    }
    number.floating = positive ? 0.0 : -0.0;
  }
  return number;
}

ReadResult<std::string> Reader::text() {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing a value"));
  }
  if (*next != '"') {
    return tl::unexpected(invalid_type("a string"));
  }
  take();
  return string_after_quote();
}

// Expects the opening quote to be consumed and reads through the closing one, decoding escapes
// into `out`.
ReadResult<std::string> Reader::string_after_quote() {
  // Room for the whole text up front, so it never moves and leaves no copy behind: strings may hold keys.
  std::size_t end = m_index;
  // Steps over an escape as a pair, so an escaped quote does not end the search: for a\"b" it
  // stops after four bytes. An escape takes more bytes in the text than in the result, so this is
  // always room enough. A backslash at the very end can carry `end` past the text, hence the min
  // below.
  while (end < m_text.size() && m_text[end] != '"') {
    end += m_text[end] == '\\' ? 2 : 1;
  }
  std::string out;
  out.reserve(std::min(end, m_text.size()) - m_index);
  auto hex4 = [&]() -> ReadResult<std::uint32_t> {
    if (m_text.size() - m_index < 4) {
      // Moves to the end so that the failure is reported there and not at the start of the cut
      // escape.
      m_index = m_text.size();
      return tl::unexpected(error("EOF while parsing a string"));
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(m_text[m_index]);
      take();
      if (digit < 0) {
        return tl::unexpected(error("invalid escape"));
      }
      value = value << 4 | std::uint32_t(digit);
    }
    return value;
  };
  // After "\u": one character, or a surrogate pair written as two escapes.
  auto unicode_escape = [&]() -> ReadResult<void> {
    TRY_ASSIGN(const auto first, hex4());
    // A surrogate half is no character of its own. A low half in first place fails, and so does a
    // high half without a low one straight after it.
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return tl::unexpected(error("lone leading surrogate in hex escape"));
    }
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return {};
    }
    for (const char expected : std::string_view("\\u")) {
      if (m_index == m_text.size()) {
        return tl::unexpected(error("EOF while parsing a string"));
      }
      const char got = m_text[m_index];
      take();
      if (got != expected) {
        return tl::unexpected(error("unexpected end of hex escape"));
      }
    }
    TRY_ASSIGN(const auto second, hex4());
    if (second < 0xDC00 || second > 0xDFFF) {
      return tl::unexpected(error("lone leading surrogate in hex escape"));
    }
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10 | (second - 0xDC00)));
    return {};
  };
  for (;;) {
    if (m_index == m_text.size()) {
      return tl::unexpected(error("EOF while parsing a string"));
    }
    const char c = m_text[m_index];
    take();
    if (c == '"') {
      // Raw bytes are copied one at a time without a look at their encoding, so the whole string
      // is checked once here, and a failure points at the closing quote.
      if (!is_utf8(out)) {
        return tl::unexpected(error("invalid unicode code point"));
      }
      return out;
    }
    // The cast keeps UTF-8 bytes from 0x80 out of this test where `char` is signed.
    if (static_cast<unsigned char>(c) < 0x20) {
      return tl::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (m_index == m_text.size()) {
      return tl::unexpected(error("EOF while parsing a string"));
    }
    const char escape = m_text[m_index];
    take();
    switch (escape) {
    case '"':
    case '\\':
    case '/':
      out.push_back(escape);
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u':
      TRY(unicode_escape());
      break;
    default:
      return tl::unexpected(error("invalid escape"));
    }
  }
}

// A string that is dropped: its escapes must be well formed, its content is not looked at.
ReadResult<void> Reader::skip_string() {
  for (;;) {
    if (m_index == m_text.size()) {
      return tl::unexpected(error("EOF while parsing a string"));
    }
    const char c = m_text[m_index];
    take();
    if (c == '"') {
      return {};
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return tl::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      continue;
    }
    if (m_index == m_text.size()) {
      return tl::unexpected(error("EOF while parsing a string"));
    }
    const char escape = m_text[m_index];
    take();
    if (escape == 'u') {
      for (int i = 0; i < 4; ++i) {
        if (m_index == m_text.size()) {
          return tl::unexpected(error("EOF while parsing a string"));
        }
        const char digit = m_text[m_index];
        take();
        if (hex_value(digit) < 0) {
          return tl::unexpected(error("invalid escape"));
        }
      }
    } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
      return tl::unexpected(error("invalid escape"));
    }
  }
}

ReadResult<bool> Reader::boolean() {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing a value"));
  }
  if (*next != 't' && *next != 'f') {
    return tl::unexpected(invalid_type("a boolean"));
  }
  take();
  TRY(exact(*next == 't' ? "rue" : "alse"));
  return *next == 't';
}

// The shared start of the integer readers: refuses what is not a number, takes the sign and hands
// over to `number`. The result may still be floating, which the callers turn down in their own
// words.
ReadResult<Reader::Number> Reader::integer_token(const char* expected) {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing a value"));
  }
  if (*next != '-' && !is_digit(*next)) {
    return tl::unexpected(invalid_type(expected));
  }
  if (*next == '-') {
    take();
  }
  return number(*next != '-');
}

// A negative or too large integer is an invalid value, while floating point is an invalid type.
// With a `max` of 255, 256 and -1 are the first case and 3.0 the second; an integer beyond 64 bits
// also counts as floating.
ReadResult<std::uint64_t> Reader::unsigned_integer(std::uint64_t max, const char* expected) {
  TRY_ASSIGN(const auto read, integer_token(expected));
  switch (read.kind) {
  case Number::Kind::unsigned_integer:
    if (read.unsigned_integer <= max) {
      return read.unsigned_integer;
    }
    [[fallthrough]];
  case Number::Kind::signed_integer:
    return tl::unexpected(error("invalid value: " + read.found() + ", expected " + expected));
  case Number::Kind::floating:
    break;
  }
  return tl::unexpected(error("invalid type: " + read.found() + ", expected " + expected));
}

ReadResult<std::int64_t> Reader::signed_integer(const char* expected) {
  TRY_ASSIGN(const auto read, integer_token(expected));
  switch (read.kind) {
  case Number::Kind::unsigned_integer:
    // Nonnegative numbers arrive as unsigned, so the upper bound is checked before the cast:
    // 9223372036854775808 is one too many.
    if (read.unsigned_integer <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(read.unsigned_integer);
    }
    return tl::unexpected(error("invalid value: " + read.found() + ", expected " + expected));
  case Number::Kind::signed_integer:
    return read.signed_integer;
  case Number::Kind::floating:
    break;
  }
  return tl::unexpected(error("invalid type: " + read.found() + ", expected " + expected));
}

ReadResult<bool> Reader::null() {
  // False is not a failure: at most white space has been passed, and the caller can go on to read
  // the value. The end of the text also gives false, which leaves the error to that next read.
  if (peek() != 'n') {
    return false;
  }
  take();
  TRY(exact("ull"));
  return true;
}

// Tells whether an element follows, and consumes the comma before it. The closing bracket is left
// for `end_array`. `first` belongs to the caller, one for each array, because no comma is expected
// before the first element.
ReadResult<bool> Reader::next_element(bool& first) {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing a list"));
  }
  if (*next == ']') {
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (*next != ',') {
    return tl::unexpected(peek_error("expected `,` or `]`"));
  }
  take();
  const auto after = peek();
  if (!after) {
    return tl::unexpected(peek_error("EOF while parsing a value"));
  }
  // Caught here so that [1,] is reported as a trailing comma and not as a missing value.
  if (*after == ']') {
    return tl::unexpected(peek_error("trailing comma"));
  }
  return true;
}

ReadResult<void> Reader::end_array() {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing a list"));
  }
  if (*next == ']') {
    take();
    return {};
  }
  if (*next != ',') {
    return tl::unexpected(peek_error("expected `,` or `]`"));
  }
  take();
  // Reached when the caller stops before the list does, as when it wants two elements and finds a
  // third. The inner `peek` runs first and passes over white space, so the error points at the
  // character after it.
  return tl::unexpected(peek_error(peek() == ']' ? "trailing comma" : "trailing characters"));
}

// The counterpart of `next_element` for objects: returns the next name, or an empty optional at
// '}', which stays for `end_object`. The colon is not read here, so the caller must call `colon`
// before the value.
ReadResult<std::optional<std::string>> Reader::next_key(bool& first) {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing an object"));
  }
  if (*next == '}') {
    return std::optional<std::string>{};
  }
  if (first) {
    first = false;
  } else {
    if (*next != ',') {
      return tl::unexpected(peek_error("expected `,` or `}`"));
    }
    take();
  }
  // For the first member '}' was ruled out above, so a '}' found by `name_quote` can only follow a
  // comma, which is why it is called a trailing comma.
  TRY(name_quote("EOF while parsing a value"));
  return string_after_quote().map([](std::string key) { return std::optional<std::string>(std::move(key)); });
}

// Consumes the opening quote of a member name. `at_end` is the text for input that stops here,
// since `next_key` and `skip` word that case differently.
ReadResult<void> Reader::name_quote(const char* at_end) {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error(at_end));
  }
  if (*next == '}') {
    return tl::unexpected(peek_error("trailing comma"));
  }
  if (*next != '"') {
    return tl::unexpected(peek_error("key must be a string"));
  }
  take();
  return {};
}

ReadResult<void> Reader::colon() {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing an object"));
  }
  if (*next != ':') {
    return tl::unexpected(peek_error("expected `:`"));
  }
  take();
  return {};
}

// Unlike `end_array`, a comma is not consumed: it is reported as trailing whatever follows it.
ReadResult<void> Reader::end_object() {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing an object"));
  }
  if (*next == '}') {
    take();
    return {};
  }
  return tl::unexpected(peek_error(*next == ',' ? "trailing comma" : "trailing characters"));
}

ReadResult<void> Reader::enter() {
  // The count reaching 0 is already the failure, so a reader that starts with n lets n - 1
  // containers be open at once. This bounds the recursion between `any` and `any_container`.
  if (--m_depth_left == 0) {
    return tl::unexpected(peek_error("recursion limit exceeded"));
  }
  return {};
}

// For the end of the whole text: white space may follow the value, but nothing else.
ReadResult<void> Reader::end() {
  if (peek()) {
    return tl::unexpected(peek_error("trailing characters"));
  }
  return {};
}

// Without recursion, so an unknown member nested arbitrarily deep costs heap, not stack.
ReadResult<void> Reader::skip() {
  std::vector<char> open; // the enclosing '[' and '{', innermost last
  auto key_and_colon = [&]() -> ReadResult<void> {
    TRY(name_quote("EOF while parsing an object"));
    TRY(skip_string());
    return colon();
  };
  for (;;) {
    const auto next = peek();
    if (!next) {
      return tl::unexpected(peek_error("EOF while parsing a value"));
    }
    // Cleared when a container with content opens, because its first value must be read before
    // anything can be closed.
    bool value_done = true;
    switch (*next) {
    case 'n':
    case 't':
    case 'f': {
      take();
      TRY(exact(*next == 'n' ? "ull" : *next == 't' ? "rue" : "alse"));
      break;
    }
    case '"': {
      take();
      TRY(skip_string());
      break;
    }
    case '[':
    case '{': {
      take();
      const char close = *next == '[' ? ']' : '}';
      const auto inner = peek();
      if (!inner) {
        return tl::unexpected(peek_error(*next == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      // An empty container is complete at once and never goes on the stack.
      if (*inner == close) {
        take();
        break;
      }
      open.push_back(*next);
      // In an object the name and colon are read here, so the loop above always starts at a value.
      if (*next == '{') {
        TRY(key_and_colon());
      }
      value_done = false;
      break;
    }
    default: {
      if (*next != '-' && !is_digit(*next)) {
        return tl::unexpected(peek_error("expected value"));
      }
      if (*next == '-') {
        take();
      }
      TRY(number(*next != '-', Use::syntax_only));
    }
    }
    while (value_done) {
      if (open.empty()) {
        return {};
      }
      const bool in_array = open.back() == '[';
      const auto after = peek();
      if (!after) {
        return tl::unexpected(peek_error(in_array ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (*after == (in_array ? ']' : '}')) {
        take();
        open.pop_back();
        // The closed container is itself a finished value in the one around it, so the same check
        // runs again one level out.
        continue;
      }
      if (*after != ',') {
        return tl::unexpected(peek_error(in_array ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      take();
      if (in_array) {
        const auto element = peek();
        // Without this, [1,] would go round and fail as "expected value". Objects need no such
        // test, as `name_quote` makes it.
        if (element == ']') {
          return tl::unexpected(peek_error("trailing comma"));
        }
      } else if (auto read = key_and_colon(); !read) {
        return read;
      }
      value_done = false;
    }
  }
}

// Reads whatever value comes next into a `Value`, with `kind` telling which field holds it.
// Containers go to `any_container`, which calls back here for their contents.
ReadResult<Value> Reader::any() {
  const auto next = peek();
  if (!next) {
    return tl::unexpected(peek_error("EOF while parsing a value"));
  }
  Value value;
  switch (*next) {
  case 'n':
  case 't':
  case 'f': {
    take();
    TRY(exact(*next == 'n' ? "ull" : *next == 't' ? "rue" : "alse"));
    value.kind = *next == 'n' ? Value::Kind::null : Value::Kind::boolean;
    // Also runs for null, where it leaves `boolean` false.
    value.boolean = *next == 't';
    return value;
  }
  case '"': {
    take();
    TRY_ASSIGN(auto read, string_after_quote());
    value.kind = Value::Kind::string;
    value.string = std::move(read);
    return value;
  }
  case '[':
  case '{':
    return any_container();
  default:
    break;
  }
  if (*next != '-' && !is_digit(*next)) {
    return tl::unexpected(peek_error("expected value"));
  }
  if (*next == '-') {
    take();
  }
  TRY_ASSIGN(const auto read, number(*next != '-'));
  switch (read.kind) {
  case Number::Kind::unsigned_integer:
    value.kind = Value::Kind::unsigned_integer;
    value.unsigned_integer = read.unsigned_integer;
    break;
  case Number::Kind::signed_integer:
    value.kind = Value::Kind::signed_integer;
    value.signed_integer = read.signed_integer;
    break;
  case Number::Kind::floating:
    value.kind = Value::Kind::floating;
    value.floating = read.floating;
    break;
  }
  return value;
}

// Must be called with the cursor on '[' or '{', as `any` leaves it after `peek`.
ReadResult<Value> Reader::any_container() {
  const bool is_array = m_text[m_index] == '[';
  // Entered before the bracket is consumed, so that a nesting failure points at that bracket.
  TRY(enter());
  take();
  Value value;
  bool first = true;
  if (is_array) {
    value.kind = Value::Kind::array;
    for (;;) {
      TRY_ASSIGN(const auto more, next_element(first));
      if (!more) {
        break;
      }
      auto element = any();
      if (!element) {
        return element;
      }
      value.elements.push_back(std::move(*element));
    }
    // Gives back the level taken by `enter`, so containers side by side do not add up; only
    // nesting counts against the limit.
    leave();
    TRY(end_array());
    return value;
  }
  value.kind = Value::Kind::object;
  std::unordered_set<std::string> names;
  for (;;) {
    TRY_ASSIGN(auto key, next_key(first));
    if (!key) {
      break;
    }
    // Two values under one name would let two readers of the same text see different things.
    if (!names.insert(*key).second) {
      return tl::unexpected(error("duplicate field `" + *key + "`"));
    }
    TRY(colon());
    auto member = any();
    if (!member) {
      return member;
    }
    // Members keep the order of the text. The name is moved out last, after the set has taken its
    // own copy.
    value.members.push_back(Value::Member{std::move(*key), std::move(*member)});
  }
  leave();
  TRY(end_object());
  return value;
}

} // namespace velmorix::core::json
