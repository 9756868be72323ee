// key: the key store. Keeps the API key in the data folder, finds the key a command works with
// (--key-file, then VELMORIX_KEY, then the kept file) and makes the bearer text that proves it.
// Never talks to the service; the key's text form and the derivation belong to the core.
#pragma once

#include "cli/base/cli_error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmorix::cli {

// Where a loaded key came from.
struct KeySource {
  enum class Kind { KeyFileOption, Environment, KeyFile };
  Kind kind = Kind::Environment;
  std::filesystem::path path; // the file given with --key-file, or the kept key file; empty for Environment
};

// "the file {}" with the path, "VELMORIX_KEY", or the kept file's path alone.
std::string text(const KeySource& source);

struct LoadedKey {
  core::ApiKey key; // its secret is wiped when this is dropped
  KeySource source;
};

// "Bearer {}.{}": a credential for every call of a session, so held as a secret; shared, never changed.
using BearerText = std::shared_ptr<const core::Secret>;

// The folder "Velmorix" in the user's configuration folder; none when the system names no such folder.
std::optional<std::filesystem::path> data_folder();

// The file "key" in the data folder; none when there is no data folder.
std::optional<std::filesystem::path> key_file_path();

// The text before the first line feed, without a carriage return just before it; the whole text when there
// is no line feed. Key files, password files and piped secrets all follow it.
std::string_view first_line(std::string_view text);

// The error of reading a key or password file at `path` (shown as given): "{}: the first line is longer than
// 64 KiB." for a line past platform::k_longest_line, else `prefix`, the path, ": " and the system's text.
CliError file_read_error(std::string_view prefix, const std::filesystem::path& path, const std::error_code& error);

// The first non-blank line of `text`, trimmed, as an API key; fails with the not-an-API-key sentence.
Result<core::ApiKey> parse_key_text(std::string_view text);

// The key from `key_file` when given, else from VELMORIX_KEY when not blank, else from the kept file;
// none when no source has one. The first source that applies decides, also when it fails.
Result<std::optional<LoadedKey>> load_key(const std::optional<std::filesystem::path>& key_file);

// Replaces the kept key file with the key's text and a line end; gives the key file's path.
Result<std::filesystem::path> save_key(const core::ApiKey& key);

// Removes the kept key file: true when one was removed, false when there was none.
Result<bool> forget_key();

// "Bearer " + the id text + "." + base64url of derive(secret, "api-key-auth", id): 73 characters.
BearerText bearer_header(const core::ApiKey& key);

} // namespace velmorix::cli
