// qorpkg: builds, lists and extracts packages for the people who produce and
// support them, with the same package code the sidecar uses. Single thread.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/derived_keys.h"
#include "bundle/format.h"
#include "bundle/manifest.h"
#include "bundle/package_builder.h"
#include "bundle/reader.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "platform/log.h"
#include "platform/replace_file.h"

namespace {

namespace fs = std::filesystem;
using qor::Bytes;
using qor::platform::log_line;

// 1 for a failure after the command line was accepted, 2 for a malformed command line, as HELP
// states.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view HELP =
    "qorpkg - builds, lists and extracts .qormodpkg packages\n"
    "\n"
    "Usage:\n"
    "  qorpkg build   --key HEX --out FILE [MOD-OPTIONS] DIR [[MOD-OPTIONS] DIR ...]\n"
    "  qorpkg list    --key HEX [--json] FILE\n"
    "  qorpkg extract --key HEX --mod ID [--entry PATH] --out PATH FILE\n"
    "  qorpkg --help\n"
    "\n"
    "  --key HEX        the 32-byte session key as 64 hexadecimal characters.\n"
    "\n"
    "build: every regular file under each DIR (recursively, symbolic links to\n"
    "  files followed) becomes an entry of one mod, its path relative to DIR with\n"
    "  '/' separators, in byte order of the paths; is_class is set for paths\n"
    "  longer than six characters that end in \".class\". Mods are written in the\n"
    "  order of the DIRs. FILE is replaced atomically.\n"
    "  MOD-OPTIONS apply to the next DIR only:\n"
    "    --id ID            mod id (default: the DIR's last path component)\n"
    "    --name NAME        display name (default: the id)\n"
    "    --version VERSION  version text (default: empty)\n"
    "    --pack-sha256 SHA  pack identity recorded for the mod (default: none)\n"
    "\n"
    "list: verifies FILE (container MAC, then every entry is decrypted) and\n"
    "  prints one tab-separated line per mod and per entry:\n"
    "    mod<TAB>ID<TAB>NAME<TAB>VERSION<TAB>PACK_SHA256<TAB>ENTRY_COUNT\n"
    "    entry<TAB>ID<TAB>PATH<TAB>SIZE<TAB>class|resource\n"
    "  SIZE is the plaintext size in bytes. --json prints the manifest instead,\n"
    "  as the compact JSON stored in the package.\n"
    "\n"
    "extract: with --entry, writes that entry's content to PATH ('-' for\n"
    "  standard output); without it, creates the directory PATH (which must not\n"
    "  exist) and writes every entry of the mod under it.\n"
    "\n"
    "Exit status: 0 success, 1 failure (one line on standard error says why),\n"
    "2 usage error.\n";

// Logs one line that names the tool and points to --help, and returns the usage status so callers
// can write return usage(...).
int usage(const std::string& message) {
  log_line("qorpkg: " + message + " (qorpkg --help)");
  return EXIT_USAGE;
}

int failed(const std::string& message) {
  log_line("qorpkg: " + message);
  return EXIT_FAILED;
}

using qor::crypto::SessionKey;

// nullopt whenever from_hex rejects the text; parse_options turns that into a usage error.
std::optional<SessionKey> parse_key(std::string_view hex) {
  SessionKey key;
  if (!qor::crypto::from_hex(hex, key.bytes)) return std::nullopt;
  return key;
}

// One mod to build: a directory and what to record for it.
struct ModSource {
  fs::path dir;
  std::string id;
  std::string name;
  std::string version;
  std::string pack_sha256;
};

// command decides which other fields matter: sources only for build, files for list and extract,
// mod and entry for extract.
struct Options {
  std::string command;
  std::optional<SessionKey> key;
  std::string out;
  std::string mod;
  std::optional<std::string> entry;
  bool json = false;
  std::vector<ModSource> sources;  // build
  std::vector<std::string> files;  // list, extract
};

// Parses everything after the command; on error returns the message.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& options) {
  // next gathers MOD-OPTIONS until a directory argument closes it.
  ModSource next;
  std::string key_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool takes_value = arg == "--key" || arg == "--out" || arg == "--mod" || arg == "--entry" ||
                             arg == "--id" || arg == "--name" || arg == "--version" || arg == "--pack-sha256";
    // A value option as the last argument is refused instead of reading past the end.
    if (takes_value && i + 1 == args.size()) return arg + " needs a value";
    // The next argument is taken as the value even when it starts with "--": --name --json sets
    // the name to "--json".
    const std::string value = takes_value ? args[++i] : "";
    if (arg == "--key") key_text = value;
    else if (arg == "--out") options.out = value;
    else if (arg == "--mod") options.mod = value;
    else if (arg == "--entry") options.entry = value;
    else if (arg == "--id") next.id = value;
    else if (arg == "--name") next.name = value;
    else if (arg == "--version") next.version = value;
    else if (arg == "--pack-sha256") next.pack_sha256 = value;
    else if (arg == "--json") options.json = true;
    else if (arg.starts_with("--")) return "unknown option " + arg;
    else if (options.command == "build") {
      // For build, a positional argument is a mod directory: build --id a d1 d2 makes mod a from
      // d1, then a mod whose id comes from d2. std::exchange resets next for the following
      // directory.
      next.dir = arg;
      options.sources.push_back(std::exchange(next, ModSource{}));
    } else {
      // For list and extract, positional arguments collect here; open_package later requires
      // exactly one.
      options.files.push_back(arg);
    }
  }
  // Options after the last directory would belong to no mod, so they are refused.
  if (!next.id.empty() || !next.name.empty() || !next.version.empty() || !next.pack_sha256.empty()) {
    return "mod options without a directory after them";
  }
  // The key is parsed after all arguments, so a repeated --key keeps its last value and a missing
  // --key fails here.
  options.key = parse_key(key_text);
  if (!options.key) return "--key expects 64 hexadecimal characters";
  return std::nullopt;
}

