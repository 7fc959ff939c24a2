// Test helpers: packages built with the package writer from plain file
// lists, and the re-signing that lets a test alter a package and still pass
// the MAC. Test code only; one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "platform/bytes.h"

namespace qor::bundle::test {

using crypto::SessionKey;

struct TestFile {
  std::string path;
  std::string content;
};

struct TestMod {
  std::string id;
  std::vector<TestFile> files;
  std::string version = "1.0";
  std::string pack_sha256;
};

// A fixed key whose bytes depend on `seed`.
SessionKey session_key(std::uint8_t seed = 1);

// A complete package of `mods` in order, or empty bytes when writing fails.
Bytes write_package(const SessionKey& key, const std::vector<TestMod>& mods);

// A package whose blob area and index plaintext are given verbatim (the
// index sealed under a fixed nonce), or empty bytes when sealing fails.
Bytes write_raw_package(const SessionKey& key, ByteView area, std::string_view index_json);

// Recomputes the container MAC of `package` under `key` after an edit.
bool resign(const SessionKey& key, Bytes& package);

}  // namespace qor::bundle::test
