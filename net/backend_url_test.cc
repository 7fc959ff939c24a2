/*
 * A table test of to_backend_path. Each case gives the base, the announced URL, the expected
 * outcome and the path left in the output string.
 */
#include "net/backend_url.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::net {
namespace {

TEST(BackendUrl, KeepsDownloadsOnTheBase) {
  struct Case {
    std::string base;
    std::string url;
    BackendUrl outcome;
    std::string path;
  };
  const Case cases[] = {
      {"https://a", "https://a/p/1", BackendUrl::ok, "/p/1"},
      {"https://a", "/p/1?x=y", BackendUrl::ok, "/p/1?x=y"},
      {"https://a", "https://b/p/1", BackendUrl::other_host, ""},
      {"https://a", "https://ab/p/1", BackendUrl::invalid, "b/p/1"},
      {"https://a", "https://a@evil/p", BackendUrl::invalid, "@evil/p"},
      {"https://a", "p/1", BackendUrl::invalid, "p/1"},
      {"https://a", "https://a", BackendUrl::invalid, ""},
      {"https://a", "", BackendUrl::invalid, ""},
      {"https://a/", "https://a/p/1", BackendUrl::invalid, "p/1"},
      {"https://a", "http://a/p/1", BackendUrl::invalid, "http://a/p/1"},
  };
  for (const Case& c : cases) {
    // Seeded with junk so that each case also shows `path` is cleared first, including the empty
    // result after other_host.
    std::string path = "stale";
    EXPECT_EQ(to_backend_path(c.base, c.url, path), c.outcome) << c.base << " " << c.url;
    EXPECT_EQ(path, c.path) << c.base << " " << c.url;
  }
}

}  // namespace
}  // namespace qor::net
