// The command line as a launcher meets it: the built binary, its exit status
// and its two output streams.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using qor::test::binary_path;
using qor::test::run_process;

// The help text the binary must print byte for byte on standard error. QOR_DEFAULT_API_HOST is
// joined by literal concatenation, so it has to expand to a string literal, and any change to the
// usage text must be made here as well.
const std::string HELP = std::string("rozididi_riverazuz 0.1.0\n") +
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
    "  --api-base       base URL del API (default " QOR_DEFAULT_API_HOST ")\n"
    "  --mojang-bearer  access_token Mojang (requerido para --handshake-test)\n"
    "  --instance-id    instance id en el server (default test-instance)\n"
    "\n";

// Puts the built binary in front as argv[0] and unsets QOR_MOJANG_BEARER, so a bearer inherited
// from the shell running the tests never reaches the binary.
qor::test::ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), binary_path());
  return run_process(args, {.unset_env = {"QOR_MOJANG_BEARER"}});
}

// With no arguments the binary exits 2, names the missing pipe name on standard error and then
// prints the help, with nothing on standard output.
TEST(CommandLine, NoArgumentsAsksForThePipeName) {
  const auto result = run({});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "[sentrel/err] falta --pipe-name\n" + HELP);
}

// Both spellings are tried with --full and a pipe name also given. Exit 0, empty standard output
// and nothing but the help show that no mode started.
TEST(CommandLine, HelpWinsOverEveryModeAndDoesNothingElse) {
  for (const char* flag : {"--help", "-h"}) {
    const auto result = run({flag, "--full", "--pipe-name", "x"});
    EXPECT_EQ(result.exit_status, 0) << flag;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, HELP);
  }
}

// A flag with no value after it counts as absent, giving the same message and help as no arguments
// at all.
TEST(CommandLine, PipeNameWithoutValueEndsInUsageError) {
  const auto result = run({"--pipe-name"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "[sentrel/err] falta --pipe-name\n" + HELP);
}

// --full and --merge-self-test come before --self-test, yet the run exits 0 with empty standard
// output. HOME points at a temporary folder so any identifier file lands there.
TEST(CommandLine, SelfTestPassesAndWinsOverLaterModes) {
  // The identifier step may create $HOME/.corvalinclient/hwid.
  const qor::test::TempDir home;
  const auto result = run_process({binary_path(), "--full", "--merge-self-test", "--self-test"},
                                  {.set_env = {{"HOME", home.path().string()}}, .unset_env = {"QOR_MOJANG_BEARER"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
}

// "abc" is not a number, so no scan mode is picked and the binary falls back to asking for the
// pipe name. Only the start of standard error is checked.
TEST(CommandLine, UnparsablePidSelectsNoMode) {
  const auto result = run({"--scan-pid", "abc"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_TRUE(result.err.starts_with("[sentrel/err] falta --pipe-name\n"));
}

}  // namespace
