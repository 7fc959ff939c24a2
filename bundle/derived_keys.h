// The two working keys of a session, derived from the 32-byte session key.
// Stateless; any thread may call derive_keys.
#pragma once

#include <string_view>

#include "crypto/keys.h"

namespace qor::bundle {

// HKDF-SHA-256 info labels (ASCII, no terminator): format, purpose, version.
// Every writer and reader of packages must use exactly these.
constexpr std::string_view INFO_AES = "qormodpkg-aes-v1";
constexpr std::string_view INFO_HMAC = "qormodpkg-hmac-v1";
static_assert(INFO_AES.size() == 16 && INFO_HMAC.size() == 17);

struct DerivedKeys {
  crypto::Aes256Key aes_key;  // every blob of the package
  crypto::HmacKey hmac_key;   // the container MAC
};

// keys.aes_key = HKDF-SHA-256(salt empty, IKM session_key, info INFO_AES, 32)
// and keys.hmac_key likewise with INFO_HMAC. After a failure `keys` may hold
// the AES key alone.
bool derive_keys(crypto::KeyView session_key, DerivedKeys& keys);

}  // namespace qor::bundle
