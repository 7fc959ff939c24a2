#include "capture/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "capture/buffer.h"

namespace qor::capture {

namespace {

constexpr std::size_t COPY_BUFFER = 1024 * 1024;

// Opens the descriptor and wraps it in a stream; on failure nothing stays open.
std::FILE* open_stream(const std::filesystem::path& path, Create create) {
  const int fd = create == Create::yes ? ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)
                                       : ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, create == Create::yes ? "w+b" : "rb");
  if (stream == nullptr) ::close(fd);
  return stream;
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
  require(offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()),
          "Offset overflow");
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

void copy(File& input, File& output, std::uint64_t length) {
  input.seek(0);
  output.seek(0);
  Bytes buffer(COPY_BUFFER);
  while (length > 0) {
    const std::size_t pass = static_cast<std::size_t>(std::min<std::uint64_t>(length, COPY_BUFFER));
    require(std::fread(buffer.data(), 1, pass, input.stream_) == pass,
            "Source changed or truncated");
    require(std::fwrite(buffer.data(), 1, pass, output.stream_) == pass, "Copy failed");
    length -= pass;
  }
}

}  // namespace qor::capture
