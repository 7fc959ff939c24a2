// The list of known cheat and tool signatures the monitor's probes match
// against: a built-in fallback list until the backend delivers a usable one.
// Owned by the monitor thread; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "security/detection_type.h"

namespace qor::security {

struct Signature {
  std::uint64_t id = 0;  // reported back as "signature_id"; 0 for a list without ids
  DetectionType type = DetectionType::process_name;  // process_name to jvm_module_name only
  std::string pattern;  // lower case (A to Z lowered, other bytes as they are), never empty
  std::string cheat_name = "unknown";
  std::uint8_t severity = 5;  // the monitor reacts from 5 up

  friend bool operator==(const Signature&, const Signature&) = default;
};

// Ids of the built-in list have the top bit set so they never collide with
// the backend's ids.
inline constexpr std::uint64_t BUILTIN_ID_BASE = std::uint64_t{1} << 63;

class SignatureDb {
 public:
  SignatureDb() = default;
  // Lowers every pattern and drops the entries with an empty one.
  explicit SignatureDb(std::vector<Signature> signatures);

  // Replaces the whole list by the signature list document `text`, an object
  // whose "signatures" array holds one object per signature. Elements with an
  // empty pattern or a kind other than process_name to jvm_module_name are
  // skipped. Returns false, leaving the list exactly as it was, when the text
  // is not such a document, when any present key has a JSON type that cannot
  // be converted, or when no element is left (logging nothing), and when it
  // nests deeper than platform::MAX_JSON_DEPTH (one log line).
  bool load_from_json(ByteView text);

  // In the order delivered; duplicates stay.
  const std::vector<Signature>& signatures() const { return signatures_; }

 private:
  std::vector<Signature> signatures_;
};

// The fallback list the monitor starts with (rows in builtin_signatures.cc).
SignatureDb builtin_signature_db();

}  // namespace qor::security
