#include "bundle/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle/test_package.h"
#include "crypto/random.h"
#include "tests/support/captured_stderr.h"

namespace qor::bundle {
namespace {

TEST(Assemble, RefusesPlansItCannotWrite) {
  ASSERT_TRUE(crypto::rng_init());
  DerivedKeys keys;
  ASSERT_TRUE(derive_keys(test::session_key(), keys));
  const Bytes short_blob(10, 0);
  // The entry is made inside the loop: GCC 12 at -O3 takes the strings of a
  // table of PlannedEntry records for uninitialised (a false report).
  struct Case {
    std::uint32_t size;
    const Bytes* bytes;
    std::size_t copies;
    std::string message;
  };
  const Case cases[] = {
      {28, nullptr, 1, "merge: entry sin origen: m :: p"},
      {28, &short_blob, 1, "merge: entry sin origen: m :: p"},
      {4294967295u, nullptr, 4, "merge: el modpack es demasiado grande"},
  };
  for (const Case& c : cases) {
    const PlannedEntry entry{"p", false, 0, c.size, nullptr, c.bytes};
    PlannedMod mod{"m", "m", "1", "", std::vector<PlannedEntry>(c.copies, entry)};
    Bytes out(5, 1);
    std::uint64_t written = 9;
    qor::test::CapturedStderr captured_stderr;
    EXPECT_FALSE(assemble({mod}, keys, out, written));
    qor::test::expect_log(captured_stderr, {c.message});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(written, 0u);
  }
}

}  // namespace
}  // namespace qor::bundle
