/*
 * Reads answer records from JSON text and compares the outcome, which is either "ok" or the
 * reader's full error with its line and column. The cases cover object and array forms, missing,
 * repeated and unknown members, number ranges and null in place of a value. A local record gathers
 * the list types, so that one text can try null on several of them.
 */
#include "cli/service/api_records.hpp"
#include "core/json_read.hpp"

#include <gtest/gtest.h>

namespace cli = velmorix::cli;
namespace json = velmorix::core::json;

namespace {
// Success and failure become one string, so a single table can hold both kinds of row.
template <class T> std::string outcome(std::string_view text) {
  const auto read = json::read<T>(text);
  return read ? "ok" : read.error().text();
}
struct Listing {
  cli::ListedFiles files;
  cli::ListedFolders folders;
  cli::ListedShares shares;
  cli::SlowValue slow;
};
inline auto json_record(json::For<Listing>) {
  using namespace json;
  return record("ListReply", member("files", &Listing::files), member("folders", &Listing::folders),
                member("shares", &Listing::shares), member("slow", &Listing::slow));
}
} // namespace

// `expires_at` may be left out of an object, but the array form needs all three places. A wrong
// value is reported at its last character: in `{"part_size":-1` the number ends at column 15.
TEST(AnswerRecords, MadeReadsBothFormsAndRefusesWithTheTexts) {
  const struct {
    std::string_view text;
    std::string_view outcome;
  } cases[] = {
      {R"({"part_size":8388736,"part_count":3})", "ok"},
      {R"({"part_size":8388736,"part_count":3,"expires_at":null})", "ok"},
      {R"([8388736,3,null])", "ok"},
      {R"({"x":[[{}]],"part_count":3,"part_size":1})", "ok"},
      {R"([8388736,3])", "invalid length 2, expected struct Made with 3 elements at line 1 column 11"},
      {R"([8388736,3,null,4])", "trailing characters at line 1 column 17"},
      {R"({"Part_size":1,"part_count":3})", "missing field `part_size` at line 1 column 30"},
      {R"({"expires_at":null,"expires_at":1,"part_size":1,"part_count":1})",
       "duplicate field `expires_at` at line 1 column 31"},
      {R"({"part_size":-1,"part_count":3})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"part_size":true,"part_count":3})", "invalid type: boolean `true`, expected u64 at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct Made at line 1 column 4"},
      {R"({"part_size":1,"part_count":3} {})", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<cli::Made>(c.text), c.outcome);
  }
}

TEST(AnswerRecords, NullableListsAndRequiredMembers) {
  EXPECT_EQ(outcome<Listing>(R"({"files":[],"folders":null,"shares":null,"slow":null})"), "ok");
  EXPECT_EQ(outcome<Listing>(R"({"files":null})"), "invalid type: null, expected a sequence at line 1 column 13");
  // 4294967296 is one more than a u32 can hold. Values are checked as they are read, so this error
  // at column 61 comes before the lack of `file` is noticed.
  EXPECT_EQ(
      outcome<cli::ListedShare>(R"({"id":"s","files":["a"],"created_at":1,"downloads":4294967296,"password":false})"),
      "invalid value: integer `4294967296`, expected u32 at line 1 column 61");
  // `files` is an unknown name here and is skipped; the missing `file` is only noticed at the
  // closing brace, column 70.
  EXPECT_EQ(outcome<cli::ListedShare>(R"({"id":"s","files":["a"],"created_at":1,"downloads":1,"password":false})"),
            "missing field `file` at line 1 column 70");
  const auto slow = json::read<cli::SlowValue>(std::string_view(R"({"pass":"p","piece_bytes":2097184})"));
  // Two layers are checked: the text was read, and the value in it was not null.
  ASSERT_TRUE(slow && *slow);
  EXPECT_EQ((*slow)->piece_bytes, 2097184u);
}
