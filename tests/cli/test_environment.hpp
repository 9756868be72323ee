// test_environment: environment variables set for one test and put back after it.
#pragma once

#include "cli/base/platform.hpp"

#include <map>
#include <optional>
#include <string>

namespace velmorix::test {

class Environment {
public:
  Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() {
    for (const auto& [name, value] : m_saved) {
      cli::platform::set_environment(name.c_str(), value);
    }
  }
  // Sets `name`, or removes it for a null value; the first value seen is what comes back. Set as the program
  // reads it (on Windows the system's block, not the C library's copy).
  void set(const std::string& name, const char* value) {
    if (m_saved.find(name) == m_saved.end()) {
      m_saved[name] = cli::platform::environment(name.c_str());
    }
    cli::platform::set_environment(name.c_str(), value ? std::optional<std::string>(value) : std::nullopt);
  }

private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace velmorix::test
