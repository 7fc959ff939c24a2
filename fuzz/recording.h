// Shared by the capture targets: the fuzzed bytes as a real recording file
// and a fresh output path, in a scratch directory of this process (on
// /dev/shm when present), removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qor::fuzz {

struct Recording {
  std::filesystem::path input;
  std::filesystem::path output;  // does not exist
};

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto made = base / ("qor-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
    return made;
  }();
  return dir;
}

inline Recording write_recording(const std::uint8_t* data, std::size_t size) {
  Recording files{scratch_dir() / "input", scratch_dir() / "output"};
  std::FILE* stream = std::fopen(files.input.c_str(), "wb");
  if (stream == nullptr || std::fwrite(data, 1, size, stream) != size || std::fclose(stream) != 0) {
    std::abort();
  }
  std::filesystem::remove(files.output);
  return files;
}

}  // namespace qor::fuzz
