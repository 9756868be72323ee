// files_fixture: a test account on the local test service with a session and the opened account record, for the
// tests that run My-files routines in process.
#pragma once

#include "cli/service/api_error.hpp"
#include "cli/service/api_session.hpp"
#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/service_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorix::test {

class FilesService : public ::testing::Test {
protected:
  void SetUp() override {
    m_key = provision();
    m_service = std::make_unique<TestService>(ServiceOptions{.accounts = {m_key.file}});
    ASSERT_TRUE(m_service->started());
    const auto key_file = m_folder.path() / "key";
    std::ofstream(key_file) << m_key.api_key << "\n";
    auto session = cli::open_session(m_service->base(), key_file, cli::NeedKey::yes);
    ASSERT_TRUE(session.has_value()) << cli::text(session.error());
    m_session.emplace(std::move(*session));
    auto account = cli::fetch_account(m_session->connection, m_session->key->key);
    ASSERT_TRUE(account.has_value()) << cli::text(account.error());
    m_account.emplace(std::move(*account));
    m_service->reset();
  }

  // The requests to one path, in order.
  std::vector<Recorded> requests_to(std::string_view path) {
    std::vector<Recorded> found;
    for (auto& r : m_service->requests()) {
      if (r.path == path) {
        found.push_back(std::move(r));
      }
    }
    return found;
  }

  ScratchFolder m_folder{"files"};
  Provisioned m_key;
  std::unique_ptr<TestService> m_service;
  std::optional<cli::Session> m_session;
  std::optional<cli::Account> m_account;
};

} // namespace velmorix::test
