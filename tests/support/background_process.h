// A program that runs beside the test while the test talks to it, with its
// standard output and error going to files. One thread owns it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qor::test {

class BackgroundProcess {
 public:
  // Starts `argv` (argv[0] is the program path); its output goes to files in
  // `output_dir`, which must outlive this object.
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_dir);
  // Kills the process if it still runs, and reaps it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  void send_signal(int signal_number);
  // -1 once the process has been reaped.
  int pid() const { return pid_; }
  // Its exit status and output once it has ended; nullopt if it still runs
  // after `limit`.
  std::optional<ProcessResult> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  int pid_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

}  // namespace qor::test
