// tag_mp4 on any recording bytes: it either fails with its one message or
// writes a tagged copy, and a tagged copy can itself be tagged again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "capture/file.h"
#include "capture/mp4.h"
#include "fuzz/recording.h"

namespace {

void tag(const std::filesystem::path& input_path, const std::filesystem::path& output_path) {
  qor::capture::File input(input_path, qor::capture::Create::no);
  qor::capture::File output(output_path, qor::capture::Create::yes);
  qor::capture::tag_mp4(input, output, std::filesystem::file_size(input_path), "Player_1",
                         R"({"match":"fuzz","round":3})");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qor::fuzz::Recording files = qor::fuzz::write_recording(data, size);
  try {
    tag(files.input, files.output);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const auto again = files.output.string() + ".again";
  std::filesystem::remove(again);
  try {
    tag(files.output, again);
  } catch (const std::runtime_error& failure) {
    std::fprintf(stderr, "tagging the tagged copy failed: %s\n", failure.what());
    std::abort();
  }
  return 0;
}
