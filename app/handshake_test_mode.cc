// "--handshake-test": one handshake against the backend, its phases and
// progress written straight to standard output (exit 9 when it fails), the
// package copied to the working directory and opened from there; a
// modpack's packs are opened and merged in memory instead, and the packs it
// downloaded leave the cache again. No socket, no heartbeat.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/handshake_options.h"
#include "app/launcher_status.h"
#include "app/modpack_parts.h"
#include "app/modes.h"
#include "bundle/merge.h"
#include "bundle/package_cache.h"
#include "bundle/reader.h"
#include "platform/log.h"

namespace {

constexpr const char* PACKAGE_FILE = "vivivada_handshake_test.qormodpkg";

// The package file in the working directory: a copy of the cached file, or
// the bytes held in memory.
bool write_package(const qor::net::HandshakeResult& result) {
  bool written = false;
  if (result.bundle.empty()) {
    std::error_code ec;
    written = std::filesystem::copy_file(result.cache_path, PACKAGE_FILE,
                                         std::filesystem::copy_options::overwrite_existing, ec);
  } else if (std::ofstream out(PACKAGE_FILE, std::ios::binary | std::ios::trunc); out) {
    out.write(reinterpret_cast<const char*>(result.bundle.data()), static_cast<std::streamsize>(result.bundle.size()));
    out.close();
    written = !out.fail();
  }
  if (!written) qor::platform::log_line(std::string("no se pudo escribir ") + PACKAGE_FILE);
  return written;
}

// The single package, written to the working directory and opened from there.
int check_single_package(const qor::net::HandshakeResult& result) {
  if (!write_package(result)) return 8;
  if (qor::bundle::Reader reader; !reader.open(PACKAGE_FILE, result.session_key)) {
    qor::platform::log_line("Reader.open falló — session_key incorrecta o bundle tampered");
    return 9;
  }
  return 0;
}

// Every downloaded pack opened and merged with the local archive in memory;
// the pack files go once opened.
int check_modpack(qor::bundle::PackageCache& cache, qor::net::HandshakeResult& result) {
  std::vector<qor::bundle::ModpackPart> parts;
  PackReaders readers;
  const qor::net::ModpackPack* bad = open_modpack_parts(cache, result, parts, readers);
  cache.keep_only_packs({});
  if (bad != nullptr) {
    qor::platform::log_line("Reader.open_memory falló para " + bad->id + " — session_key incorrecta o paquete tampered");
    return 9;
  }
  qor::bundle::MergeOutcome outcome;
  qor::Bytes archive;
  if (!qor::bundle::merge_modpack(cache.archive(), parts, result.session_key, archive, outcome)) {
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
  qor::bundle::PackageCache cache(args.instance_id);
  qor::net::HandshakeOptions options = handshake_options(args);
  options.cache = &cache;
  options.phase = [](std::string_view phase) { emit_launcher_line("VIVIVADA_PHASE " + std::string(phase)); };
  options.progress = [](std::uint64_t done, std::uint64_t total) {
    emit_launcher_line("VIVIVADA_PROGRESS bytes=" + std::to_string(done) + " total=" + std::to_string(total));
  };
  qor::net::HandshakeResult result;
  if (!qor::net::do_handshake(options, result)) {
    qor::platform::log_line("handshake FAILED");
    return 7;
  }
  return result.is_modpack ? check_modpack(cache, result) : check_single_package(result);
}
