#include "capture/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "capture/buffer.h"
#include "capture/file.h"
#include "capture/mkv.h"
#include "capture/mkv_format.h"
#include "capture/mp4.h"
#include "platform/json_nesting.h"
#include "platform/unique_fd.h"

namespace qor::capture {

namespace {

constexpr std::string_view CAPABILITIES = "QOR_CAPTURE_METADATA_V1 mp4 mov mkv webm\n";
constexpr std::string_view USAGE =
    "Expected --tag-capture INPUT OUTPUT PLAYER METADATA_JSON_FILE\n";
constexpr std::uint64_t MAX_METADATA = 16384;
constexpr std::size_t MAX_PLAYER = 512;
constexpr std::uint64_t SNIFF_BYTES = 16;
constexpr int EXIT_STDOUT_FAILED = 9;

// What tells a finished recording from one still being written to.
struct Snapshot {
  bool link = false;
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  bool operator==(const Snapshot&) const = default;
};

[[noreturn]] void fail_with_errno(const std::filesystem::path& path) {
  throw std::runtime_error(path.string() + ": " + std::strerror(errno));
}

// The path itself, a symbolic link not followed.
Snapshot snapshot(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) fail_with_errno(path);
  return Snapshot{.link = S_ISLNK(status.st_mode),
                  .regular = S_ISREG(status.st_mode),
                  .size = static_cast<std::uint64_t>(status.st_size),
                  .mtime_seconds = status.st_mtim.tv_sec,
                  .mtime_nanoseconds = status.st_mtim.tv_nsec};
}

// The whole metadata file, which must be a regular file: the open does not
// block on a FIFO, and anything else is refused before a byte is read. Reads
// one byte past the limit at most, so a file that grew after its size was
// checked cannot exhaust memory.
std::string read_metadata(const std::filesystem::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) fail_with_errno(path);
  struct stat status {};
  require(::fstat(fd.get(), &status) == 0, "Metadata file unavailable");
  require(S_ISREG(status.st_mode), "Metadata file is not a regular file");
  require(static_cast<std::uint64_t>(status.st_size) <= MAX_METADATA, "Metadata too large");
  std::string text(MAX_METADATA + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    require(n >= 0, "Metadata file unavailable");
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  // Kept as text, never parsed here; but whoever reads it back parses it.
  require(platform::json_nesting_within(text), "Metadata nests too deeply");
  return text;
}

// The container is chosen by content, never by file name.
void write_tagged(File& input, File& output, std::uint64_t size, ByteView head,
                  std::string_view player, std::string_view metadata) {
  if (head.size() >= 4 && big_endian(head.first(4)) == EBML_HEADER) {
    tag_mkv(input, output, size, player, metadata);
  } else {
    tag_mp4(input, output, size, player, metadata);
  }
}

void tag_capture(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                 std::string_view player, const std::filesystem::path& metadata_path) {
  const std::string metadata = read_metadata(metadata_path);
  require(player.size() <= MAX_PLAYER && metadata.size() <= MAX_METADATA,
          "Capture metadata too large");
  const Snapshot before = snapshot(input_path);
  require(!before.link, "Symlink input refused");
  // Anything but a regular file (a FIFO would block the open) is no recording.
  require(before.regular, "Input is busy or unavailable");
  File input(input_path, Create::no);
  const Bytes head = input.read(0, std::min(before.size, SNIFF_BYTES));

  // A failure to create touches nothing; after it, every failure removes OUTPUT.
  std::optional<File> output(std::in_place, output_path, Create::yes);
  try {
    write_tagged(input, *output, before.size, head, player, metadata);
    require(snapshot(input_path) == before, "Recording changed during metadata write");
    output->sync();
  } catch (...) {
    output.reset();
    std::error_code ignored;
    std::filesystem::remove(output_path, ignored);
    throw;
  }
}

// True when the whole text reached the stream's file.
bool print(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

}  // namespace

int run_cli(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string_view command = argv[1];
  if (command == "--capture-capabilities") {
    // A caller that cannot read the line must not take the command for a success.
    return print(stdout, CAPABILITIES) ? 0 : EXIT_STDOUT_FAILED;
  }
  if (command != "--tag-capture") return -1;
  if (argc != 6) {
    (void)print(stderr, USAGE);
    return 2;
  }
  try {
    tag_capture(argv[2], argv[3], argv[4], argv[5]);
    return 0;
  } catch (const std::exception& failure) {
    (void)print(stderr, std::string(failure.what()) + "\n");
    return 2;
  }
}

}  // namespace qor::capture