bool read_whole_file(const fs::path& path, Bytes& out) {
  // Opening at the end lets tellg give the size directly; a failed open makes size -1.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size >= 0) {
    out.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), size);
  }
  // One message covers both a failed open and a short read.
  if (size < 0 || !in) {
    log_line("qorpkg: cannot read " + path.string());
    return false;
  }
  return true;
}

// Creates or replaces `path` with `bytes`.
bool write_whole_file(const fs::path& path, qor::ByteView bytes) {
  // Writes in place; close() flushes, so a write that fails while flushing also shows in the
  // stream state checked next.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    log_line("qorpkg: cannot write " + path.string());
    return false;
  }
  return true;
}

// Writes `bytes` to `path` through a temporary file in the same directory,
// so a reader never sees half a file.
bool write_file_atomically(const fs::path& path, qor::ByteView bytes) {
  // The reason for a failure comes from errno as left by replace_file.
  if (qor::platform::replace_file(path, bytes, qor::platform::FileAccess::umask)) return true;
  log_line("qorpkg: cannot write " + path.string() + ": " + std::strerror(errno));
  return false;
}

// The files of a mod directory as (entry path, file path), in byte order of
// the entry paths. Fails on anything that is neither a directory nor a file.
bool collect_files(const fs::path& dir, std::vector<std::pair<std::string, fs::path>>& files) {
  if (!fs::is_directory(dir)) {
    log_line("qorpkg: " + dir.string() + " is not a directory");
    return false;
  }
  // The iterator does not descend into symbolic links to directories. is_directory follows links,
  // so such a link is not skipped, is not a regular file, and stops the build.
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(dir)) {
    if (item.is_directory() && !item.is_symlink()) continue;
    if (!item.is_regular_file()) {
      log_line("qorpkg: " + item.path().string() + " is not a regular file");
      return false;
    }
    // Entry paths always use '/': dir/a/b.txt becomes a/b.txt.
    files.emplace_back(item.path().lexically_relative(dir).generic_string(), item.path());
  }
  // Sorting the pairs orders them by entry path, so the package does not depend on the order the
  // directory listing returns.
  std::sort(files.begin(), files.end());
  return true;
}

