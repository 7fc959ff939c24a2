// Fixed-size key and view types of the cryptographic layer.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace qor::crypto {

constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t DIGEST_SIZE = 32;

using KeyView = std::span<const std::uint8_t, KEY_SIZE>;
using NonceView = std::span<const std::uint8_t, NONCE_SIZE>;
using TagView = std::span<const std::uint8_t, TAG_SIZE>;
using MutableTagView = std::span<std::uint8_t, TAG_SIZE>;
using DigestView = std::span<const std::uint8_t, DIGEST_SIZE>;
using MutableDigestView = std::span<std::uint8_t, DIGEST_SIZE>;
using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

// Overwrites `bytes` with zeros in a way the compiler may not drop.
void wipe(MutableByteView bytes);

// 32 bytes of AES-256 key material; wiped when destroyed.
struct Aes256Key {
  std::array<std::uint8_t, KEY_SIZE> bytes{};
  ~Aes256Key() { wipe(bytes); }
};

// The key of one backend session, which every package key of the session is
// derived from; wiped when destroyed. It converts to KeyView for the functions
// that take key material, so no copy of it is needed.
struct SessionKey {
  std::array<std::uint8_t, KEY_SIZE> bytes{};
  ~SessionKey() { wipe(bytes); }
  operator KeyView() const { return bytes; }
};

// 32 bytes of HMAC-SHA-256 key material, always used whole; wiped when destroyed.
struct HmacKey {
  std::array<std::uint8_t, KEY_SIZE> bytes{};
  ~HmacKey() { wipe(bytes); }
};

}  // namespace qor::crypto
