// "--cache-self-test": a round trip through the local package cache under the
// real cache root, with a throw-away instance directory that is removed at
// the end whatever the outcome.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/launcher_status.h"
#include "app/modes.h"
#include "bundle/package_cache.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PAYLOAD_SIZE = 70000;

// The package magic followed by a pattern that differs from byte to byte and
// from one 256-byte block to the next.
qor::Bytes test_package() {
  qor::Bytes data = {'Q', 'O', 'R', 'M', 'O', 'D', 'P', 'K', 'G'};
  for (std::size_t i = 0; i < PAYLOAD_SIZE; ++i) data.push_back(static_cast<std::uint8_t>(131 * i + i / 256));
  return data;
}

// A file being written that was left under its staging name.
bool has_staging_entry(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tmp" || it->path().extension() == ".part") return true;
  }
  return false;
}

qor::Bytes read_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return qor::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The checks after the store; returns the failure message or empty.
std::string check_round_trip(qor::bundle::PackageCache& cache, const fs::path& path, const qor::Bytes& data) {
  if (!fs::exists(path)) return "el fichero de la cache no existe despues de guardar";
  if (has_staging_entry(path.parent_path())) return "quedo un .tmp sin renombrar";
  if (!cache.holds_package(path, data.size())) return "no se pudo leer de vuelta la cache";
  if (read_back(path) != data) return "el contenido leido no coincide con el guardado";
  if (cache.holds_package(path, data.size() + 1)) return "acepto una cache con el tamano equivocado";
  cache.discard(path);
  if (fs::exists(path)) return "el fichero sigue existiendo despues de descartarlo";
  return {};
}

// Stores `data` as the cache stores a download: written under its staging
// name, then moved into place.
void store(qor::bundle::PackageCache& cache, const fs::path& path, const qor::Bytes& data) {
  qor::bundle::PackageFile file = cache.stage_download(path, qor::bundle::Resume::no, qor::bundle::Hash::none);
  if (file.append(data)) cache.commit(file, path);
}

std::string run_checks() {
  if (qor::bundle::vivivada_cache_root().empty()) return "no se pudo resolver la raiz de la cache";
  qor::bundle::PackageCache cache("_selftest_" + std::to_string(::getpid()));
  const fs::path path = cache.bundle_file("etagprueba");
  if (path.empty()) return "no se pudo construir la ruta del fichero de la cache";
  const qor::Bytes data = test_package();
  store(cache, path, data);
  std::string message = check_round_trip(cache, path, data);
  std::error_code ignored;
  fs::remove_all(path.parent_path(), ignored);
  return message;
}

}  // namespace

int run_cache_self_test_mode(const CliArgs& /*args*/) {
  const std::string message = run_checks();
  const bool pass = message.empty();
  if (!print_result_line((pass ? "CACHE_SELFTEST PASS" : "CACHE_SELFTEST FAIL ") + message)) {
    return EXIT_STDOUT_FAILED;
  }
  return pass ? 0 : 6;
}
