// sent_links: the record of the links this computer sent (sent.json in the data folder).
// Reading never fails; writing replaces the file whole, under a lock shared by every writer.
#pragma once

#include "cli/base/cli_error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmorix::cli {

struct Record {
  std::string id;
  std::string owner; // proves the link is ours when it is stopped; never shown
  std::int64_t created = 0;
  std::optional<std::int64_t> expires_at;
  bool kept = false;
  bool idle = false;
  std::vector<std::string> names; // the first three
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Record&) const = default;
};

// The list in the file's order; empty when there is no data folder or no readable list.
std::vector<Record> read_sent_links();

// Replaces sent.json with `records`; fails with the user's sentence.
Result<void> write_sent_links(const std::vector<Record>& records);

// The file's text: indented by two spaces, no line end after the closing bracket.
std::string sent_links_text(const std::vector<Record>& records);

// Reads the list, lets `change` edit it and writes it back, holding an exclusive lock on a lock file in the
// data folder so two commands at once lose nothing. An existing file that does not read as a list is moved
// aside first (the warning names both paths), so no earlier owner token is lost. Gives `change`'s error
// unchanged, or the write's.
Result<void> update_sent_links(const std::function<Result<void>(std::vector<Record>&)>& change);

} // namespace velmorix::cli
