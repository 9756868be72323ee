// known_answers: the values tests/core/known_answers.py computes with other code than ours, read from
// tests/core/known_answers.txt, for the tests of every layer that derive or seal.
#pragma once

#include "core/secret.hpp"
#include "core/text.hpp"

#include "tests/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

namespace velmorix::test {

class KnownAnswers {
public:
  static const KnownAnswers& get() {
    static const KnownAnswers answers(VELMORIX_TEST_DATA "/core/known_answers.txt");
    return answers;
  }

  // The value of a line as it stands; a missing name fails the test that asked for it.
  std::string text(const std::string& name) const {
    const auto found = m_values.find(name);
    if (found == m_values.end()) {
      ADD_FAILURE() << "no known answer named " << name;
      return {};
    }
    return found->second;
  }
  core::Bytes bytes(const std::string& name) const { return from_hex(text(name)); }
  core::Secret secret(const std::string& name) const { return core::Secret(bytes(name)); }
  core::Id id(const std::string& name) const { return fixed<16>(name); }
  core::Nonce nonce(const std::string& name) const { return fixed<12>(name); }
  core::ApiKey api_key() const { return {id("input.api_key_id"), secret("input.api_key_secret")}; }

private:
  explicit KnownAnswers(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (space != std::string::npos) {
        m_values.emplace(line.substr(0, space), line.substr(space + 1));
      }
    }
  }

  static core::Bytes from_hex(const std::string& hex) {
    core::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
  }

  template <std::size_t N> std::array<std::uint8_t, N> fixed(const std::string& name) const {
    const auto raw = bytes(name);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(raw.size(), N) << name;
    std::copy_n(raw.begin(), std::min(raw.size(), N), out.begin());
    return out;
  }

  std::map<std::string, std::string> m_values;
};

} // namespace velmorix::test