// Seals every file of one mod directory into the mod last added to `builder`.
bool add_directory(const ModSource& source, qor::bundle::PackageBuilder& builder) {
  std::vector<std::pair<std::string, fs::path>> files;
  if (!collect_files(source.dir, files)) return false;
  // One buffer is reused for every file; read_whole_file resizes it each time.
  Bytes content;
  for (const auto& [path, file] : files) {
    if (!read_whole_file(file, content)) return false;
    // A sealed entry adds BLOB_OVERHEAD bytes and must still fit in 32 bits, so the plaintext
    // limit is UINT32_MAX minus that overhead.
    if (content.size() > UINT32_MAX - qor::bundle::BLOB_OVERHEAD) {
      log_line("qorpkg: " + file.string() + " is too large for one entry");
      return false;
    }
    if (!builder.add_file(path, content)) return false;
  }
  return true;
}

std::string default_id(const fs::path& dir) {
  // A trailing slash leaves no filename: mods/foo/ has none, so the id comes from the parent part,
  // mods/foo, giving foo. For / both are empty, and build asks for --id.
  const fs::path normal = dir.lexically_normal();
  return (normal.has_filename() ? normal.filename() : normal.parent_path().filename()).string();
}

int build(const Options& options) {
  if (options.out.empty()) return usage("build needs --out FILE");
  if (options.sources.empty()) return usage("build needs at least one mod directory");
  qor::bundle::DerivedKeys keys;
  // A failure here ends the build with status 1 and no message of its own.
  if (!qor::crypto::rng_init() || !qor::bundle::derive_keys(*options.key, keys)) return EXIT_FAILED;
  qor::bundle::PackageBuilder builder(keys);
  for (const ModSource& source : options.sources) {
    const std::string id = source.id.empty() ? default_id(source.dir) : source.id;
    if (id.empty()) return failed("cannot tell the mod id from " + source.dir.string() + "; use --id");
    // The mod is added before its files, because add_directory seals into the last mod added.
    builder.add_mod(id, source.name.empty() ? id : source.name, source.version, source.pack_sha256);
    if (!add_directory(source, builder)) return EXIT_FAILED;
  }
  Bytes package;
  // FILE is written only when the whole package has been finished.
  if (!builder.finish(package)) return EXIT_FAILED;
  return write_file_atomically(options.out, package) ? 0 : EXIT_FAILED;
}

// Opens the one package named on the command line, verifying its MAC.
int open_package(const Options& options, qor::bundle::Reader& reader) {
  if (options.files.size() != 1) return usage(options.command + " needs exactly one package");
  // Checking for existence first gives a clearer message than a failed verification would.
  if (!fs::exists(options.files[0])) return failed(options.files[0] + " does not exist");
  if (!reader.open(options.files[0], *options.key)) {
    return failed(options.files[0] + " does not verify under this key (wrong key or altered package)");
  }
  return 0;
}

int list(const Options& options) {
  qor::bundle::Reader reader;
  // A non-zero status from open_package is returned unchanged, so usage errors keep status 2.
  if (const int status = open_package(options, reader)) return status;
  if (options.json) {
    // --json decrypts no entries, so it reports only the manifest.
    std::cout << qor::bundle::serialize_manifest_to_json(reader.manifest()) << '\n';
    return std::cout.flush() ? 0 : EXIT_FAILED;
  }
  // broken counts entries that fail to decrypt; listing goes on past them, and the count decides
  // the exit status at the end.
  std::size_t broken = 0;
  Bytes content;
  for (const qor::bundle::Mod& mod : reader.manifest().mods) {
    std::cout << "mod\t" << mod.id << '\t' << mod.name << '\t' << mod.version << '\t' << mod.pack_sha256
              << '\t' << mod.entries.size() << '\n';
    for (const qor::bundle::Entry& entry : mod.entries) {
      if (!reader.read_entry_by_path(mod.id, entry.path, content)) ++broken;
      std::cout << "entry\t" << mod.id << '\t' << entry.path << '\t' << content.size() << '\t'
                << (entry.is_class ? "class" : "resource") << '\n';
    }
  }
  if (!std::cout.flush()) return EXIT_FAILED;
  if (broken != 0) return failed("entries that could not be decrypted: " + std::to_string(broken));
  return 0;
}

