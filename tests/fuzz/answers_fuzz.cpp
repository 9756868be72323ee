// The records the service's answers are read into, and the refusal bodies. Every record type reads the
// same input; what one accepts must read back the same when written again in either form.
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/fuzz_cli.hpp"
#include "tests/fuzz/fuzz_json.hpp"

#include "core/json_read.hpp"
#include "core/json_record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli = velmorix::cli;
namespace json = velmorix::core::json;
using velmorix::fuzz::check;
using velmorix::fuzz::Form;
using velmorix::fuzz::write;

namespace {

// The listing answer of My files, put together from the member types the client reads it with.
struct Listing {
  cli::ListedFiles files;
  cli::ListedFolders folders;
  cli::ListedShares shares;
  cli::SlowValue slow;
};
inline auto json_record(json::For<Listing>) {
  using namespace json;
  return record("Listing", member("files", &Listing::files), member("folders", &Listing::folders),
                member("shares", &Listing::shares), member("slow", &Listing::slow));
}

template <class T> void check_record(std::string_view text) {
  const auto read = json::read<T>(text);
  if (!read) {
    velmorix::fuzz::check_position(text, read.error());
    return;
  }
  const std::string canonical = write(*read, Form::object).dump();
  for (const Form form : {Form::object, Form::array}) {
    const auto again = json::read<T>(write(*read, form).dump());
    check(again.has_value(), "a record written again in either form reads back");
    check(write(*again, Form::object).dump() == canonical, "a record written again reads back the same");
  }
}

// What a refusal body says, worked out from the value it holds: an `error` text and an optional wait,
// as an object or as the array of the two.
struct Said {
  std::string code;
  std::optional<std::uint64_t> retry_after;
};
std::optional<Said> said(const json::Value& body) {
  using Kind = json::Value::Kind;
  const json::Value* code = nullptr;
  const json::Value* wait = nullptr;
  if (body.kind == Kind::object) {
    code = body.find("error");
    wait = body.find("retry_after");
  } else if (body.kind == Kind::array && body.elements.size() == 2) {
    code = &body.elements[0];
    wait = &body.elements[1];
  }
  if (!code || code->kind != Kind::string) {
    return std::nullopt;
  }
  if (!wait || wait->kind == Kind::null) {
    return Said{code->string, std::nullopt};
  }
  if (wait->kind != Kind::unsigned_integer) {
    return std::nullopt;
  }
  return Said{code->string, wait->unsigned_integer};
}

void check_refusal(std::span<const std::uint8_t> body) {
  constexpr std::uint16_t status = 429;
  const cli::CliError error = cli::read_refusal(status, body);
  const auto* refused = error.refusal();
  check(refused && refused->status == status, "a refusal keeps its status");
  check(!cli::text(error).empty(), "every refusal has a sentence");
  const auto value = json::read<json::Value>(body);
  if (!value) {
    return; // members it does not know are read for their syntax only, so the refusal may still read
  }
  const auto expected = said(*value);
  if (!expected) {
    check(refused->code == "http-429" && !refused->retry_after, "a body that says nothing gives the status");
    return;
  }
  check(refused->code == expected->code && refused->retry_after == expected->retry_after,
        "a refusal gives the body's code and wait");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmorix::fuzz::text_of(data, size);
  check_record<cli::Made>(text);
  check_record<cli::PartAddressList>(text);
  check_record<cli::SlowValue>(text);
  check_record<Listing>(text);
  check_record<cli::OpenReply>(text);
  check_record<cli::UnlockReply>(text);
  check_record<cli::UrlReply>(text);
  check_refusal(std::span(data, size));
  return 0;
}
