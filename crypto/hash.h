// SHA-256 and HMAC-SHA-256, each in one shot or over input given in pieces,
// over the library the build chose (QOR_CRYPTO). The free functions are
// stateless and any thread may call them; a Sha256Stream or HmacStream
// belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crypto/keys.h"

namespace qor::crypto {

// Writes the SHA-256 digest of `input` to `out`.
bool sha256(ByteView input, MutableDigestView out);

// The SHA-256 digest of everything given to update(), in order.
class Sha256Stream {
 public:
  // Starts an empty digest. A library failure is logged here and makes every
  // later call return false.
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Adds `input` to the digest.
  bool update(ByteView input);

  // Writes the digest to `out`. The stream is then spent: update() and
  // finish() return false without a line, as they do after any failure
  // (which was logged when it happened). After a failure `out` is untouched.
  bool finish(MutableDigestView out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // null once spent
};

// Writes HMAC-SHA-256 of `input` under all 32 bytes of `key` to `out`.
bool hmac_sha256(const HmacKey& key, ByteView input, MutableDigestView out);

// True only if the MAC can be computed and equals `expected`; the comparison
// takes the same time wherever the first difference lies.
bool hmac_verify(const HmacKey& key, ByteView input, DigestView expected);

// HMAC-SHA-256 under all 32 bytes of a key, of everything given to update(),
// in order: the MAC of a file read piece by piece.
class HmacStream {
 public:
  // Keys the MAC. A library failure is logged here and makes every later
  // call return false.
  explicit HmacStream(const HmacKey& key);
  ~HmacStream();
  HmacStream(const HmacStream&) = delete;
  HmacStream& operator=(const HmacStream&) = delete;

  // Adds `input` to the MAC.
  bool update(ByteView input);

  // Writes the MAC to `out`; the stream is then spent, as after any failure
  // (logged when it happened): update() and finish() return false without a
  // line. After a failure `out` is untouched.
  bool finish(MutableDigestView out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // null once spent
};

// True when `a` equals `b`; the comparison takes the same time wherever the
// first difference lies.
bool digests_equal(DigestView a, DigestView b);

// Lowercase hexadecimal text of `bytes`.
std::string to_hex(ByteView bytes);

// Decodes 2 * out.size() hexadecimal digits, either case, into `out`. False,
// leaving `out` untouched, for any other length or any other character.
bool from_hex(std::string_view hex, MutableByteView out);

}  // namespace qor::crypto
