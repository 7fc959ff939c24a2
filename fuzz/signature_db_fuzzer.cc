// Loading a signature list document from any bytes, into a list that already
// holds an entry: a rejected document leaves that list exactly as it was, and
// a loaded one holds only entries the probes can match (a non-empty pattern
// without upper-case ASCII, one of the kinds a signature may carry).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "security/signature_db.h"

namespace {

using qor::security::DetectionType;
using qor::security::Signature;

bool matchable(const Signature& signature) {
  if (signature.pattern.empty()) return false;
  if (signature.pattern.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos) return false;
  return signature.type == DetectionType::process_name || signature.type == DetectionType::process_path ||
         signature.type == DetectionType::window_class || signature.type == DetectionType::window_title ||
         signature.type == DetectionType::jvm_module_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Signature> before(1);
  before[0].pattern = "before";
  qor::security::SignatureDb db(before);
  if (!db.load_from_json(qor::ByteView(data, size))) {
    if (db.signatures() != before) std::abort();
    return 0;
  }
  if (db.signatures().empty()) std::abort();
  for (const Signature& signature : db.signatures()) {
    if (!matchable(signature)) std::abort();
  }
  return 0;
}
