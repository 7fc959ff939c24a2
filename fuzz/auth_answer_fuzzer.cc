// The sign-in's 200 answer from any bytes, read once accepting modpack offers
// and once not: both readings agree on whether the answer is usable and on
// the session, and an offer is kept only when accepted and only as an object.
#include <cstdint>
#include <cstdlib>

#include "net/auth_answer.h"

namespace {

struct Reading {
  bool ok = false;
  qor::net::HandshakeResult result;
  qor::net::AuthAnswer answer;
};

void read_answer(const qor::Bytes& body, bool accepts_modpack, Reading& reading) {
  qor::net::HandshakeOptions options;
  options.accepts_modpack_v2 = accepts_modpack;
  reading.ok = qor::net::parse_auth_answer(options, body, reading.result, reading.answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qor::Bytes body(data, data + size);
  Reading with_offer;
  Reading without_offer;
  read_answer(body, true, with_offer);
  read_answer(body, false, without_offer);
  if (with_offer.ok != without_offer.ok) std::abort();
  if (!with_offer.ok) return 0;
  if (with_offer.result.session_id != without_offer.result.session_id) std::abort();
  if (with_offer.result.session_key.bytes != without_offer.result.session_key.bytes) std::abort();
  if (without_offer.answer.modpack) std::abort();
  if (with_offer.answer.modpack && !with_offer.answer.modpack->starts_with('{')) std::abort();
  return 0;
}
