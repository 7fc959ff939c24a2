/*
 * Tests the frame codec: when parse decides from a header alone, how it accepts any type and flags
 * up to 7, how it splits back-to-back frames, and what encode_frame writes or refuses. The helpers
 * build wire bytes by hand, not through the codec, so both directions are checked against an
 * independent encoding.
 */
#include "ipc/frame.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "tests/support/captured_stderr.h"

namespace qor::ipc {
namespace {

// A header as a client would write it, whatever it claims.
Bytes header(std::uint8_t type, std::uint8_t flags, std::uint32_t length, std::string_view magic = "QORC") {
  Bytes bytes(magic.begin(), magic.end());
  bytes.push_back(type);
  bytes.push_back(flags);
  // Length goes out least significant byte first, so 3 becomes 03 00 00 00 after the flags byte.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return bytes;
}

Bytes frame(std::uint8_t type, std::uint8_t flags, std::string_view payload) {
  Bytes bytes = header(type, flags, static_cast<std::uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Concatenation lets a case append trailing bytes or a second frame to a buffer.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Parse, RejectsOrWaitsFromTheHeaderAlone) {
  struct Case {
    const char* name;
    Bytes input;
    ParseStatus status;
  };
  // No case holds a full frame, so the outcome rests on at most the 10 header bytes; the pairs
  // show the order of checks: magic before length, length before flags.
  const Case cases[] = {
      {"nine bytes of a good header", truncated(frame(5, 0, ""), 9), ParseStatus::need_more},
      {"nine bytes of anything", Bytes(9, 0xAB), ParseStatus::need_more},
      {"empty buffer", {}, ParseStatus::need_more},
      {"wrong magic, more bytes following", header(5, 0, 0, "QORX") + Bytes(20, 0), ParseStatus::bad_magic},
      {"wrong magic wins over a bad length", header(5, 0, 0xFFFFFFFF, "qorc"), ParseStatus::bad_magic},
      {"MAX + 1 with only the header", header(5, 0, MAX + 1), ParseStatus::too_large},
      {"too large wins over bad flags", header(5, 8, 0xFFFFFFFF), ParseStatus::too_large},
      {"MAX with only the header", header(5, 0, MAX), ParseStatus::need_more},
      {"flags 8", header(5, 8, 0), ParseStatus::bad_flags},
      {"flags 255", header(5, 255, 3), ParseStatus::bad_flags},
      {"payload one byte short", truncated(frame(5, 0, "abc"), 12), ParseStatus::need_more},
  };
  for (const Case& c : cases) {
    const ParseResult result = parse(c.input);
    EXPECT_EQ(result.status, c.status) << c.name;
    // A failed or incomplete parse must leave the result's defaults: nothing consumed and a
    // default ping frame with no payload.
    EXPECT_EQ(result.consumed, 0u) << c.name;
    EXPECT_EQ(result.frame.type, 5) << c.name;
    EXPECT_TRUE(result.frame.payload.empty()) << c.name;
  }
}

TEST(Parse, AcceptsAnyTypeAndFlagsUpToSeven) {
  struct Case {
    std::uint8_t type;
    std::uint8_t flags;
    std::string payload;
  };
  // Flags 7 is the highest accepted value, and types 200 and 0xF0 show that parse does not check
  // the type.
  const Case cases[] = {{5, 7, ""}, {0, 0, "x"}, {200, 3, std::string(9000, 'p')}, {0xF0, 0, ""}};
  for (const Case& c : cases) {
    const ParseResult result = parse(frame(c.type, c.flags, c.payload));
    ASSERT_EQ(result.status, ParseStatus::ok) << int{c.type};
    // Consumed counts the 10-byte header plus the payload, so the 9000-byte case gives 9010.
    EXPECT_EQ(result.consumed, 10 + c.payload.size());
    EXPECT_EQ(result.frame.type, c.type);
    EXPECT_EQ(result.frame.flags, c.flags);
    EXPECT_EQ(as_text(result.frame.payload), c.payload);
  }
}

TEST(Parse, TwoFramesBackToBackComeOutOneAtATime) {
  // The trailing 'Q','O' is the start of a third header, which is left for need_more once two
  // frames are removed.
  Bytes buffer = frame(5, 0, "first") + frame(2, 1, "") + Bytes{'Q', 'O'};
  ParseResult result = parse(buffer);
  ASSERT_EQ(result.status, ParseStatus::ok);
  // The first frame is 10 header bytes plus "first", 15 in all.
  EXPECT_EQ(result.consumed, 15u);
  EXPECT_EQ(as_text(result.frame.payload), "first");

  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.consumed));
  result = parse(buffer);
  ASSERT_EQ(result.status, ParseStatus::ok);
  EXPECT_EQ(result.consumed, 10u);
  EXPECT_EQ(result.frame.type, 2);
  EXPECT_EQ(result.frame.flags, 1);

  buffer.erase(buffer.begin(), buffer.begin() + 10);
  EXPECT_EQ(parse(buffer).status, ParseStatus::need_more);
}

TEST(EncodeFrame, WritesHeaderAndPayloadInOneBuffer) {
  Bytes out;
  ASSERT_TRUE(encode_frame(0x85, 0, as_bytes("pong"), out));
  EXPECT_EQ(out, frame(0x85, 0, "pong"));
  // The same output buffer is reused, so encode_frame must replace its contents rather than
  // append.
  ASSERT_TRUE(encode_frame(0xFE, 0, {}, out));
  EXPECT_EQ(out, header(0xFE, 0, 0));
}

TEST(EncodeFrame, RefusesAPayloadOverMaxWithOneLogLine) {
  // An untouched anonymous mapping: the view has the size without the memory.
  const std::size_t size = MAX + 1;
  void* area = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  Bytes out{1, 2, 3};
  test::CapturedStderr err;
  // The view is MAX + 1 = 1887436801 bytes, one over the limit, so encode_frame must refuse it and
  // leave out as {1, 2, 3}.
  EXPECT_FALSE(encode_frame(0x86, 0, ByteView(static_cast<const std::uint8_t*>(area), size), out));
  test::expect_log(err, {"serialize: payload 1887436801B excede MAX 1887436800"});
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  ::munmap(area, size);
}

}  // namespace
}  // namespace qor::ipc
