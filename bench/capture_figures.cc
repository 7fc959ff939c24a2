#include "bench/figures.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qor::bench {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t TARGET_SIZE = 2ULL * 1024 * 1024 * 1024;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) std::fprintf(stderr, "bench: failed (%d): %s\n", status, command.c_str());
  return status == 0;
}

// The output is removed and its freed blocks synced outside the timing, so
// one run's cleanup does not slow the next.
double timed(const std::string& command, const fs::path& output) {
  const double seconds = seconds_of([&] { run(command); });
  fs::remove(output);
  run("sync");
  return seconds;
}

// A short high-bitrate recording repeated by stream copy until it reaches
// 2 GiB: every byte is real media that a remuxer has to copy. `muxer_options`
// go to the last ffmpeg run, the one that writes the whole recording.
fs::path make_recording(const fs::path& scratch, const std::string& extension,
                        const std::string& muxer_options) {
  const fs::path piece = scratch / ("piece." + extension);
  const fs::path list = scratch / ("list-" + extension + ".txt");
  const fs::path whole = scratch / ("recording." + extension);
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 4 -c:v mjpeg -q:v 1 " +
      quoted(piece));
  const std::uintmax_t copies = TARGET_SIZE / fs::file_size(piece) + 1;
  std::ofstream(list) << [&] {
    std::string lines;
    for (std::uintmax_t i = 0; i < copies; ++i) lines += "file " + quoted(piece) + "\n";
    return lines;
  }();
  run("ffmpeg -v error -y -f concat -safe 0 -i " + quoted(list) + " -map 0 -c copy " + muxer_options +
      " " + quoted(whole));
  fs::remove(piece);
  fs::remove(list);
  // Written back before anything is timed, so that no timed run shares the
  // disk with the recording's 2 GiB of dirty pages.
  run("sync");
  return whole;
}

enum class VersusRemux { no, yes };

void tag_figures(int runs, const fs::path& scratch, const std::string& extension, const std::string& label,
                 const std::string& muxer_options, VersusRemux versus_remux, std::vector<Figure>& figures) {
  const fs::path recording = make_recording(scratch, extension, muxer_options);
  const fs::path output = scratch / ("out." + extension);
  const fs::path metadata = scratch / "metadata.json";
  std::ofstream(metadata) << R"({"game":"bench","session":1})";
  const std::string size = std::to_string(fs::file_size(recording) / (1024 * 1024)) + " MiB";
  const std::string tag = std::string(QOR_BINARY_PATH) + " --tag-capture " + quoted(recording) + " " +
                          quoted(output) + " bench-player " + quoted(metadata);
  const std::string copy = "dd if=" + quoted(recording) + " of=" + quoted(output) +
                           " bs=1M conv=fsync status=none";
  const std::string remux = "ffmpeg -v error -y -i " + quoted(recording) +
                            " -map 0 -c copy -metadata artist=bench-player -metadata comment=bench " +
                            quoted(output) + " && sync " + quoted(output);
  const auto program = [&] { return timed(tag, output); };
  Figure versus_copy{"tagging a " + size + " " + label + " recording",
                     "a 1 MiB-buffer copy of the file with fsync (dd bs=1M conv=fsync)", 0, 0, 1.2, ""};
  measure_side_by_side(runs, program, [&] { return timed(copy, output); }, versus_copy);
  figures.push_back(versus_copy);
  progress(figures.back());
  if (versus_remux == VersusRemux::yes) {
    Figure versus_ffmpeg{"tagging a " + size + " " + label + " recording",
                         "ffmpeg's stream copy with new metadata, then sync of its output", 0, 0, 1.0, ""};
    measure_side_by_side(runs, program, [&] { return timed(remux, output); }, versus_ffmpeg);
    figures.push_back(versus_ffmpeg);
    progress(figures.back());
  }
  fs::remove(recording);
  fs::remove(metadata);
}

}  // namespace

void capture_figures(int runs, const fs::path& scratch, std::vector<Figure>& figures) {
  fs::create_directories(scratch);
  tag_figures(runs, scratch, "mp4", "MP4", "", VersusRemux::yes, figures);
  tag_figures(runs, scratch, "mkv", "Matroska", "", VersusRemux::yes, figures);
  // The movie box first: rebuilt in place, so all the media moves by its growth.
  tag_figures(runs, scratch, "mp4", "faststart MP4", "-movflags +faststart", VersusRemux::no, figures);
  fs::remove_all(scratch);
}

}  // namespace qor::bench
