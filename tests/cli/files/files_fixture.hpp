// files_fixture: a test account on the local test service with a session and the opened account record, for the
// tests that run My-files routines in process; the real binary run against it; and a store filled by
// tests/cli/files/store_writer.py, a writer of the records that shares no code with ours.
#pragma once

#include "cli/service/api_error.hpp"
#include "cli/service/api_session.hpp"
#include "tests/cli/program_runner.hpp"
#include "tests/cli/scratch_folder.hpp"
#include "tests/cli/service_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

  // `velmorix files ARGS...` with the test key and the service, no kept key of the user's, and `input` (if any)
  // as standard input.
  Ran files(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    RunOptions options;
    options.input = std::move(input);
    options.env = {{"APPDATA", (m_folder.path() / "appdata").string()},
                   {"VELMORIX_KEY", m_key.api_key},
                   {"VELMORIX_SERVER", m_service->base()},
                   {"XDG_CONFIG_HOME", std::nullopt}};
    args.insert(args.begin(), "files");
    return run_velmorix(args, options);
  }

  // `velmorix get LINK -o OUT MORE...` with no key at all: a receiver of a link made from My files.
  Ran receive(const std::string& link, const std::filesystem::path& out, std::vector<std::string> more = {}) {
    RunOptions options;
    options.env = {{"APPDATA", (m_folder.path() / "receiver").string()},
                   {"VELMORIX_KEY", std::nullopt},
                   {"VELMORIX_SERVER", m_service->base()},
                   {"XDG_CONFIG_HOME", std::nullopt}};
    std::vector<std::string> args{"get", link, "-o", out.string()};
    args.insert(args.end(), more.begin(), more.end());
    return run_velmorix(args, options);
  }

  // Fills My files through store_writer.py: the folders, then each file (its My-files path and its bytes).
  // Gives what the writer printed: folders, files, and the listing `files ls --json` should print per folder.
  nlohmann::json write_store(const std::vector<std::string>& folders,
                             const std::vector<std::pair<std::string, std::string>>& files) {
    std::string command = std::string(VELMORIX_PYTHON) + " " + VELMORIX_TEST_DATA +
                          "/cli/files/store_writer.py --server '" + m_service->base() + "' --account '" +
                          m_key.file.string() + "'";
    for (const auto& folder : folders) {
      command += " --folder '" + folder + "'";
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto local = m_folder.path() / ("local-" + std::to_string(++m_written));
      std::ofstream(local, std::ios::binary) << files[i].second;
      command += " --file '" + files[i].first + "' '" + local.string() + "'";
    }
    const auto printed = m_folder.path() / "store.json";
    command += " > '" + printed.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto store = nlohmann::json::parse(read_whole(printed), nullptr, false);
    EXPECT_FALSE(store.is_discarded());
    return store;
  }

  ScratchFolder m_folder{"files"};
  int m_written = 0;
  Provisioned m_key;
  std::unique_ptr<TestService> m_service;
  std::optional<cli::Session> m_session;
  std::optional<cli::Account> m_account;
};

} // namespace velmorix::test
