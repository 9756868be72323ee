/*
 * Pins the exact bytes written for a transfer request, for compact JSON in general and for a `v`
 * member appended to text by hand. The direct writer keeps a fixed member order, while the route
 * through a JSON value comes out sorted by name, so one request has two written forms and each is
 * compared as a whole string.
 */
#include "cli/service/api_bodies.hpp"

#include <gtest/gtest.h>

namespace cli = velmorix::cli;

TEST(CreateTransfer, KeptBodyKeepsDeclaredOrder) {
  const cli::CreateTransfer plain{"I", "A", "O", std::nullopt, 42, std::nullopt};
  EXPECT_EQ(cli::write_create_transfer_direct(plain), R"({"id":"I","auth":"A","owner":"O","sealed_size":42})");
  const cli::CreateTransfer full{"I", "A", "O", "P", 42, 7};
  EXPECT_EQ(cli::write_create_transfer_direct(full),
            R"({"id":"I","auth":"A","owner":"O","password_proof":"P","sealed_size":42,"download_limit":7})");
}

TEST(CreateTransfer, TimedBodyIsSorted) {
  const cli::CreateTransfer request{"I", "A", "O", "P", 42, 5};
  auto temporary = cli::write_create_transfer(request);
  // Members added afterwards are sorted in with the others: `expires_in` lands before `id` and
  // `idle` right after it, though both came last.
  temporary["expires_in"] = 864000;
  temporary["idle"] = true;
  EXPECT_EQ(cli::compact(temporary), R"({"auth":"A","download_limit":5,"expires_in":864000,"id":"I","idle":true,)"
                                     R"("owner":"O","password_proof":"P","sealed_size":42})");
  auto timed = cli::write_create_transfer({"I", "A", "O", std::nullopt, 1, std::nullopt});
  timed["expires_in"] = 3600;
  EXPECT_EQ(cli::compact(timed), R"({"auth":"A","expires_in":3600,"id":"I","owner":"O","sealed_size":1})");
}

TEST(WriteJson, StringEscapes) {
  nlohmann::json value = std::string("q\"b\\t\t\x1f/\u00e9\x7f\b\f\n\r");
  EXPECT_EQ(cli::compact(value), "\"q\\\"b\\\\t\\t\\u001f/\u00e9\x7f\\b\\f\\n\\r\"");
  // A name that begins another sorts first.
  nlohmann::json object = {{"ab", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(cli::compact(object), R"({"B":3,"a":2,"ab":1})");
}

TEST(WriteVMember, CommaOnlyAfterAnotherMember) {
  std::string fresh = "{";
  cli::write_v_member(fresh, 1);
  EXPECT_EQ(fresh, R"({"v":1)");
  std::string after = R"({"x":0)";
  cli::write_v_member(after, 255);
  EXPECT_EQ(after, R"({"x":0,"v":255)");
  EXPECT_EQ(cli::id_text(velmorix::core::Id{}), std::string(22, 'A'));
}
