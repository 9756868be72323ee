// The file list: its strict reading, validation, writing and sealing, and the paths its names are written to.
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_cli.hpp"

#include "core/kdf.hpp"
#include "core/manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace cli = velmorix::cli;
namespace core = velmorix::core;
using velmorix::fuzz::check;

namespace {

// Takes the input through one chain: parse, validate, write, parse again, then the output paths
// and the sealing of the parsed list. Text that does not parse ends there, after its error has
// been checked. Each step relies on the one before, because a failed check aborts before a missing
// result is used. The link keys are derived on first use from fixed bytes and kept for the life of
// the process, so an input meets the same keys on each run.
const core::LinkKeys& keys() {
  static const core::LinkKeys made = [] {
    core::Id id{};
    id.fill(0x5A);
    core::Secret secret(32);
    std::memset(secret.data(), 0xA5, secret.size());
    auto derived = core::link_keys(id, secret, std::nullopt);
    check(derived.has_value(), "keys without a password derive");
    return std::move(*derived);
  }();
  return made;
}

// Every name of a valid list can be written: it has a path inside the folder, one component per segment.
void check_paths(const core::Manifest& list) {
  const std::filesystem::path folder = "/srv/out";
  for (const auto& file : list.files) {
    const auto path = cli::safe_output_path(folder, file.name, cli::Replace::yes);
    check(path.has_value(), "every name of a valid file list has an output path");
    // Segments are one more than the slashes: "a/b/c" has two slashes and must give three
    // components below the folder.
    const auto segments = static_cast<std::size_t>(std::count(file.name.begin(), file.name.end(), '/')) + 1;
    check(velmorix::fuzz::pieces_under(folder, *path).size() == segments,
          "an output path holds one component per segment of its name");
  }
}

void check_sealed(const core::Manifest& list) {
  const core::Nonce nonce{};
  const auto sealed = core::seal_manifest(keys(), list, nonce);
  if (!sealed) {
    // A list that parses may still be too long to seal. That is the one failure accepted, and any
    // other error aborts.
    check(sealed.error() == core::CoreError::bad_manifest("the file list is too long"),
          "a valid file list seals unless it is too long");
    return;
  }
  const auto opened = core::open_manifest(keys(), *sealed);
  check(opened && *opened == list, "a sealed file list opens to itself");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmorix::fuzz::text_of(data, size);
  const auto list = core::parse_manifest(text);
  if (!list) {
    const auto kind = list.error().kind;
    // A bad list must also carry a reason; a too large one needs none.
    check((kind == core::CoreError::Kind::BadManifest && list.error().reason) ||
              kind == core::CoreError::Kind::TooLarge,
          "a file list fails as a bad or too large list");
    check(!core::text(list.error()).empty(), "every failure has a text");
    return 0;
  }
  check(core::validate_manifest(*list).has_value(), "a parsed file list is valid");
  const std::string written = core::encode_manifest(*list);
  const auto again = core::parse_manifest(written);
  check(again && *again == *list, "a file list written again parses back equal");
  // The second writing is compared with the first and not with the input, whose JSON may be laid
  // out differently and still mean the same list.
  check(core::encode_manifest(*again) == written, "a file list has one written form");
  check_paths(*list);
  check_sealed(*list);
  return 0;
}
