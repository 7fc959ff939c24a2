// Shared by the capture targets: the fuzzed bytes as a real recording file in
// a scratch directory of this process (on /dev/shm when present, removed at
// exit), tagged, and the tagged copy tagged once more.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "capture/file.h"

namespace qor::fuzz {

using TagFn = void (*)(capture::File& input, capture::File& output, std::uint64_t size,
                       std::string_view player, std::string_view metadata);

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto made = base / ("qor-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return made;
  }();
  return dir;
}

// Tags the file `input_path` into the new file `output_path` (replaced).
inline void tag_file(TagFn tag, const std::filesystem::path& input_path,
                     const std::filesystem::path& output_path) {
  std::filesystem::remove(output_path);
  capture::File input(input_path, capture::Create::no);
  capture::File output(output_path, capture::Create::yes);
  tag(input, output, std::filesystem::file_size(input_path), "Player_1", R"({"match":"fuzz","round":3})");
}

// The writer either fails with its one message or writes a tagged copy, and a
// tagged copy can itself be tagged again.
inline int tag_twice(TagFn tag, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path input = scratch_dir() / "input";
  std::FILE* stream = std::fopen(input.c_str(), "wb");
  if (stream == nullptr || std::fwrite(data, 1, size, stream) != size || std::fclose(stream) != 0) {
    std::abort();
  }
  try {
    tag_file(tag, input, scratch_dir() / "tagged");
  } catch (const std::runtime_error&) {
    return 0;
  }
  try {
    tag_file(tag, scratch_dir() / "tagged", scratch_dir() / "tagged-again");
  } catch (const std::runtime_error& failure) {
    std::fprintf(stderr, "tagging the tagged copy failed: %s\n", failure.what());
    std::abort();
  }
  return 0;
}

}  // namespace qor::fuzz
