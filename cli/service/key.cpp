/*
 * Finds, keeps and removes the API key, and turns it into the bearer text that requests carry.
 * Loading tries the sources in a fixed order, and each source's text goes through parse_key_text,
 * so all of them accept the same form. Saving, loading and forgetting agree on one place because
 * they all take it from key_file_path, which rests on the system's configuration folder. When
 * there is no such folder, loading finds no key and forgetting removes nothing, but saving fails.
 */
#include "cli/service/key.hpp"

#include "cli/base/platform.hpp"
#include "cli/base/replace_file.hpp"
#include "core/kdf.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velmorix::cli {

namespace {

constexpr const char* k_not_a_key =
    "That is not a Velmorix API key. A key begins with vlk_ and is shown once, when it is made on the account page.";
constexpr const char* k_no_place =
    "This system does not say where to keep the key: use --key-file or VELMORIX_KEY instead.";

CliError read_error(const std::filesystem::path& path, const std::error_code& error) {
  return file_read_error("Could not read ", path, error);
}

// The nested result has three outcomes: an error, no key, or a key. This helper gives the first or
// the last; only load_from_kept_file gives "no key".
Result<std::optional<LoadedKey>> loaded(Result<core::ApiKey> key, KeySource::Kind kind,
                                        const std::filesystem::path& path) {
  if (!key) {
    return tl::unexpected(std::move(key.error()));
  }
  return LoadedKey{std::move(*key), KeySource{kind, path}};
}

// `--key-file`: it decides, also when it cannot be read.
Result<std::optional<LoadedKey>> load_from_option(const std::filesystem::path& path) {
  // A missing file is an error here, unlike for the kept file: the user named it, so going on
  // without a key would hide the mistake.
  auto line = platform::read_line(path, platform::Line::first_not_blank, platform::Opening::as_named);
  if (!line) {
    return tl::unexpected(read_error(path, line.error()));
  }
  return loaded(parse_key_text(line->view()), KeySource::Kind::KeyFileOption, path);
}

// Ill-formed bytes fail the parse just as their U+FFFD replacements would.
Result<std::optional<LoadedKey>> load_from_environment(std::string_view value) {
  return loaded(parse_key_text(value), KeySource::Kind::Environment, {});
}

Result<std::optional<LoadedKey>> load_from_kept_file() {
  const auto path = key_file_path();
  if (!path) {
    return std::nullopt;
  }
  // Ours alone: a link or a pipe put in its place is refused, never followed or waited for.
  auto line = platform::read_line(*path, platform::Line::first_not_blank, platform::Opening::own_file);
  // Only a missing file means "no key". Any other failure, such as denied access, is reported
  // below, so a key that exists but cannot be read is not taken for none.
  if (!line && line.error() == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  if (!line) {
    return tl::unexpected(read_error(*path, line.error()));
  }
  return loaded(parse_key_text(line->view()), KeySource::Kind::KeyFile, *path);
}

// The key's text and a line end, built in a buffer of its final size so nothing unwiped is left behind.
core::Secret key_file_content(const core::ApiKey& key) {
  const core::Secret text = core::api_key_text(key);
  // One byte more than the text, for the line feed written at index text.size().
  core::Secret content(text.size() + 1);
  std::memcpy(content.data(), text.data(), text.size());
  content.data()[text.size()] = '\n';
  return content;
}

CliError save_error(const std::filesystem::path& folder, const std::error_code& error) {
  return CliError::message("Could not save the key in " + platform::path_text(folder) + ": " + error.message());
}

} // namespace

CliError file_read_error(std::string_view prefix, const std::filesystem::path& path, const std::error_code& error) {
  // This code stands for a first line over the length limit, so it gets its own sentence instead
  // of the system's text.
  if (error == std::errc::message_size) {
    return CliError::message(platform::path_text(path) + ": the first line is longer than 64 KiB.");
  }
  return CliError::message(std::string(prefix) + platform::path_text(path) + ": " + error.message());
}

// The result is a view into `text` and must not outlive it. "abc\r\ndef" gives "abc", while
// "abc\r" without a line feed keeps its carriage return.
std::string_view first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return text;
  }
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

