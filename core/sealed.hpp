// sealed: AES-256-GCM blobs (nonce, ciphertext, tag) and the padded plaintext frame.
// The nonce always comes from the caller; the core draws no random bytes.
#pragma once

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace velmorix::core {

constexpr std::size_t k_sealed_overhead = 28; // 12-byte nonce + 16-byte tag

// Associated data: the label, one zero byte, then the fields in order.
Bytes associated_data(std::string_view label, std::initializer_list<std::span<const std::uint8_t>> fields);

// nonce || ciphertext || tag. No error result.
Bytes seal(std::span<const std::uint8_t> key, const Nonce& nonce, std::span<const std::uint8_t> associated_data,
           std::span<const std::uint8_t> plaintext);

// Fails with Decrypt on a blob under 28 bytes or a tag that does not verify; no plaintext is released then.
Result<Secret> open_sealed(std::span<const std::uint8_t> key, std::span<const std::uint8_t> associated_data,
                           std::span<const std::uint8_t> blob);

// u32 big-endian length, the data, zero bytes up to a multiple of 256.
Secret pad_plaintext(std::span<const std::uint8_t> data);
// The data, or nothing when the frame is shorter than 4 bytes or declares more than follows.
std::optional<std::span<const std::uint8_t>> unpad_plaintext(std::span<const std::uint8_t> padded);

} // namespace velmorix::core
