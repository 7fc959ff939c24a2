// Helpers shared by the tests: a fresh temporary directory, and running a
// program (usually the built binary) with captured output.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qor::test {

// A fresh directory, by default under the system's temporary directory,
// removed with everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
  std::filesystem::path working_dir;  // empty: the test's own
  std::string stdin_data;
  bool close_stdout_early = false;  // the child's stdout is a pipe whose reader is gone
  std::filesystem::path stdout_file;  // non-empty: the child's stdout is this file (e.g. /dev/full)
};

struct ProcessResult {
  int exit_status = -1;  // -1 when the child was killed by a signal
  int term_signal = 0;
  long peak_rss_kib = 0;  // the child's largest resident set
  std::string out;
  std::string err;
};

// Reaps `pid` and fills exit_status, term_signal and peak_rss_kib.
void reap(int pid, ProcessResult& result);

// Runs `argv` (argv[0] is the program path) to completion.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Gives an outside program (ffprobe, mediainfo, unzip, javac, python3, ...)
// the C.UTF-8 locale and no message translation, whatever the test's own
// environment: in the POSIX locale such tools print a non-ASCII name as '?'.
ProcessOptions in_tool_locale(ProcessOptions options = {});

// run_process for an outside program, in_tool_locale.
ProcessResult run_tool(const std::vector<std::string>& argv, ProcessOptions options = {});

// `argv` run through env(1) with the environment and working directory of
// `options`, for BackgroundProcess, which runs its argv as given.
std::vector<std::string> through_env(const std::vector<std::string>& argv, const ProcessOptions& options);

// The path of the built rozididi_riverazuz executable.
std::string binary_path();

// True when anything is at `path`, a dangling link included.
bool present(const std::filesystem::path& path);

// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qor::test
