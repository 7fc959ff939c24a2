#include "app/hwid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "platform/ascii.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace {

using qor::as_bytes;
namespace crypto = qor::crypto;

constexpr std::size_t IDENTIFIER_BYTES = 16;
constexpr std::size_t IDENTIFIER_MIN_CHARS = 2 * IDENTIFIER_BYTES;

// 16 fresh random bytes as lowercase hexadecimal; empty when the random
// source cannot be used.
std::string random_hex() {
  std::array<std::uint8_t, IDENTIFIER_BYTES> bytes{};
  if (!crypto::rng_init() || !crypto::random_bytes(bytes)) return {};
  return crypto::to_hex(bytes);
}

std::string usable(std::string identifier) {
  return identifier.size() >= IDENTIFIER_MIN_CHARS ? identifier : std::string();
}

// The per-user identifier, made on first use. Two processes racing to make it
// meet at the exclusive create: the loser reads the winner's file.
std::string per_user_identifier() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  const std::string dir = std::string(home) + "/.corvalinclient";
  const std::string file = dir + "/hwid";
  std::string existing = usable(read_first_line(file));
  if (!existing.empty()) return existing;

  const std::string fresh = random_hex();
  if (fresh.empty()) return {};
  ::mkdir(dir.c_str(), 0700);  // usually exists already; a real problem shows at the create
  qor::platform::UniqueFd fd(::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) return usable(read_first_line(file));
  return qor::platform::write_all(fd.get(), as_bytes(fresh)) ? fresh : std::string();
}

std::string raw_identity(std::span<const char* const> machine_id_files) {
  for (const char* path : machine_id_files) {
    std::string raw = read_first_line(path);
    if (!raw.empty()) return raw;
  }
  std::string raw = per_user_identifier();
  if (!raw.empty()) return raw;
  const std::string per_run = random_hex();
  return per_run.empty() ? std::string() : "efimero-" + per_run;
}

}  // namespace

std::string read_first_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  return line;
}

Hwid compute_hwid() { return compute_hwid(MACHINE_ID_FILES); }

Hwid compute_hwid(std::span<const char* const> machine_id_files) {
  Hwid hwid{};
  std::string text = raw_identity(machine_id_files);
  if (text.empty()) {
    qor::platform::log_line("HWID raw vacío — no podremos derivar keys estables");
    return hwid;
  }
  // Machine-id files are lowercase hex; uppercase makes the case irrelevant.
  text = qor::platform::to_upper_ascii(text);
  text.append(HWID_LABEL);
  if (!crypto::sha256(as_bytes(text), hwid)) hwid.fill(0);
  return hwid;
}
