// Standard error (descriptor 2) diverted into memory while the object lives,
// so that a test can assert the exact diagnostic lines that the code under
// test writes. One capture at a time; test code, one thread.
#pragma once

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

namespace qor::test {

class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();  // puts standard error back
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // What was written since the capture began or since the last take().
  std::string take();

 private:
  int saved_fd_ = -1;
  int memory_fd_ = -1;
};

// The lines that log_line writes for `messages`, in order.
std::string log_lines(std::initializer_list<std::string_view> messages);

// Expects the capture to hold exactly the diagnostic lines of `messages` (none:
// nothing at all), and empties it.
void expect_log(CapturedStderr& captured, std::initializer_list<std::string_view> messages,
                std::source_location where = std::source_location::current());

}  // namespace qor::test
