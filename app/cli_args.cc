/*
 * Turns the command line into a CliArgs record and prints the help screen. parse_args makes one
 * pass over argv: each argument is tried first as a flag and then as a value option, and a value
 * option takes the next argument whatever it looks like. "--scan-pid" is the one value option
 * stored as a number. After the pass, a bearer still missing is taken from the environment. Bearer
 * bytes are overwritten in their source buffers once copied.
 */
#include "app/cli_args.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/version.h"

namespace {

// Read only when the command line left the bearer empty, and unset right after it is copied.
constexpr const char* BEARER_VARIABLE = "QOR_MOJANG_BEARER";

// strtoul semantics (leading space and sign accepted, stops at the first
// non-digit, no digits gives 0), keeping the low 32 bits.
std::uint32_t parse_pid(const std::string& text) {
  // Worked cases: " +42x" gives 42 and "abc" gives 0, which reads as "not requested". Where
  // unsigned long is 64 bits, "4294967297" parses to 2^32 + 1 and the cast keeps 1.
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

std::string_view host_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) url.remove_prefix(scheme_end + 3);
  return url.substr(0, url.find('/'));
}

// Points the value options at their fields; null for a flag.
std::string* text_option(CliArgs& args, std::string_view name) {
  if (name == "--pipe-name") return &args.pipe_name;
  if (name == "--auth-token") return &args.auth_token;
  if (name == "--api-base") return &args.api_base;
  if (name == "--mojang-bearer") return &args.mojang_bearer;
  if (name == "--instance-id") return &args.instance_id;
  return nullptr;
}

// "-h" is the only short alias. Every other flag must be spelled out in full.
bool* flag_option(CliArgs& args, std::string_view name) {
  if (name == "--help" || name == "-h") return &args.help;
  if (name == "--self-test") return &args.self_test;
  if (name == "--cache-self-test") return &args.cache_self_test;
  if (name == "--merge-self-test") return &args.merge_self_test;
  if (name == "--handshake-test") return &args.handshake_test;
  if (name == "--full") return &args.full;
  return nullptr;
}

// Overwrites a secret's bytes where the kernel shows them to every local
// user (/proc/PID/cmdline, /proc/PID/environ) once it has been copied.
void blank_out(char* secret) {
  // Writes 'x' over each byte up to the terminator, so the length stays the same and the
  // surrounding argv/environ block keeps its layout.
  for (; *secret != '\0'; ++secret) *secret = 'x';
}

}  // namespace

const char* default_api_base() { return QOR_DEFAULT_API_BASE; }

CliArgs parse_args(int argc, char* const* argv) {
  CliArgs args;
  // Set before the loop, so a later "--api-base" value replaces it.
  args.api_base = default_api_base();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Flags are checked first. A flag name that directly follows a value option never reaches this
    // check, because the ++i below consumes it as that option's value.
    if (bool* flag = flag_option(args, arg)) {
      *flag = true;
      continue;
    }
    std::string* text = text_option(args, arg);
    const bool takes_value = text != nullptr || arg == "--scan-pid";
    // A repeated option overwrites its field, so the last value wins. A value option that is the
    // last argument leaves its field at the default.
    if (!takes_value || i + 1 >= argc) continue;  // stray argument, or an option without its value
    const std::string value = argv[++i];
    if (text != nullptr) {
      *text = value;
      // `value` already holds the copy, so argv[i] can be overwritten. Only the bearer's buffer is
      // blanked.
      if (text == &args.mojang_bearer) blank_out(argv[i]);
    } else {
      args.scan_pid = parse_pid(value);
    }
  }
  // An explicit empty "--mojang-bearer ''" also leaves the field empty, so the environment still
  // fills it.
  if (args.mojang_bearer.empty()) {
    if (char* bearer = std::getenv(BEARER_VARIABLE)) {
      // The string is copied out before the environment buffer is overwritten and the variable is
      // removed.
      args.mojang_bearer = bearer;
      blank_out(bearer);
      ::unsetenv(BEARER_VARIABLE);
    }
  }
  return args;
}

void print_help() {
  std::string text;
  text += PROGRAM_NAME;
  text += ' ';
  text += qor::VERSION;
  text += "\n"
      "Uso:\n"
      "  rozididi_riverazuz --pipe-name <NAME> [--auth-token <HEX>]\n"
      "  rozididi_riverazuz --self-test\n"
      "  rozididi_riverazuz --handshake-test --mojang-bearer <TOKEN> [--instance-id <ID>]\n"
      "  rozididi_riverazuz --full --pipe-name <NAME> --mojang-bearer <TOKEN> [--instance-id <ID>]\n"
      "\n"
      "Args:\n"
      "  --pipe-name      nombre del pipe/socket (sin prefijo OS).\n"
      "                   Windows:  \\\\.\\pipe\\<NAME>\n"
      "                   Unix:     /tmp/<NAME>.sock\n"
      "  --auth-token     hex de 32 bytes para HMAC (reservado F4).\n"
      "  --self-test      tests de crypto + HWID, sin red ni pipe.\n"
      "  --cache-self-test  ida y vuelta de la cache local del bundle (usa %LOCALAPPDATA% o $HOME).\n"
      "  --merge-self-test  prueba de fusion del modpack v2 en un solo archivo .qormodpkg.\n"
      "  --scan-pid <PID> dev: corre los scanners JVM (handles/módulos/threads)\n"
      "                   una vez contra <PID> e imprime los hits. Sin launcher.\n"
      "  --handshake-test e2e contra el server: POST /auth + GET /bundle,\n"
      "                   parsea el manifest, lista mods. NO abre pipe.\n"
      "  --full           handshake + bundle en RAM + pipe server abierto.\n"
      "                   Flujo de producción para el loader fork.\n"
      "  --api-base       base URL del API (default ";
  // The help shows only the host of the built-in base, not its scheme.
  text += host_of(default_api_base());
  text += ")\n"
      "  --mojang-bearer  access_token Mojang (requerido para --handshake-test)\n"
      "  --instance-id    instance id en el server (default test-instance)\n"
      "\n";
  // The whole help text is written in one call and then flushed, because stderr may be redirected
  // to a buffered pipe.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
