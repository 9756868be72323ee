/*
 * Writes the creation request in two forms from one template: fill sets the same members on either
 * JSON type, so the sorted and the declared-order bodies can differ only in order.
 */
#include "cli/service/api_bodies.hpp"

namespace velmorix::cli {

namespace {
template <class Json> void fill(Json& body, const CreateTransfer& r) {
  body["id"] = r.id;
  body["auth"] = r.auth;
  body["owner"] = r.owner;
  if (r.password_proof) {
    body["password_proof"] = *r.password_proof;
  }
  body["sealed_size"] = r.sealed_size;
  if (r.download_limit) {
    body["download_limit"] = *r.download_limit;
  }
}
} // namespace

nlohmann::json write_create_transfer(const CreateTransfer& request) {
  nlohmann::json body = nlohmann::json::object();
  fill(body, request);
  return body;
}

std::string write_create_transfer_direct(const CreateTransfer& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  fill(body, request);
  return compact(body);
}

void write_v_member(std::string& object, std::uint8_t v) {
  // A size above 1 means a member already follows the opening brace, so {"a":2 becomes
  // {"a":2,"v":1 while a lone { gets no comma.
  if (object.size() > 1) {
    object += ',';
  }
  object += "\"v\":";
  object += std::to_string(v);
}

std::string id_text(const core::Id& id) { return core::show_id(id); }

} // namespace velmorix::cli
