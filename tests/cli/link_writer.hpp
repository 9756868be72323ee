// link_writer: links made by tests/cli/link_writer.py, an independent writer of the stored formats, and
// seeded into the test service for the receiving side to open.
#pragma once

#include "tests/cli/service_fixture.hpp"

#include "core/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmorix::test {

// One file of a link: its name in the list and its bytes.
struct LinkFile {
  std::string name;
  std::string content;
};

// What the writer made.
struct WrittenLink {
  std::string id;
  std::string auth;
  std::optional<std::string> password_proof;
  std::string manifest;                  // base64url of the sealed list
  std::vector<std::string> streams;      // sealed bytes
  std::string key;                       // the link key text
  std::string list;                      // the file list's JSON text
  std::vector<std::string> content_keys; // base64url, one per stream

  Seeded seeded() const { return Seeded{id, auth, password_proof, manifest, streams}; }
  std::string link(const std::string& base) const { return base + "/d/" + id + "#" + key; }
};

inline std::string decoded(const std::string& text) {
  const auto bytes = core::decode_strict(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Runs the writer with `options` (e.g. {"--per-file"}, {"--flip", "9"}) over `files`.
inline WrittenLink write_link(const std::vector<LinkFile>& files, const std::vector<std::string>& options = {}) {
  static int made = 0;
  const auto folder = std::filesystem::path(::testing::TempDir()) /
                      ("velmorix-link-" + std::to_string(getpid()) + "-" + std::to_string(++made));
  std::filesystem::create_directories(folder);
  std::string command = std::string(VELMORIX_PYTHON) + " " + VELMORIX_TEST_DATA + "/cli/link_writer.py";
  for (const auto& option : options) {
    command += " '" + option + "'";
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto path = folder / std::to_string(i);
    std::ofstream(path, std::ios::binary) << files[i].content;
    command += " '" + files[i].name + "' '" + path.string() + "'";
  }
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      out.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  std::filesystem::remove_all(folder);
  const auto json = nlohmann::json::parse(out, nullptr, false);
  WrittenLink link;
  if (json.is_discarded() || !json.is_object()) {
    ADD_FAILURE() << "the link writer printed no JSON: " << command;
    return link;
  }
  link.id = json.value("id", "");
  link.auth = json.value("auth", "");
  if (json.contains("password_proof")) {
    link.password_proof = json["password_proof"].get<std::string>();
  }
  link.manifest = json.value("manifest", "");
  for (const auto& stream : json["streams"]) {
    link.streams.push_back(decoded(stream.get<std::string>()));
  }
  link.key = json.value("key", "");
  link.list = json.value("list", "");
  for (const auto& key : json["content_keys"]) {
    link.content_keys.push_back(key.get<std::string>());
  }
  return link;
}

// Bytes that differ from block to block and within each, so a block out of place shows.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<char>(x >> 24);
  }
  return bytes;
}

} // namespace velmorix::test
