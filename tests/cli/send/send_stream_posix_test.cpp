/*
 * Checks sealed streams from the outside: which paths sealing refuses to read, and whether a
 * separate Python reader recovers the same bytes and computes the same digest. The second test
 * passes data to that reader through files in the scratch folder and takes its answers from
 * standard output by way of run.
 */
#include "cli/send/send_stream.hpp"

#include "tests/cli/send/stream_fixture.hpp"
#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmorix::cli {
namespace {

namespace fs = std::filesystem;

// The link points to a readable regular file, so its refusal shows that links are not followed.
TEST_F(SendStream, ReadsNoLinkNorAnythingButARegularFile) {
  const LocalFile target = write("target", pattern(4, 6));
  const fs::path link = m_root / "link";
  fs::create_symlink(target.path, link);
  const fs::path pipe = m_root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& path : {link, pipe}) {
    SCOPED_TRACE(path.string());
    const auto sealed = seal_all({LocalFile{std::nullopt, path, "x", 4}});
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(text(sealed.error()), path.string() + ": not a regular file");
  }
}

// Returns the command's standard output, marked with "failed: " when its exit status is not zero,
// so a failing reader cannot pass for a right answer. The result is empty if the command could not
// be started.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  const int status = ::pclose(pipe);
  return status == 0 ? out : "failed: " + out;
}

TEST_F(SendStream, ASecondReaderOpensTheStream) {
  const auto a = pattern(3 * MiB + 17, 8);
  const auto c = pattern(1000, 9);
  const std::vector<LocalFile> files = {write("a", a), write("empty", {}), write("c", c)};
  const auto sealed = seal_all(files);
  ASSERT_TRUE(sealed.has_value()) << text(sealed.error());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(m_root / "sealed", std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->stream.data()), static_cast<std::streamsize>(sealed->stream.size()));

  const std::string key_hex = test::hex(m_key);
  const std::string reader = std::string(VELMORIX_PYTHON) + " " + VELMORIX_TEST_DATA + "/cli/stream_reader.py";
  EXPECT_EQ(run(reader + " open " + key_hex + " " + shown("sealed") + " " + shown("opened")),
            "4\n"); // 3 MiB + 1017 bytes
  std::ifstream opened(m_root / "opened", std::ios::binary);
  const std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
  // The opened stream is the files' bytes end to end in the order given; the empty file between
  // them adds nothing.
  std::vector<std::uint8_t> joined = a;
  joined.insert(joined.end(), c.begin(), c.end());
  EXPECT_TRUE(plain == joined);

  // The digest of the same files under other names and in another order.
  std::vector<FileDigest> digests;
  // hashes[i] belongs to files[i], so each size is paired with its own hash.
  for (std::size_t i = 0; i < files.size(); ++i) {
    digests.push_back({files[i].size, sealed->hashes[i]});
  }
  fs::copy_file(m_root / "a", m_root / "renamed");
  // The reader gets c, the copy of a, and the empty file, while digests holds a, empty, c: equal
  // results show that neither names nor order count.
  EXPECT_EQ(run(reader + " digest " + shown("c") + " " + shown("renamed") + " " + shown("empty")),
            file_set_digest(digests) + "\n");
}

} // namespace
} // namespace velmorix::cli
