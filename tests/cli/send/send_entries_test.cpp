/*
 * Checks how local files, their names in the link and their fingerprints are joined by position
 * into a manifest, and which lists are refused before sending. The manifest is compared through
 * its encoded JSON or its fields. The outcome of check_file_list goes through check_text, which
 * turns acceptance and refusal alike into a string to compare.
 */
#include "cli/send/send_entries.hpp"
#include "cli/service/api_error.hpp"

#include "core/kdf.hpp"
#include "core/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace cli = velmorix::cli;
namespace core = velmorix::core;

namespace {

// Path and name are values that no expected entry contains, so an entry named from the local file
// instead of from the list of link names fails the comparison.
cli::LocalFile local(std::uint64_t size, std::optional<std::uint64_t> modified = std::nullopt) {
  return cli::LocalFile{modified, "/somewhere/else", "not the name in the link", size};
}

core::LinkKeys test_keys() {
  core::Secret secret(32);
  auto keys = core::link_keys(core::Id{1, 2, 3}, secret, std::nullopt);
  // EXPECT, since ASSERT can only be used in a function returning void. A failure is recorded and
  // empty keys let the caller run on.
  EXPECT_TRUE(keys.has_value());
  return keys ? std::move(*keys) : core::LinkKeys{};
}

std::string check_text(const std::vector<cli::LocalFile>& files, const std::vector<std::string>& names) {
  const auto checked = cli::check_file_list(test_keys(), files, names);
  return checked ? std::string("(accepted)") : cli::text(checked.error());
}

} // namespace

TEST(FileListEntries, DescribesEachFileByItsNameInTheLink) {
  cli::Fingerprint ones{};
  ones.fill(0xFF);
  const std::vector<cli::LocalFile> files = {local(5, 1700000000123), local(0), local(7, 1)};
  const std::vector<std::string> names = {"data/report.JSON", "README", "photo.jpg"};
  const std::vector<cli::Fingerprint> fingerprints = {ones, cli::Fingerprint{}, ones};

  const core::Manifest list = cli::file_list_entries(files, names, fingerprints);
  // Base64url without padding: 256 one bits make 42 groups of six, each '_', and four bits are
  // left. Filled up with two zeros they are 111100, or 60, which writes as '8'.
  const std::string all_ones = "__________________________________________8";
  const std::string zeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // A known type is written, an unknown one left out, as is a missing modification time; no keys anywhere.
  EXPECT_EQ(core::encode_manifest(list),
            "{\"v\":1,\"files\":["
            "{\"name\":\"data/report.JSON\",\"size\":5,\"type\":\"application/json\",\"sha256\":\"" +
                all_ones +
                "\",\"modified\":1700000000123},"
                "{\"name\":\"README\",\"size\":0,\"sha256\":\"" +
                zeros + "\"},{\"name\":\"photo.jpg\",\"size\":7,\"type\":\"image/jpeg\",\"sha256\":\"" + all_ones +
                "\",\"modified\":1}]}");
}

TEST(FileListEntries, MakesAsManyEntriesAsTheShortestList) {
  const std::vector<cli::LocalFile> files = {local(1), local(2), local(3)};
  const std::vector<std::string> names = {"a", "b"};
  // Three files, two names and four fingerprints: the names run out first, so two entries are
  // made.
  const std::vector<cli::Fingerprint> fingerprints(4);
  const core::Manifest list = cli::file_list_entries(files, names, fingerprints);
  ASSERT_EQ(list.files.size(), 2u);
  EXPECT_EQ(list.files[1].name, "b");
  EXPECT_EQ(list.files[1].size, 2u);
  EXPECT_FALSE(list.key.has_value());
}

TEST(CheckFileList, AcceptsAListTheCoreTakes) {
  EXPECT_EQ(check_text({local(1), local(2, 5)}, {"a.txt", "dir/a.txt"}), "(accepted)");
}

TEST(CheckFileList, RefusesWhatTheCoreWouldRefuseWithItsText) {
  const std::string prefix = "These files cannot be sent together: ";
  std::string seventeen_pieces = "p";
  for (int i = 0; i < 16; ++i) {
    seventeen_pieces += "/p";
  }
  // The equal names differ only in letter case, also outside ASCII. 60 GiB and 41 GiB come to 101
  // GiB; without the ull suffix the shifts would overflow an int.
  const struct {
    std::string label;
    std::vector<cli::LocalFile> files;
    std::vector<std::string> names;
    std::string message;
  } cases[] = {
      {"same name", {local(1), local(1)}, {"Äpfel.txt", "äpfel.TXT"}, "invalid manifest: two files have the same name"},
      {"pieces", {local(1)}, {seventeen_pieces}, "invalid manifest: a file path is malformed"},
      {"total", {local(60ull << 30), local(41ull << 30)}, {"a", "b"}, "more data than one transfer may hold"},
      {"nothing", {}, {}, "invalid manifest: no files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_text(c.files, c.names), prefix + c.message);
  }
}

TEST(CheckFileList, RefusesAListTooLongToSealBeforeAnythingIsSent) {
  // 1000 valid names of about 1000 bytes each: every rule but the sealed size passes.
  const std::string piece(240, 'n');
  std::vector<cli::LocalFile> files(1000, local(1));
  std::vector<std::string> names;
  char number[8];
  for (int i = 0; i < 1000; ++i) {
    // The number keeps the names distinct, so they are not refused as duplicates. Each name has 4
    // * 240 + 3 + 4 = 967 bytes, which makes 967,000 bytes of names.
    std::snprintf(number, sizeof number, "%04d", i);
    names.push_back(piece + "/" + piece + "/" + piece + "/" + piece + number);
  }
  const core::Manifest list = cli::file_list_entries(files, names, std::vector<cli::Fingerprint>(1000));
  // Shows that the manifest rules accept this list, so the refusal below can only come from its
  // length.
  ASSERT_TRUE(core::validate_manifest(list));
  EXPECT_EQ(check_text(files, names),
            "These files cannot be sent together: invalid manifest: the file list is too long");
}
