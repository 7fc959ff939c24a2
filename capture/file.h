// File access for the capture command: one open stdio stream per File, every
// positioned operation seeking first, every failure thrown as a
// std::runtime_error with one English message. One thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "platform/bytes.h"

namespace qor::capture {

enum class Create { no, yes };

class File {
 public:
  // Create::no opens an existing file read-only; failure throws "Input is busy
  // or unavailable". Create::yes creates a new file with mode 0600 and fails,
  // with "Cannot create new output", when anything (a symbolic link included)
  // already exists at `path`.
  File(const std::filesystem::path& path, Create create);
  // Closes the stream without reporting errors; a writer calls sync() first.
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Exactly `size` bytes at `offset`. Throws "Metadata exceeds limit" (size over
  // MAX_BUFFER), "Offset overflow", "Seek failed" or "Truncated file".
  Bytes read(std::uint64_t offset, std::uint64_t size);
  // Throws "Offset overflow" or "Seek failed".
  void seek(std::uint64_t offset);
  // Writes all of `bytes` at `offset`; throws as seek(), or "Write failed".
  void write(std::uint64_t offset, ByteView bytes);
  // Flushes the stream ("Flush failed"), then syncs the file to storage
  // ("Sync failed").
  void sync();

 private:
  friend struct PatchedCopy;
  std::FILE* stream_ = nullptr;
};

// One change that the output makes to the input: the input's bytes in
// [start, end) are replaced by `bytes` (start == end inserts them there).
struct Patch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Bytes bytes;
};

// Copies the first `length` bytes of `input` to the start of `output`, in the
// kernel where it can, else through one 1 MiB buffer. Neither stream's
// position is used or kept. Throws "Source changed or truncated" when the
// input ends early and "Copy failed" when writing fails.
void copy(File& input, File& output, std::uint64_t length);

// Writes to the start of `output` the first `size` bytes of `input` with
// `patches` applied; they must be sorted, may not overlap and lie inside
// [0, size], else "Invalid patch". The ranges between them are copied as by
// copy(), with its messages; a short write of a patch throws "Write failed".
// After a failure the output holds an unspecified part of the result.
void write_patched(File& input, File& output, std::uint64_t size, std::span<const Patch> patches);

}  // namespace qor::capture
