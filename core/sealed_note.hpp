// sealed_note: a note sealed to the account's inbox with an ephemeral X25519 key.
#pragma once

#include "core/sealed_account.hpp"

namespace velmorix::core {

// ephemeral public key || sealed blob. Fails with TooLarge over 16384 bytes of note, BadPublicKey when
// the inbox key is of small order.
Result<Bytes> seal_inbox_note(const Id& id, const PublicKey& inbox_key, const Secret& ephemeral_secret,
                              const Nonce& nonce, std::span<const std::uint8_t> note);

} // namespace velmorix::core