// An entry path that stays inside the directory it is extracted to.
bool safe_relative_path(std::string_view path) {
  // A leading '/' or any backslash is refused outright, whatever the rest of the path.
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The <= makes one more round for the text after the last '/', so a/b passes, while a/b/, a//b
  // and a/../b each produce an empty or dot part and are refused.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// With --entry, one entry is read and written.
int extract_entry(const Options& options, qor::bundle::Reader& reader) {
  Bytes content;
  if (!reader.read_entry_by_path(options.mod, *options.entry, content)) {
    return failed("mod " + options.mod + " has no entry " + *options.entry +
                  ", or it could not be decrypted");
  }
  // A named output is replaced atomically; '-' sends the bytes to standard output instead.
  if (options.out != "-") return write_file_atomically(options.out, content) ? 0 : EXIT_FAILED;
  std::cout.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  return std::cout.flush() ? 0 : EXIT_FAILED;
}

// Without --entry, the mod's whole tree is rebuilt under a new directory.
int extract_mod(const Options& options, qor::bundle::Reader& reader, const qor::bundle::Mod& mod) {
  for (const qor::bundle::Entry& entry : mod.entries) {
    // Every path is checked before the directory is created, so an unsafe package leaves nothing
    // behind.
    if (!safe_relative_path(entry.path)) return failed("unsafe path in the package: " + entry.path);
  }
  const fs::path root = options.out;
  std::error_code error;
  // create_directory returns false without an error code when the directory already exists, so
  // both tests are needed.
  if (!fs::create_directory(root, error) || error) {
    return failed(root.string() + " exists already or cannot be created" + (error ? ": " + error.message() : ""));
  }
  std::set<std::string_view> done;  // a path listed twice is served once, from its first entry
  Bytes content;
  for (const qor::bundle::Entry& entry : mod.entries) {
    // done holds views into mod.entries, which live as long as reader.
    if (!done.insert(entry.path).second) continue;
    if (!reader.read_entry_by_path(mod.id, entry.path, content)) {
      return failed("entry " + entry.path + " could not be decrypted");
    }
    // A fresh directory: written in place, so no temporary name can meet
    // another entry's.
    const fs::path target = root / entry.path;
    // create_directories throws on failure; main turns that into a one-line message and status 1.
    fs::create_directories(target.parent_path());
    if (!write_whole_file(target, content)) return EXIT_FAILED;
  }
  return 0;
}

int extract(const Options& options) {
  if (options.mod.empty()) return usage("extract needs --mod ID");
  if (options.out.empty()) return usage("extract needs --out PATH");
  qor::bundle::Reader reader;
  if (const int status = open_package(options, reader)) return status;
  const qor::bundle::Mod* mod = reader.find_mod(options.mod);
  if (mod == nullptr) return failed("the package has no mod " + options.mod);
  // find_mod is checked even with --entry, so an unknown mod always gets the same message.
  return options.entry ? extract_entry(options, reader) : extract_mod(options, reader, *mod);
}

int run(const std::vector<std::string>& args) {
  // No arguments at all is a usage error, not a request for help.
  if (args.empty()) return usage("no command given");
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << HELP;
    return std::cout.flush() ? 0 : EXIT_FAILED;
  }
  Options options;
  options.command = args[0];
  if (options.command != "build" && options.command != "list" && options.command != "extract") {
    return usage("unknown command " + options.command);
  }
  // Options are parsed only once the command is known, because parse_options uses it to decide
  // what a positional argument means.
  if (const auto error = parse_options({args.begin() + 1, args.end()}, options)) return usage(*error);
  if (options.command == "build") return build(options);
  if (options.command == "list") return list(options);
  // Only extract remains after the command check above.
  return extract(options);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // argv[0] is dropped, so run sees the command first.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    // File-system errors, and names that are not valid UTF-8 for the manifest.
    return failed(error.what());
  }
}
