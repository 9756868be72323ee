// api_bodies: request bodies the service client writes, and the one JSON writing convention.
#pragma once

#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmorix::cli {

// The transfer's creation request; members in declared order.
struct CreateTransfer {
  std::string id;
  std::string auth;
  std::string owner;
  std::optional<std::string> password_proof;
  std::uint64_t sealed_size = 0;
  std::optional<std::uint32_t> download_limit;
};

// As an object value (members sorted when written); the caller may add members first.
nlohmann::json write_create_transfer(const CreateTransfer& request);
// Written directly: declared member order, members without a value left out.
std::string write_create_transfer_direct(const CreateTransfer& request);

// Appends the member "v" to a compact object being written member by member.
void write_v_member(std::string& object, std::uint8_t v);

// The 22-character id text for request bodies.
std::string id_text(const core::Id& id);

// An optional value as JSON: null when it has none, as sent.json and the --json outputs write it.
template <class Json = nlohmann::json, class T> Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Compact JSON with the program's string escapes: nlohmann's strict writer, which the callers
// only reach with UTF-8 texts.
template <class Json> std::string compact(const Json& value) { return value.dump(); }

} // namespace velmorix::cli
