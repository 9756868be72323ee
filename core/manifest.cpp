/*
 * Turns a manifest into a sealed blob and back, with the same validation guarding both directions.
 * Sealing validates, writes compact JSON, pads it and encrypts it under the link's meta key;
 * opening decrypts, strips the padding and parses strictly, and parsing ends in that same
 * validation. The link id is bound in as associated data on both sides, so a blob sealed for one
 * id does not open under another. No state is kept between calls.
 */
#include "core/manifest.hpp"

#include "core/error.hpp"

#include "core/json_read.hpp"
#include "core/unicode.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace velmorix::core {

namespace {

constexpr std::size_t k_max_type_bytes = 255;

tl::unexpected<CoreError> bad(const char* why) { return tl::unexpected(CoreError::bad_manifest(why)); }

bool is_key_text(const std::string& text) { return decode_exact(text, 32).has_value(); }

// Rule 6: each segment is tested whole before the next.
Result<void> check_path(std::string_view name) {
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    // A leading, trailing or doubled slash yields an empty segment: "a//b" splits into "a", "" and
    // "b" and fails at the second.
    const std::string_view segment = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    ++segments;
    if (segment.empty() || segment.size() > k_max_segment_bytes || segments > k_max_segments) {
      return bad("a file path is malformed");
    }
    // Only the exact names are refused; "..a" passes.
    if (segment == "." || segment == "..") {
      return bad("a file path tries to leave its folder");
    }
    // A name that is not UTF-8 could not be written as JSON, nor as a file name anywhere.
    if (!is_utf8(segment)) {
      return bad("a file name is not valid UTF-8");
    }
    // next_code_point moves i past the character it decodes, which is why the UTF-8 test has to
    // come first.
    for (std::size_t i = 0; i < segment.size();) {
      if (!allowed_in_name(next_code_point(segment, i))) {
        return bad("a file name contains a character that is not allowed");
      }
    }
    if (slash == std::string_view::npos) {
      return {};
    }
    start = slash + 1;
  }
}

bool plain_text_type(const std::string& type) {
  if (type.size() > k_max_type_bytes) {
    return false;
  }
  for (const char c : type) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7E).
    if (c < 0x20 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

} // namespace

bool allowed_in_name(char32_t c) {
  return !(c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == ':' || c == '\\');
}

// The reading shapes of the two records: the array form may leave out trailing optional members.
inline auto json_record(json::For<FileEntry>) {
  using namespace json;
  // Found through FileEntry's namespace by argument-dependent lookup, so it cannot move into the
  // unnamed namespace. In the array form `type` cannot be skipped, because the required `sha256`
  // follows it; the shortest entry has four elements.
  return record("FileEntry", ArrayForm::trailing_may_be_left_out, member("name", &FileEntry::name),
                member("size", &FileEntry::size), defaulted("type", &FileEntry::type),
                member("sha256", &FileEntry::sha256), member("modified", &FileEntry::modified),
                member("key", &FileEntry::key));
}
inline auto json_record(json::For<Manifest>) {
  using namespace json;
  return record("Manifest", ArrayForm::trailing_may_be_left_out, member("v", &Manifest::v),
                member("files", &Manifest::files), member("key", &Manifest::key));
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto manifest = json::read<Manifest>(text);
  if (!manifest) {
    return bad("not valid manifest JSON");
  }
  TRY(validate_manifest(*manifest));
  return std::move(*manifest);
}

