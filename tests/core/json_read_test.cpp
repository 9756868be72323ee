/*
 * Pins what `json::read` gives for many inputs: the value that comes back, or the exact failure
 * text with its line and column. Small structs stand for the records, and a `json_record` overload
 * beside each one tells the reader its members. `outcome<T>` reads the input as a `T` and flattens
 * the result to one string, through a `show` overload on success and the error's own text on
 * failure. `check` runs a table of such inputs against the strings expected of them. The last
 * tests call `json::read` directly, where bytes, value kinds or list sizes need a closer look than
 * one string allows.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = velmorix::core::json;

namespace {

// Answer records of the shapes the program reads, described as their modules describe them.
struct Made {
  // The zeros are starting values and don't make the two numbers optional: `{"part_size":8388736}`
  // is refused for its missing `part_count`. `expires_at` is what may be absent or null, and both
  // read as no value.
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  std::optional<std::int64_t> expires_at;
};
// The unnamed parameter carries no data; its type picks the overload for `Made`. The other
// `json_record` functions here work the same way.
auto json_record(json::For<Made>) {
  using namespace json;
  // The order of the members is the order of the array form, so `[8388736,3,null]` fills
  // `part_size`, `part_count` and `expires_at` in turn. The quoted names are matched exactly, case
  // included: with `Part_size` in the input, `part_size` counts as missing. Reordering members
  // here changes which array inputs are accepted.
  return record("Made", member("part_size", &Made::part_size), member("part_count", &Made::part_count),
                member("expires_at", &Made::expires_at));
}

// A record of one member, which pins the singular in "with 1 element" when the array form is
// empty.
struct UrlReply {
  std::string url;
};
auto json_record(json::For<UrlReply>) { return json::record("UrlReply", json::member("url", &UrlReply::url)); }

// Read only as a member of `Unlock`, to show a record inside a record. Its array form has to hold
// both members, so `["p"]` is refused with length 1.
struct Slow {
  std::string pass;
  std::uint64_t piece_bytes = 0;
};
auto json_record(json::For<Slow>) {
  using namespace json;
  return record("Slow", member("pass", &Slow::pass), member("piece_bytes", &Slow::piece_bytes));
}

// Both members are optional, so an object with neither value is still a good reading:
// `{"slow":null}` shows as `Unlock - -`.
struct Unlock {
  std::optional<std::string> url;
  std::optional<Slow> slow;
};
auto json_record(json::For<Unlock>) {
  using namespace json;
  return record("UnlockReply", member("url", &Unlock::url), member("slow", &Unlock::slow));
}

// `error` has to be there, while `retry_after` may be absent or null in an object. In the array
// form its place must still be filled: `["wrong-password",null]` reads, `["wrong-password"]`
// doesn't.
struct Body {
  std::string error;
  std::optional<std::uint64_t> retry_after;
};
auto json_record(json::For<Body>) {
  using namespace json;
  return record("Body", member("error", &Body::error), member("retry_after", &Body::retry_after));
}

// Serves as the element of both `files` and `folders` in `Listing`.
struct ListedFolder {
  std::string id;
  std::string sealed;
};
auto json_record(json::For<ListedFolder>) {
  using namespace json;
  return record("ListedFolder", member("id", &ListedFolder::id), member("sealed", &ListedFolder::sealed));
}

// Mixes signed and unsigned, 64-bit and 32-bit, optional and required members, so that one entry
// tests the limits of several types. `downloads` takes 4294967295 at most; 4294967296 fails as a
// value that doesn't fit u32.
struct ListedShare {
  std::string id;
  std::string file;
  std::optional<std::vector<std::string>> files;
  std::optional<std::string> note;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::uint32_t> download_limit;
  std::uint32_t downloads = 0;
  bool password = false;
};
auto json_record(json::For<ListedShare>) {
  using namespace json;
  using S = ListedShare;
  // Nine members in array order: `["a","b",null,"n",1,2,3,4,false]` gives `id` a, `file` b, no
  // `files`, `note` n, `created_at` 1, `expires_at` 2, `download_limit` 3, `downloads` 4 and no
  // password. The integers differ so that two swapped members would show up in the text.
  return record("ListedShare", member("id", &S::id), member("file", &S::file), member("files", &S::files),
                member("note", &S::note), member("created_at", &S::created_at), member("expires_at", &S::expires_at),
                member("download_limit", &S::download_limit), member("downloads", &S::downloads),
                member("password", &S::password));
}

// `files` must be a list, and null is refused for it. The other two lists may be null or absent,
// which is kept apart from an empty list: `"folders":[]` shows as `folders 0`, a null one as
// `folders -`.
struct Listing {
  std::vector<ListedFolder> files;
  std::optional<std::vector<ListedFolder>> folders;
  std::optional<std::vector<ListedShare>> shares;
};
auto json_record(json::For<Listing>) {
  using namespace json;
  return record("ListReply", member("files", &Listing::files), member("folders", &Listing::folders),
                member("shares", &Listing::shares));
}

// A file-list entry: `type` defaults to empty, and trailing optional members may be left out.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  // A plain string and not an optional one: leaving `type` out of an object gives the empty
  // string, but `"type":null` is refused with "expected a string".
  std::string type;
  std::string sha256;
  std::optional<std::uint64_t> modified;
  std::optional<std::string> key;
};
auto json_record(json::For<Entry>) {
  using namespace json;
  // The name given here is the one failures print, hence "expected struct FileEntry" for a struct
  // called `Entry`. Leaving out the tail of the array works for `modified` and `key` alone:
  // `["a",1,"","h"]` reads, while `["a",1]` stops short of the required `sha256` and fails with
  // length 2 of 6.
  return record("FileEntry", ArrayForm::trailing_may_be_left_out, member("name", &Entry::name),
                member("size", &Entry::size), defaulted("type", &Entry::type), member("sha256", &Entry::sha256),
                member("modified", &Entry::modified), member("key", &Entry::key));
}

// An absent value becomes "-", so that absence is visible in the expected texts.
template <class T> std::string opt(const std::optional<T>& value) {
  if (!value) {
    return "-";
  }
  // The choice has to be made at compile time: with a plain `if` both branches would be compiled
  // for a string, and `std::to_string` doesn't take one.
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return std::to_string(*value);
  }
}

std::string show(const Made& m) {
  return "Made " + std::to_string(m.part_size) + " " + std::to_string(m.part_count) + " " + opt(m.expires_at);
}
std::string show(const UrlReply& u) { return "UrlReply " + u.url; }
std::string show(const Unlock& u) {
  // `Slow` has no `show` of its own and is written out here as `pass/piece_bytes`, for example
  // `p/1048592`.
  return "Unlock " + opt(u.url) + " " + (u.slow ? u.slow->pass + "/" + std::to_string(u.slow->piece_bytes) : "-");
}
std::string show(const ListedShare& s) {
  std::string files = "-";
  // Keeps an absent list ("-") apart from an empty one ("[]"). Each name is followed by a
  // semicolon, so `["c","d"]` gives `[c;d;]`.
  if (s.files) {
    files = "[";
    for (const auto& f : *s.files) {
      files += f + ";";
    }
    files += "]";
  }
  return s.id + " " + s.file + " " + files + " " + opt(s.note) + " " + std::to_string(s.created_at) + " " +
         opt(s.expires_at) + " " + opt(s.download_limit) + " " + std::to_string(s.downloads) + " " +
         (s.password ? "true" : "false");
}
std::string show(const Listing& l) {
  std::string out = "files";
  for (const auto& f : l.files) {
    out += " " + f.id + "/" + f.sealed;
  }
  // Folders are shown by their number alone, so a case can't pin what a folder holds. Entries of
  // `files` are shown in full.
  out += l.folders ? " folders " + std::to_string(l.folders->size()) : " folders -";
  if (!l.shares) {
    return out + " shares -";
  }
  // An empty list of shares adds nothing to the text, while an absent one has already returned
  // with `shares -`.
  for (const auto& s : *l.shares) {
    out += " share " + show(s);
  }
  return out;
}
std::string show(const Entry& e) {
  // The quotes around `type` keep an empty one visible: `["a",1,"","h"]` gives `FileEntry a 1 '' h
  // - -`.
  return "FileEntry " + e.name + " " + std::to_string(e.size) + " '" + e.type + "' " + e.sha256 + " " +
         opt(e.modified) + " " + opt(e.key);
}
std::string show(const Body& b) { return "Body " + b.error + " " + opt(b.retry_after); }
std::string show(const std::string& s) { return "\"" + s + "\""; }
// For a bool this plain function is preferred to the integer template below, which would accept
// bool too and print 1 or 0.
std::string show(bool b) { return b ? "true" : "false"; }
// A `show` for a standard or built-in element type has to be declared above this template. Lookup
// at the point of use searches the namespaces of the argument's type, and for `std::string` that
// is `std`, not this one.
template <class T> std::string show(const std::vector<T>& list) {
  std::string out = "[";
  for (const auto& element : list) {
    out += show(element) + ";";
  }
  return out + "]";
}
// The constraint keeps records and strings out. Small types print as numbers: a `std::uint8_t` of
// 255 is promoted to int and gives "255", not a character.
template <class T>
requires std::is_integral_v<T> std::string show(T value) { return std::to_string(value); }
// Tells only that some value was read. Its kind and content are asserted in the test for any value
// further down.
std::string show(const json::Value&) { return "a value"; }
// Stands below the integer template because integers have no namespace to search: an optional
// `std::uint64_t` finds its `show` only if that was declared first.
template <class T> std::string show(const std::optional<T>& value) { return value ? show(*value) : "none"; }

// What a reading gives, as one text: the value shown, or the failure's full text.
template <class T> std::string outcome(std::string_view input) {
  // Both results end up as a string, so one comparison covers success and failure, and a change in
  // wording or position fails a case just as a wrong value does.
  const auto read = json::read<T>(input);
  return read ? show(*read) : read.error().text();
}

struct Case {
  // An owning string, since some inputs are put together at run time, such as the 100000 nested
  // brackets.
  std::string input;
  std::string expected;
  // A plain function pointer lets one table mix result types, each row naming its own
  // `outcome<T>`. A row with two entries falls back to `Made`.
  std::string (*read)(std::string_view) = outcome<Made>;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The rows of a table share one assertion, so a failure's line doesn't tell which row it was;
    // the trace adds the input.
    SCOPED_TRACE(std::string(c.input));
    // `EXPECT_EQ` and not `ASSERT_EQ`, so the rows after a failed one still run.
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

// The columns follow fixed rules. A wrong scalar is reported at its last character: in
// `{"part_size":-1,` the 1 is column 15. A missing member is reported at the closing brace, and a
// repeated one at the closing quote of the second name, even if the first value was null. A fourth
// array element counts as trailing characters at that element, not as a wrong length. Lines count
// from 1, and empty input is column 0.
TEST(JsonRead, AnswerRecordFixtures) {
  check({
      {R"({"part_size":8388736,"part_count":3})", "Made 8388736 3 -"},
      {R"({"part_size":8388736,"part_count":3,"expires_at":null})", "Made 8388736 3 -"},
      {R"([8388736,3,null])", "Made 8388736 3 -"},
      {" [8388736, 3, 1700000000] \r\n\t", "Made 8388736 3 1700000000"},
      {R"([8388736,3])", "invalid length 2, expected struct Made with 3 elements at line 1 column 11"},
      {R"([8388736,3,null,4])", "trailing characters at line 1 column 17"},
      {R"({"expires_at":5,"x":{"a":[1,{"b":null}],"c":"\u00e9"},"part_count":3,"y":[[],{}],"part_size":8388736})",
       "Made 8388736 3 5"},
      {R"({"Part_size":8388736,"part_count":3})", "missing field `part_size` at line 1 column 36"},
      {R"({"part_size":8388736,"part_count":3,"expires_at":null,"expires_at":5})",
       "duplicate field `expires_at` at line 1 column 66"},
      {R"({"part_size":-1,"part_count":3})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"part_size":true,"part_count":3})", "invalid type: boolean `true`, expected u64 at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct Made at line 1 column 4"},
      {R"({"part_size":8388736,"part_count":3} {})", "trailing characters at line 1 column 38"},
      {R"({"part_size":8388736})", "missing field `part_count` at line 1 column 21"},
      {R"({"part_size":null,"part_count":3})", "invalid type: null, expected u64 at line 1 column 17"},
      {R"({"part_size":8388736,"part_count":3,"expires_at":"soon"})",
       "invalid type: string \"soon\", expected i64 at line 1 column 55"},
      {R"("Made")", "invalid type: string \"Made\", expected struct Made at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct Made at line 1 column 1"},
      {"{\n  \"part_size\": 8388736,\n  \"part_count\": true\n}",
       "invalid type: boolean `true`, expected u64 at line 3 column 20"},
      {"{\"part_size\":1,\"part_count\":2}\n\n x", "trailing characters at line 3 column 2"},
  });
}

// A failure inside a nested record or list fails the whole reading, with a column counted from the
// start of the input. A list or object in the wrong place is reported before its opening bracket,
// a scalar after its last character: `{"files":{}}` gives column 9, the colon, but
// `{"files":null}` gives column 13, the end of null.
TEST(JsonRead, MembersHoldingListsAndRecords) {
  const auto listing = outcome<Listing>;
  const auto unlock = outcome<Unlock>;
  check({
      {R"({"files":[],"folders":null,"shares":null})", "files folders - shares -", listing},
      {R"({"files":[{"id":"f","sealed":"s"},["g","t"]],"folders":[]})", "files f/s g/t folders 0 shares -", listing},
      {R"({"files":null})", "invalid type: null, expected a sequence at line 1 column 13", listing},
      {R"({"files":{}})", "invalid type: map, expected a sequence at line 1 column 9", listing},
      {R"({"files":[1]})", "invalid type: integer `1`, expected struct ListedFolder at line 1 column 11", listing},
      {R"({"files":[],"shares":[{"id":"a","file":"b","files":["c","d"],"note":null,"created_at":-5,)"
       R"("download_limit":4294967295,"downloads":0,"password":true}]})",
       "files folders - share a b [c;d;] - -5 - 4294967295 0 true", listing},
      {R"({"files":[],"shares":[["a","b",null,"n",1,2,3,4,false]]})", "files folders - share a b - n 1 2 3 4 false",
       listing},
      {R"({"files":[],"shares":[{"id":"a","files":["c"],"created_at":1,"downloads":0,"password":false}]})",
       "missing field `file` at line 1 column 92", listing},
      {R"({"files":[],"shares":[{"id":"a","file":"b","created_at":1,"downloads":4294967296,"password":false}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 80", listing},
      {R"({"slow":null})", "Unlock - -", unlock},
      {R"({"url":"https://s/1","slow":{"piece_bytes":1048592,"pass":"p"}})", "Unlock https://s/1 p/1048592", unlock},
      {R"({"slow":5})", "invalid type: integer `5`, expected struct Slow at line 1 column 9", unlock},
      {R"({"slow":["p"]})", "invalid length 1, expected struct Slow with 2 elements at line 1 column 13", unlock},
      {"[]", "invalid length 0, expected struct UrlReply with 1 element at line 1 column 2", outcome<UrlReply>},
      {R"(["https://s/1"])", "UrlReply https://s/1", outcome<UrlReply>},
  });
}

// Bodies that aren't the expected JSON have to end in a failure text too: an HTML page fails at
// its first character, and anything but whitespace after the closing brace is refused. Unknown
// members such as `x` are passed over, nulls inside them included.
TEST(JsonRead, RefusalBodies) {
  const auto body = outcome<Body>;
  check({
      {R"({"error":"rate-limited","retry_after":120})", "Body rate-limited 120", body},
      {R"({"error":"rate-limited","retry_after":null})", "Body rate-limited -", body},
      {R"({"retry_after":1,"error":"Not-found"})", "Body Not-found 1", body},
      {R"({"error":"locked","x":[1,{"a":null},null,[]]})", "Body locked -", body},
      {R"(["wrong-password",null])", "Body wrong-password -", body},
      {"{\"error\":\"\"}\r\n \t", "Body  -", body},
      {R"(["wrong-password"])", "invalid length 1, expected struct Body with 2 elements at line 1 column 18", body},
      {R"({"error":"locked","retry_after":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 34", body},
      {R"({"error":"locked","retry_after":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 35", body},
      {R"({"error":"locked","retry_after":"10"})", "invalid type: string \"10\", expected u64 at line 1 column 36",
       body},
      {R"({"error":"a","error":"b"})", "duplicate field `error` at line 1 column 20", body},
      {R"({"retry_after":5})", "missing field `error` at line 1 column 17", body},
      {"<html></html>", "expected value at line 1 column 1", body},
      {R"({"error":"locked"}x)", "trailing characters at line 1 column 19", body},
  });
}

// The leniency covers missing trailing elements and nothing else. A seventh element is still
// refused, null still doesn't stand for `type`, and the last row shows that a record described
// without the option keeps its full length.
TEST(JsonRead, ArrayFormMayLeaveOutTrailingOptionalMembersWhenTheRecordAllows) {
  const auto entry = outcome<Entry>;
  check({
      {R"(["a",1,"","h"])", "FileEntry a 1 '' h - -", entry},
      {R"(["a",1,"t","h",5])", "FileEntry a 1 't' h 5 -", entry},
      {R"(["a",1,"t","h",null,"k"])", "FileEntry a 1 't' h - k", entry},
      {R"(["a",1,"t","h",null,"k",7])", "trailing characters at line 1 column 25", entry},
      {R"(["a",1])", "invalid length 2, expected struct FileEntry with 6 elements at line 1 column 7", entry},
      {R"(["a",1,null,"h"])", "invalid type: null, expected a string at line 1 column 11", entry},
      {R"({"name":"a","size":1,"sha256":"h"})", "FileEntry a 1 '' h - -", entry},
      {R"({"name":"a","size":1,"type":null,"sha256":"h"})", "invalid type: null, expected a string at line 1 column 32",
       entry},
      {R"({"name":"a","size":1,"type":"t","type":"u","sha256":"h"})", "duplicate field `type` at line 1 column 38",
       entry},
      // Answer records need every member in the array form.
      {R"([8388736,3])", "invalid length 2, expected struct Made with 3 elements at line 1 column 11"},
  });
}

TEST(JsonRead, UnknownMembersAreCheckedForSyntaxOnlyAndSkipped) {
  // Skipping an unknown member must get through 100000 nested lists. Reading into `json::Value` is
  // different: it stops at the 128th bracket, as the syntax cases pin.
  const std::string deep =
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"part_size\":1,\"part_count\":2}";
  // Here the nested value sits between two known members, so the reader has to pick up at the
  // right place after it and still find `part_count`.
  const std::string thousand =
      "{\"part_size\":1,\"x\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"part_count\":2}";
  check({
      {deep, "Made 1 2 -"},
      {thousand, "Made 1 2 -"},
      {R"({"x":1,"x":{"y":1,"y":2},"part_size":1,"part_count":2})", "Made 1 2 -"}, // repeats of unknown names
      {R"({"x":1e999,"part_size":1,"part_count":2})", "Made 1 2 -"},
      {R"({"x":"\ud800","part_size":1,"part_count":2})", "Made 1 2 -"}, // its text is never looked at
      {R"({"x":[1,}})", "expected value at line 1 column 9"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{1:1}})", "key must be a string at line 1 column 7"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":[[[)", "EOF while parsing a list at line 1 column 8"},
      {R"({"x":{"a":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
  });
}

TEST(JsonRead, SyntaxFailures) {
  // Wanted strings are decoded, so this reading brings out the escape and UTF-8 failures that
  // skipping would let through.
  const auto texts = outcome<std::vector<std::string>>;
  const auto any = outcome<json::Value>;
  check({
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"part_size":1)", "EOF while parsing an object at line 1 column 14"},
      {R"({"part_si)", "EOF while parsing a string at line 1 column 9"},
      {R"({"part_size":)", "EOF while parsing a value at line 1 column 13"},
      {R"({"part_size" 1})", "expected `:` at line 1 column 14"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"part_size":1 "part_count":2})", "expected `,` or `}` at line 1 column 16"},
      {"[1,2,nul]", "expected ident at line 1 column 9"},
      {"[1,2,nu", "EOF while parsing a value at line 1 column 7"},
      {R"({"part_size":x})", "expected value at line 1 column 14"},
      {"\xEF\xBB\xBF{\"part_size\":1,\"part_count\":2}", "expected value at line 1 column 1"}, // a BOM
      {R"({"a\q":1})", "invalid escape at line 1 column 5"},
      {R"({"part_size":01})", "invalid number at line 1 column 15"},
      {R"({"part_size":1e400})", "number out of range at line 1 column 18"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4", texts},
      {"[\"\xc0\xaf\"]", "invalid unicode code point at line 1 column 5", texts},         // overlong '/'
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 6", texts},     // an encoded surrogate
      {"[\"\xf4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 7", texts}, // above U+10FFFF
      {"[\"\xe2\x82\"]", "invalid unicode code point at line 1 column 5", texts},         // cut short
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4", texts},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"part_size":1,5:1})", "key must be a string at line 1 column 16"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8", texts},
      {R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9", texts},
      {R"(["\ud800\n"])", "unexpected end of hex escape at line 1 column 10", texts},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14", texts},
      {R"(["\u12"])", "invalid escape at line 1 column 7", texts},
      {R"(["\u12)", "EOF while parsing a string at line 1 column 6", texts},
      {R"(["\x"])", "invalid escape at line 1 column 4", texts},
      {R"([8388736,3,null,])", "trailing comma at line 1 column 17"},
      {R"([8388736,3,])", "trailing comma at line 1 column 12"},
      {R"({"part_size":1,})", "trailing comma at line 1 column 16"},
      {"[1,2,]", "trailing comma at line 1 column 6", any},
      {R"({"a":1,})", "trailing comma at line 1 column 8", any},
      {"[1] x", "trailing characters at line 1 column 5", any},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1", any},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 128", any},
      {"\"a\"\n", "a value", any},
  });
}

// How a number is written decides its type before the target is looked at. A fraction or exponent
// makes it floating, so `3.0` and `3e0` are refused for u64. An integer too big for 64 bits turns
// floating as well: 18446744073709551616 is an invalid type, while 4294967296 for u32 is still an
// integer and so an invalid value. `-0` reads as 0, but `-0.0` is floating. Overflow as in
// `-1e400` is an error, whereas `-1e-400` underflows to `-0.0`.
TEST(JsonRead, NumbersByType) {
  check({
      {"18446744073709551615", "18446744073709551615", outcome<std::uint64_t>},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20",
       outcome<std::uint64_t>},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2", outcome<std::uint64_t>},
      {"-0", "0", outcome<std::uint64_t>},
      {"0", "0", outcome<std::uint64_t>},
      {"3.0", "invalid type: floating point `3.0`, expected u64 at line 1 column 3", outcome<std::uint64_t>},
      {"3e0", "invalid type: floating point `3.0`, expected u64 at line 1 column 3", outcome<std::uint64_t>},
      {"1.5E+2", "invalid type: floating point `150.0`, expected u64 at line 1 column 6", outcome<std::uint64_t>},
      {"0.001", "invalid type: floating point `0.001`, expected u64 at line 1 column 5", outcome<std::uint64_t>},
      {"1e-7", "invalid type: floating point `1e-7`, expected u64 at line 1 column 4", outcome<std::uint64_t>},
      {"1e300", "invalid type: floating point `1e300`, expected u64 at line 1 column 5", outcome<std::uint64_t>},
      {"1e15", "invalid type: floating point `1000000000000000.0`, expected u64 at line 1 column 4",
       outcome<std::uint64_t>},
      {"-1e-400", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7", outcome<std::uint64_t>},
      {"-0.0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 4", outcome<std::uint64_t>},
      {"123456789012345678901234",
       "invalid type: floating point `1.2345678901234569e23`, expected u64 at line 1 column 24",
       outcome<std::uint64_t>},
      {"-1e400", "number out of range at line 1 column 6", outcome<std::uint64_t>},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401", outcome<std::uint64_t>},
      {"4294967295", "4294967295", outcome<std::uint32_t>},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10", outcome<std::uint32_t>},
      {"65535", "65535", outcome<std::uint16_t>},
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5", outcome<std::uint16_t>},
      {"255", "255", outcome<std::uint8_t>},
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3", outcome<std::uint8_t>},
      {"-9223372036854775808", "-9223372036854775808", outcome<std::int64_t>},
      {"9223372036854775807", "9223372036854775807", outcome<std::int64_t>},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20",
       outcome<std::int64_t>},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
       outcome<std::int64_t>},
      {R"("10")", "invalid type: string \"10\", expected u64 at line 1 column 4", outcome<std::uint64_t>},
      {R"("a\"b\n")", "invalid type: string \"a\\\"b\\n\", expected u64 at line 1 column 8", outcome<std::uint64_t>},
      {"[]", "invalid type: sequence, expected u64 at line 1 column 0", outcome<std::uint64_t>},
      {"{}", "invalid type: map, expected u64 at line 1 column 0", outcome<std::uint64_t>},
      {"false", "invalid type: boolean `false`, expected u64 at line 1 column 5", outcome<std::uint64_t>},
      {"01", "invalid number at line 1 column 2", outcome<std::uint64_t>},
      {"-", "EOF while parsing a value at line 1 column 1", outcome<std::uint64_t>},
      {"-x", "invalid number at line 1 column 2", outcome<std::uint64_t>},
      {"1.", "EOF while parsing a value at line 1 column 2", outcome<std::uint64_t>},
      {"1.x", "invalid number at line 1 column 3", outcome<std::uint64_t>},
      {"1e", "EOF while parsing a value at line 1 column 2", outcome<std::uint64_t>},
      {"1e+", "EOF while parsing a value at line 1 column 3", outcome<std::uint64_t>},
      {"1ex", "invalid number at line 1 column 3", outcome<std::uint64_t>},
      {".5", "expected value at line 1 column 1", outcome<std::uint64_t>},
      {"+1", "expected value at line 1 column 1", outcome<std::uint64_t>},
      {"true", "true", outcome<bool>},
      {"1", "invalid type: integer `1`, expected a boolean at line 1 column 1", outcome<bool>},
      {"\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6", outcome<bool>},
      {"nulL", "expected ident at line 1 column 4", outcome<std::optional<std::uint64_t>>},
      {"null", "none", outcome<std::optional<std::uint64_t>>},
      {"7", "invalid type: integer `7`, expected a string at line 1 column 1", outcome<std::string>},
  });
}

TEST(JsonRead, EscapesDecodeToUtf8) {
  const auto read = json::read<std::string>(R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00x")");
  ASSERT_TRUE(read) << read.error().text();
  // The zero byte is added as a string of length 1, because a string built from a literal would
  // end at it and lose the rest.
  EXPECT_EQ(*read, std::string("\"\\/\b\f\n\r\t") + std::string(1, '\0') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x");
  // Unescaped UTF-8 comes through byte for byte, and so does 0x7f: the control characters refused
  // in a string end at 0x1F.
  const auto raw = json::read<std::string>("\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"");
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(*raw, "\xc3\xa9\xf0\x9f\x98\x80\x7f");
  // Member names are compared after their escapes are decoded.
  EXPECT_EQ(outcome<Made>(R"({"part\u005fsize":1,"part_count":2})"), "Made 1 2 -");
}

TEST(JsonRead, AnyValueKeepsItsShapeAndRefusesRepeatedNames) {
  // The names `v`, `kind` and `key` overlap in no way that matters to the reader; what counts is
  // that `x` comes third, since the members keep their input order.
  const auto read = json::read<json::Value>(R"({"v":1,"kind":"share","x":[-2,1.5,true,null,{}],"key":"k"})");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->kind, json::Value::Kind::object);
  ASSERT_EQ(read->members.size(), 4u);
  EXPECT_EQ(read->members[2].name, "x");
  const auto* v = read->find("v");
  ASSERT_NE(v, nullptr);
  // An integer without a minus sign is kept as unsigned and -2 as signed, so code that asks for a
  // number has to look at the kind before it picks a field.
  EXPECT_EQ(v->kind, json::Value::Kind::unsigned_integer);
  EXPECT_EQ(v->unsigned_integer, 1u);
  // Stops the test on a null result, which the next line would dereference.
  ASSERT_NE(read->find("key"), nullptr);
  EXPECT_EQ(read->find("key")->string, "k");
  EXPECT_EQ(read->find("missing"), nullptr);
  const auto& x = read->find("x")->elements;
  ASSERT_EQ(x.size(), 5u);
  EXPECT_EQ(x[0].kind, json::Value::Kind::signed_integer);
  EXPECT_EQ(x[0].signed_integer, -2);
  EXPECT_EQ(x[1].kind, json::Value::Kind::floating);
  EXPECT_EQ(x[1].floating, 1.5);
  EXPECT_TRUE(x[2].boolean);
  EXPECT_EQ(x[3].kind, json::Value::Kind::null);
  EXPECT_EQ(x[4].kind, json::Value::Kind::object);

  // `1.0` stays floating and isn't folded into the integer 1, so the two spellings can be told
  // apart after reading.
  const auto v_as_float = json::read<json::Value>(R"({"v":1.0})");
  ASSERT_TRUE(v_as_float);
  EXPECT_EQ(v_as_float->find("v")->kind, json::Value::Kind::floating);

  // Any repeated name is refused here, since all members are kept. A record reading is laxer: it
  // refuses repeats of its own members but passes over repeats of unknown ones. Column 16 is the
  // closing quote of the second `key`.
  const auto repeated = json::read<json::Value>(R"({"key":"a","key":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), "duplicate field `key` at line 1 column 16");
}

TEST(JsonRead, ListOfRecordsFailsWhole) {
  // Each element chooses its own form, so the array and the object form may stand side by side in
  // one list.
  const auto read = json::read<std::vector<Made>>(R"([[1,2,null],{"part_size":3,"part_count":4}])");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(show((*read)[1]), "Made 3 4 -");
  // The first record is good, yet nothing of it is returned: one bad element turns the whole list
  // into a failure, placed at the end of `4.5`.
  EXPECT_EQ(outcome<std::vector<Made>>(R"([[1,2,null],{"part_size":3,"part_count":4.5}])"),
            "invalid type: floating point `4.5`, expected u64 at line 1 column 43");
  EXPECT_EQ(outcome<std::vector<Made>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  const std::string text = R"([[1,2,null]])";
  // The same reading has to work from a vector of bytes as well as from text.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_TRUE(json::read<std::vector<Made>>(bytes));
}

} // namespace
