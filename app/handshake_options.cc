/*
 * Fills the handshake options from the command line, the computed machine identifier and this
 * program's version, leaving callbacks unset.
 */
#include "app/handshake_options.h"

#include "app/hwid.h"
#include "qor/version.h"

qor::net::HandshakeOptions handshake_options(const CliArgs& args) {
  qor::net::HandshakeOptions options;
  options.api_base_url = args.api_base;
  options.mojang_bearer = args.mojang_bearer;
  options.hwid = compute_hwid();
  options.instance_id = args.instance_id;
  options.vivivada_version = qor::VERSION;
  return options;
}
