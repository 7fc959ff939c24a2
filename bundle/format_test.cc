/*
 * Unit tests of the header codec and the little-endian appenders. A 64-byte header with a distinct
 * value in every field is built with w_u16, w_u32 and w_u64, so a wrong offset or byte order in
 * decoding shows up as a mismatched field. The rejection cases check both the false result and the
 * exact log line captured from standard error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bundle/format.h"
#include "crypto/hash.h"
#include "tests/support/captured_stderr.h"

namespace qor::bundle {
namespace {

// A 64-byte header: magic, the given version, flags 0x0102, index at
// 0x1122334455667788 of size 0x99aabbcc, MAC bytes 0xe0 + i, reserved 0xff.
Bytes header_bytes(std::uint16_t version) {
  Bytes bytes(MAGIC.begin(), MAGIC.end());
  w_u16(bytes, version);
  w_u16(bytes, 0x0102);
  w_u64(bytes, 0x1122334455667788);
  w_u32(bytes, 0x99aabbcc);
  // Thirty-two distinct MAC bytes, 0xe0 to 0xff, so a shifted or shortened copy changes the
  // expected hex.
  for (std::uint8_t i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(0xe0 + i));
  w_u32(bytes, 0xffffffff);
  return bytes;
}

TEST(HeaderFromBytes, DecodesEveryFieldLittleEndian) {
  Bytes bytes = header_bytes(1);
  ASSERT_EQ(bytes.size(), HEADER_SIZE);
  // The extra byte shows that from_bytes reads only the first HEADER_SIZE bytes of a longer
  // buffer.
  bytes.push_back(0x42);  // a container is normally passed whole
  Header header;
  ASSERT_TRUE(Header::from_bytes(bytes, header));
  EXPECT_EQ(header.version, 1);
  EXPECT_EQ(header.flags, 0x0102);
  EXPECT_EQ(header.index_offset, 0x1122334455667788u);
  EXPECT_EQ(header.index_size, 0x99aabbccu);
  EXPECT_EQ(crypto::to_hex(header.hmac),
            "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(HeaderFromBytes, RejectsBadInputWithItsMessage) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  Bytes short_buffer = header_bytes(1);
  short_buffer.pop_back();
  Bytes wrong_padding = header_bytes(1);
  // Byte 10 is one of the zero bytes after the name, so this case shows that the whole twelve-byte
  // magic is compared, not just the name.
  wrong_padding[10] = 'X';
  Bytes wrong_name = header_bytes(1);
  wrong_name[0] = 'q';
  const Case cases[] = {
      {"empty", {}, "bundle header: buffer demasiado corto (0B)\n"},
      {"63 bytes", short_buffer, "bundle header: buffer demasiado corto (63B)\n"},
      {"magic padding", wrong_padding, "bundle header: magic no matchea\n"},
      {"magic name", wrong_name, "bundle header: magic no matchea\n"},
      {"version 0", header_bytes(0), "bundle header: version desconocida 0\n"},
      {"version 2", header_bytes(2), "bundle header: version desconocida 2\n"},
      {"version 513", header_bytes(513), "bundle header: version desconocida 513\n"},
  };
  for (const Case& c : cases) {
    Header header;
    qor::test::CapturedStderr err;
    EXPECT_FALSE(Header::from_bytes(c.bytes, header)) << c.name;
    // The captured text must match the message with this prefix and its newline, so any change to
    // a log wording fails its case.
    EXPECT_EQ(err.take(), "[sentrel/err] " + c.message) << c.name;
  }
}

TEST(HeaderFromBytes, UnknownVersionStillFillsTheHeader) {
  Header header;
  qor::test::CapturedStderr err;
  EXPECT_FALSE(Header::from_bytes(header_bytes(2), header));
  err.take();
  // Version 2 is refused, yet the other fields were already decoded before the check.
  EXPECT_EQ(header.version, 2);
  EXPECT_EQ(header.index_offset, 0x1122334455667788u);
  EXPECT_EQ(header.index_size, 0x99aabbccu);
}

TEST(WriteHeader, RoundTripsAndZeroesTheReservedField) {
  Header header;
  header.flags = 7;
  header.index_offset = 64;
  header.index_size = 1234;
  header.hmac.fill(0xab);
  // The buffer starts filled with 0xee, so a reserved field left unwritten would show as nonzero.
  Bytes bytes(HEADER_SIZE, 0xee);
  write_header(header, bytes);
  EXPECT_TRUE(std::all_of(bytes.begin() + RESERVED_OFFSET, bytes.end(), [](auto b) { return b == 0; }));
  Header decoded;
  ASSERT_TRUE(Header::from_bytes(bytes, decoded));
  EXPECT_EQ(decoded.flags, 7);
  EXPECT_EQ(decoded.index_offset, 64u);
  EXPECT_EQ(decoded.index_size, 1234u);
  EXPECT_EQ(decoded.hmac, header.hmac);
}

TEST(LooksLikePackage, NeedsOnlyTheNineNameBytes) {
  EXPECT_TRUE(looks_like_package(as_bytes("QORMODPKG")));
  // Version 9 in this header does not matter; only the name bytes are checked.
  EXPECT_TRUE(looks_like_package(header_bytes(9)));
  EXPECT_FALSE(looks_like_package(as_bytes("QORMODPK")));
  // A wrong ninth byte fails, so all nine name bytes are compared.
  EXPECT_FALSE(looks_like_package(as_bytes("QORMODPKX")));
}

TEST(WU32, AppendsLeastSignificantByteFirst) {
  Bytes out{0x01};
  w_u32(out, 0x04030201);
  // Zero still appends four bytes.
  w_u32(out, 0);
  EXPECT_EQ(out, (Bytes{0x01, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qor::bundle
