#include "cli/front/sent_links.hpp"
#include "cli/base/console.hpp"
#include "cli/service/api_bodies.hpp"

#include "cli/base/platform.hpp"
#include "cli/base/replace_file.hpp"
#include "cli/service/key.hpp"

#include "core/json_read.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>

namespace velmorix::cli {

// Ties the JSON keys to the fields for reading. They must stay the same as the keys
// sent_links_text writes, since each side spells them out on its own.
inline auto json_record(core::json::For<Record>) {
  using namespace core::json;
  return record("Record", member("id", &Record::id), member("owner", &Record::owner),
                member("created", &Record::created), member("expires_at", &Record::expires_at),
                member("kept", &Record::kept), member("idle", &Record::idle), member("names", &Record::names),
                member("count", &Record::count), member("bytes", &Record::bytes));
}

namespace {

constexpr const char* k_no_folder = "This system does not say where to keep what was sent.";

// What is on disk: nothing, a readable list, or a file that holds no list.
struct OnDisk {
  std::vector<Record> records;
  // Set only when bytes were read but did not parse; a failed read, such as a missing file, leaves
  // it false.
  bool unreadable = false;
};

OnDisk read_on_disk(const std::filesystem::path& file) {
  // Only ever a regular file of ours: a link or a pipe in its place reads as no list, never followed or waited for.
  const auto bytes = platform::read_file(file, platform::Opening::own_file);
  if (!bytes) {
    return {};
  }
  auto records = core::json::read<std::vector<Record>>(bytes->view());
  if (!records) {
    return {{}, true};
  }
  return {std::move(*records), false};
}

// Moves an unreadable sent.json aside so its owner tokens survive the rewrite.
void keep_aside(const std::filesystem::path& file) {
  // Six random bytes become eight base64url characters, so files kept aside at different times get
  // different names.
  std::array<std::uint8_t, 6> random{};
  platform::random_bytes(random);
  const auto aside = file.parent_path() / ("sent.unreadable." + core::base64url(random) + ".json");
  if (const auto moved = platform::move_no_replace(file, aside); !moved) {
    print(Stream::err,
          platform::path_text(file) +
              " does not read as a list of sent links and could not be kept aside: " + moved.error().message() + "\n");
    return;
  }
  print(Stream::err, platform::path_text(file) + " does not read as a list of sent links, so it is kept as " +
                         platform::path_text(aside) + " and a new list is started.\n");
}

} // namespace

std::string sent_links_text(const std::vector<Record>& records) {
  // The ordered kind keeps the keys in the order they are set below, where the default one would
  // sort them. An empty list gives "[]".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = r.id;
    o["owner"] = r.owner;
    o["created"] = r.created;
    o["expires_at"] = value_or_null<nlohmann::ordered_json>(r.expires_at);
    o["kept"] = r.kept;
    o["idle"] = r.idle;
    o["names"] = r.names;
    o["count"] = r.count;
    o["bytes"] = r.bytes;
    list.push_back(std::move(o));
  }
  return list.dump(2);
}

std::vector<Record> read_sent_links() {
  const auto folder = data_folder();
  if (!folder) {
    return {};
  }
  // The unreadable mark is dropped here: a plain read neither warns nor moves the file, and leaves
  // that to the next update.
  return read_on_disk(*folder / "sent.json").records;
}

Result<void> write_sent_links(const std::vector<Record>& records) {
  const auto folder = data_folder();
  if (!folder) {
    return fail(k_no_folder);
  }
  if (auto made = platform::make_private_folder(*folder); !made) {
    return fail(platform::path_text(*folder) + ": " + made.error().message());
  }
  const std::string text = sent_links_text(records);
  const auto file = *folder / "sent.json";
  // A new list that cannot take the old one's place may hold the only copy of a link's owner token: it stays.
  const auto written = replace_file(
      file, "sent", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), IfNotReplaced::keep);
  if (!written) {
    if (const auto& kept = written.error().kept) {
      print(Stream::err, "The new list of sent links is kept in " + platform::path_text(*kept) +
                             ", since it could not take the place of " + platform::path_text(file) +
                             "; rename it to sent.json to keep the links it holds.\n");
    }
    return fail(platform::path_text(file) + ": " + written.error().error.message());
  }
  return {};
}

Result<void> update_sent_links(const std::function<Result<void>(std::vector<Record>&)>& change) {
  const auto folder = data_folder();
  // Declared outside the block below so that it lives until the function returns, after the write;
  // inside the block it would be gone before the change runs.
  std::optional<platform::File> lock; // held for one read-modify-write
  OnDisk on_disk;
  if (folder) {
    // Without a folder the change still runs, so its own failure comes first; the write then says why.
    if (platform::make_private_folder(*folder)) {
      if (auto locked = platform::lock_file(*folder / "sent.lock")) {
        lock.emplace(std::move(*locked));
      }
    }
    on_disk = read_on_disk(*folder / "sent.json");
  }
  // An error from the change returns here, before the file has been moved or rewritten. For an
  // unreadable file the change sees an empty list.
  TRY(change(on_disk.records));
  // The mark can only come from the read above, so the folder is known to be there when it is
  // dereferenced.
  if (on_disk.unreadable) {
    keep_aside(*folder / "sent.json");
  }
  // Looks the folder up again, and this is where a missing one turns into the k_no_folder error.
  return write_sent_links(on_disk.records);
}

} // namespace velmorix::cli