Result<void> validate_manifest(const Manifest& m) {
  if (m.v != 1) {
    return bad("unknown manifest version");
  }
  if (m.files.empty()) {
    return bad("no files");
  }
  if (m.files.size() > k_max_files) {
    return bad("too many files");
  }
  std::size_t with_key = 0;
  for (const auto& f : m.files) {
    with_key += f.key.has_value();
  }
  // Keys are all per file, or one shared, or absent. With three files, two keys fail, and so do
  // three keys beside a manifest key.
  if (with_key != 0 && (with_key != m.files.size() || m.key)) {
    return bad("some files carry a key of their own and some do not");
  }
  if (with_key == 0) {
    if (m.key && !is_key_text(*m.key)) {
      return bad("a content key is not 32 bytes of base64url");
    }
  } else {
    for (const auto& f : m.files) {
      if (!is_key_text(*f.key)) {
        return bad("a content key is not 32 bytes of base64url");
      }
    }
  }
  std::set<std::string> lowered_names;
  std::uint64_t total = 0;
  for (const auto& f : m.files) {
    if (f.name.empty() || f.name.size() > k_max_name_bytes) {
      return bad("a file name is empty or too long");
    }
    TRY(check_path(f.name));
    auto lowered = lower_full(f.name);
    invariant(lowered.has_value(), "a checked file name is UTF-8");
    // Whole paths are compared in lower case, so "Docs/a.txt" and "docs/A.txt" clash while
    // "x/a.txt" and "y/a.txt" do not.
    if (!lowered_names.insert(std::move(*lowered)).second) {
      return bad("two files have the same name");
    }
    // Subtracting cannot wrap, since total never exceeds the limit; total + f.size could wrap for
    // a size near 2^64 and slip through.
    if (f.size > k_max_total_bytes - total) {
      return fail(CoreError::Kind::TooLarge);
    }
    total += f.size;
    if (!plain_text_type(f.type)) {
      return bad("a media type is not plain text");
    }
    if (!is_key_text(f.sha256)) {
      return bad("a file fingerprint is not 32 bytes of base64url");
    }
  }
  return {};
}

std::string encode_manifest(const Manifest& m) {
  using nlohmann::ordered_json;
  // The ordered variant keeps insertion order, where plain nlohmann json would sort the names.
  ordered_json files = ordered_json::array();
  for (const auto& f : m.files) {
    invariant(is_utf8(f.name) && is_utf8(f.type), "a manifest always serialises");
    ordered_json entry = ordered_json::object();
    entry["name"] = f.name;
    entry["size"] = f.size;
    // An absent type reads back as empty, so leaving it out loses nothing.
    if (!f.type.empty()) {
      entry["type"] = f.type;
    }
    entry["sha256"] = f.sha256;
    if (f.modified) {
      entry["modified"] = *f.modified;
    }
    if (f.key) {
      entry["key"] = *f.key;
    }
    files.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["v"] = m.v;
  out["files"] = std::move(files);
  if (m.key) {
    out["key"] = *m.key;
  }
  // Every text was checked as UTF-8 above, so the strict writer cannot throw.
  return out.dump();
}

Result<Bytes> seal_manifest(const LinkKeys& keys, const Manifest& manifest, const Nonce& nonce) {
  TRY(validate_manifest(manifest));
  std::string json = encode_manifest(manifest);
  const Secret padded = pad_plaintext(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  // The text may hold content keys, so it is wiped before any later return.
  wipe(json);
  // Frames are multiples of 256, so the largest that fits is 524032 bytes, leaving 524028 for JSON
  // after the 4-byte length.
  if (padded.size() + k_sealed_overhead > k_max_sealed_manifest) {
    return bad("the file list is too long");
  }
  const Bytes ad = associated_data("velmorix/v1/manifest", {keys.id});
  return seal(keys.meta.bytes(), nonce, ad, padded.bytes());
}

Result<Manifest> open_manifest(const LinkKeys& keys, std::span<const std::uint8_t> sealed) {
  if (sealed.size() > k_max_sealed_manifest) {
    return fail(CoreError::Kind::BadLength);
  }
  const Bytes ad = associated_data("velmorix/v1/manifest", {keys.id});
  TRY_ASSIGN(auto padded, open_sealed(keys.meta.bytes(), ad, sealed));
  // This is a view into padded, which must outlive the parsing below.
  const auto data = unpad_plaintext(padded.bytes());
  if (!data) {
    return bad("damaged padding");
  }
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  if (!is_utf8(text)) {
    return bad("damaged padding");
  }
  return parse_manifest(text);
}

} // namespace velmorix::core
