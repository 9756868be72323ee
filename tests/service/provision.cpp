// velmorix_provision: makes one API key of a test account from fixed inputs and prints what the test
// service loads (--account FILE) and what tests need to check the client's work, as one JSON object.
//
//   velmorix_provision [--account N] [--key N] [--no-vault] [--expires-at UNIX_SECONDS]
//
// Account N and key N choose among fixed byte values, so every run prints the same. Keys of one account
// share its id, vault key and inbox; each key has its own wrapped vault key and sealed inbox key.
#include "core/kdf.hpp"
#include "core/sealed_account.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace velmorix;
using core::Bytes;

// Fixed bytes named by a text: the first `size` bytes of its SHA-256.
Bytes fixed_bytes(const std::string& name, std::size_t size) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), digest);
  return Bytes(digest, digest + size);
}

core::Id fixed_id(const std::string& name) {
  core::Id id{};
  const Bytes bytes = fixed_bytes(name, id.size());
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

core::Nonce fixed_nonce(const std::string& name) {
  core::Nonce nonce{};
  const Bytes bytes = fixed_bytes(name, nonce.size());
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

// The X25519 public key of a private key; empty when OpenSSL refuses it.
Bytes x25519_public(const Bytes& private_key) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()), EVP_PKEY_free);
  Bytes public_key(32);
  std::size_t size = public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &size) != 1 || size != 32) {
    return {};
  }
  return public_key;
}

struct Options {
  int account = 1;
  int key = 1;
  bool vault = true;
  std::optional<long long> expires_at;
};

std::optional<int> small_number(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::atoi(std::string(text).c_str());
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--no-vault") {
      options.vault = false;
    } else if ((arg == "--account" || arg == "--key") && has_value) {
      const auto number = small_number(argv[++i]);
      if (!number) {
        return std::nullopt;
      }
      (arg == "--account" ? options.account : options.key) = *number;
    } else if (arg == "--expires-at" && has_value) {
      char* end = nullptr;
      options.expires_at = std::strtoll(argv[++i], &end, 10);
      if (*end != '\0') {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return options;
}

nlohmann::json provision(const Options& options) {
  const std::string account_name = "velmorix test account " + std::to_string(options.account);
  const std::string key_name = account_name + " key " + std::to_string(options.key);

  core::ApiKey key{fixed_id(key_name + " id"), core::Secret(fixed_bytes(key_name + " secret", 32))};
  const core::Id account_id = fixed_id(account_name + " id");
  const Bytes vault_key = fixed_bytes(account_name + " vault key", 32);
  const Bytes inbox_private = fixed_bytes(account_name + " inbox", 32);
  const Bytes inbox_public = x25519_public(inbox_private);
  core::invariant(inbox_public.size() == 32, "X25519 takes any 32 bytes as a private key");

  const core::Secret api_key_text = core::api_key_text(key);
  const core::Secret proof = core::derive(key.secret.bytes(), "api-key-auth", key.id);
  const core::Secret wrap = core::wrap_key(key);
  const std::uint8_t kind[] = {core::k_vault_kind_api_key};
  const Bytes vault_ad = core::associated_data("velmorix/v1/vault-key", {kind, account_id});
  const Bytes inbox_ad = core::associated_data("velmorix/v1/api-key-inbox", {account_id, key.id});

  nlohmann::json out;
  out["api_key"] = std::string(api_key_text.view());
  out["key_id"] = core::show_id(key.id);
  out["proof"] = core::base64url(proof.bytes());
  out["bearer"] = "Bearer " + core::show_id(key.id) + "." + core::base64url(proof.bytes());
  out["account"] = core::show_id(account_id);
  out["vault"] = core::show_id(fixed_id(account_name + " vault"));
  out["vault_key"] = core::base64url(vault_key);
  if (options.vault) {
    out["wrapped_vault"] =
        core::base64url(core::seal(wrap.bytes(), fixed_nonce(key_name + " vault nonce"), vault_ad, vault_key));
  }
  out["sealed_inbox"] =
      core::base64url(core::seal(wrap.bytes(), fixed_nonce(key_name + " inbox nonce"), inbox_ad, inbox_public));
  out["inbox_private"] = core::base64url(inbox_private);
  out["inbox_public"] = core::base64url(inbox_public);
  out["key"] = {{"name", "test key " + std::to_string(options.key)},
                {"access", options.vault ? nlohmann::json::array({"send", "receive", "files"})
                                         : nlohmann::json::array({"send", "receive"})},
                {"expires_at", options.expires_at ? nlohmann::json(*options.expires_at) : nlohmann::json()}};
  out["plan"] = "Test plan";
  out["requests_per_hour"] = 1000;
  return out;
}

} // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: velmorix_provision [--account N] [--key N] [--no-vault] [--expires-at UNIX_SECONDS]\n";
    return 2;
  }
  std::cout << provision(*options).dump(2) << "\n";
  return 0;
}
