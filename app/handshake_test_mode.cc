// "--handshake-test": one handshake against the backend, its phases and
// progress written straight to standard output (exit 9 when it fails), the package stored in the
// working directory and opened from there; a modpack's packs are opened and
// merged in memory instead, nothing stored. No socket, no heartbeat.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "app/handshake_options.h"
#include "app/launcher_status.h"
#include "app/modpack_parts.h"
#include "app/modes.h"
#include "bundle/merge.h"
#include "bundle/reader.h"
#include "crypto/keys.h"
#include "platform/log.h"

namespace {

constexpr const char* PACKAGE_FILE = "vivivada_handshake_test.qormodpkg";

bool write_package(const qor::Bytes& bundle) {
  std::ofstream out(PACKAGE_FILE, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(reinterpret_cast<const char*>(bundle.data()), static_cast<std::streamsize>(bundle.size()));
    out.close();
  }
  if (!out) {
    qor::platform::log_line(std::string("no se pudo escribir ") + PACKAGE_FILE);
    return false;
  }
  return true;
}

// The single package, written to the working directory and opened from there.
int check_single_package(const qor::net::HandshakeResult& result) {
  if (!write_package(result.bundle)) return 8;
  if (qor::bundle::Reader reader; !reader.open(PACKAGE_FILE, result.session_key)) {
    qor::platform::log_line("Reader.open falló — session_key incorrecta o bundle tampered");
    return 9;
  }
  return 0;
}

// Every downloaded pack opened and merged with the local archive.
int check_modpack(qor::net::HandshakeResult& result) {
  std::vector<qor::bundle::ModpackPart> parts;
  PackReaders readers;
  if (const qor::net::ModpackPack* bad = open_modpack_parts(result, parts, readers)) {
    qor::platform::log_line("Reader.open_memory falló para " + bad->id + " — session_key incorrecta o paquete tampered");
    return 9;
  }
  qor::bundle::MergeOutcome outcome;
  if (!qor::bundle::merge_modpack(result.modpack_reader.get(), parts, result.session_key, outcome)) {
    qor::platform::log_line("merge_modpack falló en handshake-test");
    return 9;
  }
  return 0;
}

}  // namespace

int run_handshake_test_mode(const CliArgs& args) {
  if (args.mojang_bearer.empty()) {
    qor::platform::log_line("handshake-test: falta --mojang-bearer <TOKEN>");
    return 6;
  }
  qor::net::HandshakeOptions options = handshake_options(args);
  options.phase = [](std::string_view phase) { emit_launcher_line("VIVIVADA_PHASE " + std::string(phase)); };
  options.progress = [](std::uint64_t done, std::uint64_t total) {
    emit_launcher_line("VIVIVADA_PROGRESS bytes=" + std::to_string(done) + " total=" + std::to_string(total));
  };
  qor::net::HandshakeResult result;
  const bool ok = qor::net::do_handshake(options, result);
  int status = 0;
  if (!ok) {
    qor::platform::log_line("handshake FAILED");
    status = 7;
  } else {
    status = result.is_modpack ? check_modpack(result) : check_single_package(result);
  }
  qor::crypto::wipe(result.session_key);
  return status;
}
