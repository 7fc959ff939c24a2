// Manifest parsing on arbitrary text: whatever parses must serialise, and
// the serialised text must read back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bundle/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qor::bundle::Manifest manifest;
  if (!qor::bundle::parse_manifest_from_json(text, manifest)) return 0;
  const std::string written = qor::bundle::serialize_manifest_to_json(manifest);
  qor::bundle::Manifest again;
  if (!qor::bundle::parse_manifest_from_json(written, again)) std::abort();
  if (qor::bundle::serialize_manifest_to_json(again) != written) std::abort();
  return 0;
}
