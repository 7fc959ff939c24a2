#include "capture/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <limits>

#include "capture/buffer.h"
#include "platform/unique_fd.h"

namespace qor::capture {

namespace {

constexpr std::size_t COPY_BUFFER = 1024 * 1024;
constexpr std::size_t KERNEL_COPY_PASS = 8 * 1024 * 1024;
constexpr std::uint64_t OFFSET_MAX = std::numeric_limits<off_t>::max();

// Opens the descriptor and wraps it in a stream; on failure nothing stays open.
std::FILE* open_stream(const std::filesystem::path& path, Create create) {
  const int fd = create == Create::yes ? ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)
                                       : ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, create == Create::yes ? "w+b" : "rb");
  if (stream == nullptr) ::close(fd);
  return stream;
}

// The rest of a copy that the kernel could not do itself, through one buffer.
void copy_through_buffer(int input, off_t& in_offset, int output, off_t& out_offset, std::uint64_t length) {
  Bytes buffer(COPY_BUFFER);
  while (length > 0) {
    const std::size_t pass = static_cast<std::size_t>(std::min<std::uint64_t>(length, COPY_BUFFER));
    const ssize_t got = ::pread(input, buffer.data(), pass, in_offset);
    if (got < 0 && errno == EINTR) continue;
    require(got > 0, "Source changed or truncated");
    const auto count = static_cast<std::size_t>(got);
    require(platform::write_all_at(output, static_cast<std::uint64_t>(out_offset), ByteView(buffer.data(), count)),
            "Copy failed");
    in_offset += got;
    out_offset += got;
    length -= count;
  }
}

// The kernel cannot copy between these descriptors: another file system on
// an older kernel, or a file system without support.
bool kernel_copy_unsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

File::File(const std::filesystem::path& path, Create create) : stream_(open_stream(path, create)) {
  require(stream_ != nullptr,
          create == Create::yes ? "Cannot create new output" : "Input is busy or unavailable");
}

File::~File() {
  if (stream_ != nullptr) std::fclose(stream_);
}

Bytes File::read(std::uint64_t offset, std::uint64_t size) {
  require(size <= MAX_BUFFER, "Metadata exceeds limit");
  seek(offset);
  Bytes bytes(size);
  require(std::fread(bytes.data(), 1, bytes.size(), stream_) == bytes.size(), "Truncated file");
  return bytes;
}

void File::seek(std::uint64_t offset) {
  require(offset <= OFFSET_MAX, "Offset overflow");
  require(::fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) == 0, "Seek failed");
}

void File::write(std::uint64_t offset, ByteView bytes) {
  seek(offset);
  require(std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size(), "Write failed");
}

void File::sync() {
  require(std::fflush(stream_) == 0, "Flush failed");
  require(::fsync(::fileno(stream_)) == 0, "Sync failed");
}

// Positioned copies and writes on the two descriptors under the streams, which
// hold nothing buffered while one is alive.
struct PatchedCopy {
  PatchedCopy(File& input, File& output)
      : from(::fileno(input.stream_)), to(::fileno(output.stream_)) {
    require(std::fflush(output.stream_) == 0, "Copy failed");
  }

  // `length` bytes from input offset `in` to output offset `out`.
  void copy_range(std::uint64_t in, std::uint64_t out, std::uint64_t length) const {
    require(in <= OFFSET_MAX && out <= OFFSET_MAX && length <= OFFSET_MAX - std::max(in, out),
            "Offset overflow");
    auto in_offset = static_cast<off_t>(in);
    auto out_offset = static_cast<off_t>(out);
    // The kernel copies page to page without a trip through this process, and
    // shares blocks where the file system can.
    while (length > 0) {
      const auto pass = static_cast<std::size_t>(std::min<std::uint64_t>(length, KERNEL_COPY_PASS));
      const ssize_t copied = ::copy_file_range(from, &in_offset, to, &out_offset, pass, 0);
      if (copied < 0 && errno == EINTR) continue;
      if (copied < 0 && kernel_copy_unsupported(errno)) {
        copy_through_buffer(from, in_offset, to, out_offset, length);
        return;
      }
      require(copied >= 0, "Copy failed");
      require(copied > 0, "Source changed or truncated");
      length -= static_cast<std::uint64_t>(copied);
    }
  }

  void write(std::uint64_t out, ByteView bytes) const {
    require(out <= OFFSET_MAX && bytes.size() <= OFFSET_MAX - out, "Offset overflow");
    require(platform::write_all_at(to, out, bytes), "Write failed");
  }

  int from;
  int to;
};

void copy(File& input, File& output, std::uint64_t length) {
  PatchedCopy(input, output).copy_range(0, 0, length);
}

void write_patched(File& input, File& output, std::uint64_t size, std::span<const Patch> patches) {
  std::uint64_t in = 0;
  for (const Patch& patch : patches) {
    require(patch.start >= in && patch.end >= patch.start && patch.end <= size, "Invalid patch");
    in = patch.end;
  }
  const PatchedCopy copier(input, output);
  in = 0;
  std::uint64_t out = 0;
  for (const Patch& patch : patches) {
    copier.copy_range(in, out, patch.start - in);
    out += patch.start - in;
    copier.write(out, patch.bytes);
    out += patch.bytes.size();
    in = patch.end;
  }
  copier.copy_range(in, out, size - in);
}

}  // namespace qor::capture
