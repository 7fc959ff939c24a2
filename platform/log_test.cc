/*
 * Captures standard error to check the exact bytes of a line, its escaping, and the hexadecimal
 * codes.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/captured_stderr.h"

namespace qor::platform {
namespace {

TEST(Log, WritesOnePrefixedLine) {
  test::CapturedStderr err;
  log_line("fallo de prueba: -0x12");
  EXPECT_EQ(err.take(), "[sentrel/err] fallo de prueba: -0x12\n");
}

TEST(Log, ControlCharactersAreEscapedSoNoLineCanBeForged) {
  test::CapturedStderr err;
  log_line("cuerpo=a\n[sentrel/err] falso\r\t\x1b[2J\x7f ñ fin");
  // The line feed becomes \x0a, so the forged prefix stays inside the one real line; the UTF-8 ñ
  // passes through as is.
  EXPECT_EQ(err.take(), "[sentrel/err] cuerpo=a\\x0a[sentrel/err] falso\\x0d\\x09\\x1b[2J\\x7f ñ fin\n");
}

TEST(Log, ErrorCodeIsLowercaseHexMagnitude) {
  EXPECT_EQ(error_code(-0x12), "-0x12");
  EXPECT_EQ(error_code(-0x6c00), "-0x6c00");
  // The most negative 32-bit value still gives its full magnitude.
  EXPECT_EQ(error_code(-0x7fffffff - 1), "-0x80000000");
  EXPECT_EQ(error_code(0x1c8000a4), "-0x1c8000a4");
  // A positive code above INT_MAX keeps every digit.
  EXPECT_EQ(error_code(0x80000005), "-0x80000005");
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace qor::platform
