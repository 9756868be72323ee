/*
 * Turns one secret into separate keys by running HKDF under a different label and id for each
 * purpose. The key sets are built by calls to derive; link_keys mixes an Argon2id result into the
 * input when there is a password, and vault_name_tag uses an already derived key as the input of
 * one more derivation. The fetched HKDF algorithm is the one piece of state that outlives a call.
 */
#include "core/kdf.hpp"

#include "core/argon2id.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

namespace velmorix::core {

namespace {

constexpr std::string_view k_label_prefix = "velmorix/v1/";

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};

// Fetched once: a fetch per call would cost more than the derivation.
EVP_KDF* hkdf() {
  // A function-local static is initialised once even when threads race here, and the pointer
  // handed out stays owned by it.
  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  invariant(kdf != nullptr, "OpenSSL provides HKDF");
  return kdf.get();
}

} // namespace

Secret derive(std::span<const std::uint8_t> key, std::string_view label, const Id& id) {
  // The info holds a zero byte, so it is built as bytes, never as a C string.
  Bytes info(k_label_prefix.size() + label.size() + 1 + id.size());
  // With the label "auth" and a 16-byte id the info is 12 + 4 + 1 + 16 = 33 bytes. The zero byte
  // marks where the label ends, so label and id cannot run into each other.
  std::uint8_t* at = info.data();
  std::memcpy(at, k_label_prefix.data(), k_label_prefix.size());
  at += k_label_prefix.size();
  std::memcpy(at, label.data(), label.size());
  at += label.size();
  *at++ = 0;
  std::memcpy(at, id.data(), id.size());

  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf()), EVP_KDF_CTX_free);
  invariant(ctx != nullptr, "an HKDF context can be made");
  char digest[] = "SHA512";
  // The length 0 for the digest makes OpenSSL measure the string itself. The const_cast is there
  // for the constructor's signature; the key is an input and is not written to.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Secret out(32);
  invariant(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF-SHA-512 gives 32 bytes");
  return out;
}

Result<LinkKeys> link_keys(const Id& id, const Secret& link_secret, std::optional<std::string_view> password) {
  LinkKeys keys;
  keys.id = id;
  keys.auth = derive(link_secret.bytes(), "auth", id);
  if (!password) {
    keys.content = derive(link_secret.bytes(), "content", id);
    keys.meta = derive(link_secret.bytes(), "meta", id);
    return keys;
  }
  // Argon2id takes an empty password, so the check comes first.
  if (password->empty()) {
    return fail(CoreError::Kind::EmptyPassword); // `keys` wipes `auth`
  }
  // The salt comes from the link secret and id, so the same link gives the same salt again and
  // none has to be stored.
  const Secret salt = derive(link_secret.bytes(), "password-salt", id);
  Secret k(64);
  // The first half is the link secret and the second half the Argon2id output, so the keys below
  // need both. The secret must hold at least 32 bytes.
  std::memcpy(k.data(), link_secret.data(), 32);
  argon2id(*password, salt.bytes().first<16>(), k.bytes().subspan<32, 32>());
  keys.content = derive(k.bytes(), "content+password", id);
  keys.meta = derive(k.bytes(), "meta+password", id);
  keys.password_proof = derive(k.bytes(), "password-proof", id);
  return keys;
}

VaultKeys vault_item_keys(const Id& account_id, const Secret& vault_key) {
  VaultKeys keys;
  keys.item_key = derive(vault_key.bytes(), "vault-item", account_id);
  keys.item_id_key = derive(vault_key.bytes(), "vault-item-id", account_id);
  keys.id = account_id;
  return keys;
}

Id vault_name_tag(const VaultKeys& keys, const Id& item_id) {
  const Secret full = derive(keys.item_id_key.bytes(), "vault-item-name", item_id);
  Id tag;
  // Cutting the result keeps it deterministic: the same item id under the same keys gives the same
  // tag.
  std::memcpy(tag.data(), full.data(), tag.size());
  return tag;
}

} // namespace velmorix::core