std::string text(const KeySource& source) {
  switch (source.kind) {
  case KeySource::Kind::KeyFileOption:
    return "the file " + platform::path_text(source.path);
  case KeySource::Kind::Environment:
    return "VELMORIX_KEY";
  // Leaves the switch for the return below, which gives the path without "the file " in front.
  case KeySource::Kind::KeyFile:
    break;
  }
  return platform::path_text(source.path);
}

std::optional<std::filesystem::path> data_folder() {
  auto folder = platform::config_folder();
  if (!folder) {
    return std::nullopt;
  }
  return *folder / "Velmorix";
}

std::optional<std::filesystem::path> key_file_path() {
  auto folder = data_folder();
  if (!folder) {
    return std::nullopt;
  }
  return *folder / "key";
}

Result<core::ApiKey> parse_key_text(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(k_not_a_key);
  }
  // The inner trim drops leading blank lines, so that first_line meets the first line with text;
  // the outer one drops blanks left at that line's end. "\n  vlk_x  \nnote" becomes "vlk_x
  // \nnote", then "vlk_x  ", then "vlk_x".
  const std::string_view line = core::trim_white_space(first_line(core::trim_white_space(text)));
  auto key = core::parse_api_key(line);
  if (!key) {
    return fail(k_not_a_key); // the core's reason would only confuse
  }
  return std::move(*key);
}

// The first source that applies is final: a malformed key in it is returned as an error, and the
// later sources are not tried.
Result<std::optional<LoadedKey>> load_key(const std::optional<std::filesystem::path>& key_file) {
  if (key_file) {
    return load_from_option(*key_file);
  }
  // The value's copy is a Secret, wiped once it is parsed.
  const auto value = platform::environment_secret("VELMORIX_KEY");
  // A variable that is set but blank counts as unset, so the kept file is still used.
  if (value && !core::trim_white_space(value->view()).empty()) {
    return load_from_environment(value->view());
  }
  return load_from_kept_file();
}

Result<std::filesystem::path> save_key(const core::ApiKey& key) {
  const auto path = key_file_path();
  if (!path) {
    return fail(k_no_place);
  }
  const std::filesystem::path folder = path->parent_path();
  // The folder must stand before the file is written into it, as on the first save.
  auto made = platform::make_private_folder(folder);
  if (!made) {
    return tl::unexpected(save_error(folder, made.error()));
  }
  const core::Secret content = key_file_content(key);
  auto replaced = replace_file(*path, "key", content.bytes());
  if (!replaced) {
    return tl::unexpected(save_error(folder, replaced.error().error));
  }
  return *path;
}

// Having no folder to look in counts as having no key file: the answer is false, not an error.
Result<bool> forget_key() {
  const auto path = key_file_path();
  if (!path) {
    return false;
  }
  auto removed = platform::remove_file(*path);
  if (!removed) {
    return fail("Could not remove " + platform::path_text(*path) + ": " + removed.error().message());
  }
  return *removed;
}

BearerText bearer_header(const core::ApiKey& key) {
  const std::string id_text = core::show_id(key.id);
  std::string value_text;
  {
    // The header carries a value derived from the secret and bound to the key's id, never the
    // secret itself.
    const core::Secret value = core::derive(key.secret.bytes(), "api-key-auth", key.id);
    value_text = core::base64url(value.bytes());
  } // the derived value is wiped here, as soon as it is encoded
  constexpr std::string_view prefix = "Bearer ";
  // Room for exactly 7 + 22 + 1 + 43 = 73 characters. The copies below check no bounds, so a
  // change to the text's form must change this sum too.
  auto bearer = std::make_shared<core::Secret>(prefix.size() + id_text.size() + 1 + value_text.size());
  char* out = reinterpret_cast<char*>(bearer->data());
  out = std::copy(prefix.begin(), prefix.end(), out);
  out = std::copy(id_text.begin(), id_text.end(), out);
  *out++ = '.';
  std::copy(value_text.begin(), value_text.end(), out);
  // A std::string does not wipe itself, so the encoded value is cleared by hand once the bearer
  // text holds it.
  core::wipe(value_text);
  return bearer;
}

} // namespace velmorix::cli
