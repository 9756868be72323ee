// sent.json as the program reads it: the input is the file's content, read from a data folder of its own.
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_cli.hpp"

#include "core/json_read.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace cli = velmorix::cli;
namespace json = velmorix::core::json;
using velmorix::fuzz::check;

namespace {

std::filesystem::path g_file;

void put(std::string_view content) {
  std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  check(out.good(), "the fuzz data folder takes sent.json");
}

// Read as any value, a list that gave records is an array of as many elements, each with the record's id.
void check_against_value(std::string_view text, const std::vector<cli::Record>& records) {
  const auto value = json::read<json::Value>(text);
  if (!value || records.empty()) {
    return; // members it does not know are read for their syntax only, so records may read where a value does not
  }
  check(value->kind == json::Value::Kind::array && value->elements.size() == records.size(),
        "the records are the list's elements");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& element = value->elements[i];
    const json::Value* id = element.kind == json::Value::Kind::object
                                ? element.find("id")
                                : (element.elements.empty() ? nullptr : &element.elements[0]);
    check(id && id->kind == json::Value::Kind::string && id->string == records[i].id,
          "each record keeps its element's id");
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where the system has such a folder: each input rewrites sent.json twice.
  std::error_code no_memory_folder;
  const auto base = std::filesystem::is_directory("/dev/shm", no_memory_folder)
                        ? std::filesystem::path("/dev/shm")
                        : std::filesystem::temp_directory_path();
  std::string folder = (base / "velmorix-fuzz-XXXXXX").string();
  check(::mkdtemp(folder.data()) != nullptr, "a fuzz data folder is made");
  // The client finds its data folder from APPDATA first.
  check(::setenv("APPDATA", folder.c_str(), 1) == 0, "APPDATA is set");
  std::filesystem::create_directory(std::filesystem::path(folder) / "Velmorix");
  g_file = std::filesystem::path(folder) / "Velmorix" / "sent.json";
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_file.parent_path().parent_path(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmorix::fuzz::text_of(data, size);
  put(text);
  const std::vector<cli::Record> records = cli::read_sent_links();
  check_against_value(text, records);
  // What the program writes for the records reads back as the same records, and is written the same again.
  const std::string written = cli::sent_links_text(records);
  put(written);
  const std::vector<cli::Record> again = cli::read_sent_links();
  check(again == records, "sent.json written again reads back the same records");
  check(cli::sent_links_text(again) == written, "sent.json has one written form");
  return 0;
}
