// api_records: the answer records of the transfer and My-files endpoints, read by the strict rules.
#pragma once

#include "core/json_record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmorix::cli {

// The answer of the two calls that create a sent link's transfer.
struct Made {
  // The plain numbers in these records start at zero, so a record made before it is read holds no
  // indeterminate values.
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  std::optional<std::int64_t> expires_at;
};

// One part's storage address.
struct PartAddress {
  std::uint64_t part = 0; // counted from 1
  std::string url;
  std::uint64_t size = 0;
};

// The parameters of a slowed download.
struct Slow {
  std::string pass;
  std::uint64_t piece_bytes = 0;
};

// One file of a listing, as the service sent it: the texts are neither decoded nor opened here,
// and the two optional members must be tested before use.
struct ListedFile {
  std::string id;
  std::uint64_t sealed_size = 0;
  std::int64_t created_at = 0;
  bool ready = false;
  bool blocked = false;
  std::optional<std::int64_t> trashed_at;
  std::optional<std::string> entry;
};

// The sealed text is kept as received; opening it is left to whoever uses the record.
struct ListedFolder {
  std::string id;
  std::string sealed;
};

struct ListedShare {
  std::string id;
  std::string file;
  // Null and an empty list stay apart: null leaves the optional without a value, an empty array
  // gives it an empty vector.
  std::optional<std::vector<std::string>> files;
  std::optional<std::string> note;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  // Having no value is not the same as a limit of 0, so test for a value before comparing it with
  // downloads.
  std::optional<std::uint32_t> download_limit;
  std::uint32_t downloads = 0;
  bool password = false;
};

// The parameter is only a tag that picks the overload by record type. The overload sits in the
// record's own namespace, where argument-dependent lookup can find it through that tag, and is
// inline because a header defines it.
inline auto json_record(core::json::For<Made>) {
  using namespace core::json;
  // This list alone ties JSON names to fields: a field added to the struct but not here is never
  // filled and keeps its initial value.
  return record("Made", member("part_size", &Made::part_size), member("part_count", &Made::part_count),
                member("expires_at", &Made::expires_at));
}
inline auto json_record(core::json::For<PartAddress>) {
  using namespace core::json;
  return record("PartAddress", member("part", &PartAddress::part), member("url", &PartAddress::url),
                member("size", &PartAddress::size));
}
inline auto json_record(core::json::For<Slow>) {
  using namespace core::json;
  // Neither member is optional; a download without these parameters is expressed by SlowValue
  // below, which is empty as a whole.
  return record("Slow", member("pass", &Slow::pass), member("piece_bytes", &Slow::piece_bytes));
}
inline auto json_record(core::json::For<ListedFile>) {
  using namespace core::json;
  // ready and blocked are both bool, so swapping their pointers would compile and silently
  // exchange the two values; the pairs have to be checked by eye.
  return record("ListedFile", member("id", &ListedFile::id), member("sealed_size", &ListedFile::sealed_size),
                member("created_at", &ListedFile::created_at), member("ready", &ListedFile::ready),
                member("blocked", &ListedFile::blocked), member("trashed_at", &ListedFile::trashed_at),
                member("entry", &ListedFile::entry));
}
inline auto json_record(core::json::For<ListedFolder>) {
  using namespace core::json;
  return record("ListedFolder", member("id", &ListedFolder::id), member("sealed", &ListedFolder::sealed));
}
inline auto json_record(core::json::For<ListedShare>) {
  using namespace core::json;
  // The same care is needed for id and file, which are both plain strings.
  return record("ListedShare", member("id", &ListedShare::id), member("file", &ListedShare::file),
                member("files", &ListedShare::files), member("note", &ListedShare::note),
                member("created_at", &ListedShare::created_at), member("expires_at", &ListedShare::expires_at),
                member("download_limit", &ListedShare::download_limit), member("downloads", &ListedShare::downloads),
                member("password", &ListedShare::password));
}

// The members' values inside the records around them: `urls` and `files` must be arrays; `slow`,
// `folders` and `shares` may be null (no value).
using PartAddressList = std::vector<PartAddress>;
using SlowValue = std::optional<Slow>;
using ListedFiles = std::vector<ListedFile>;
using ListedFolders = std::optional<std::vector<ListedFolder>>;
using ListedShares = std::optional<std::vector<ListedShare>>;

} // namespace velmorix::cli
