/*
 * Tests for reading and writing the manifest JSON document. Most parse checks go through
 * capture_parse, which returns both the result and the exact log line. The tests cover good and
 * defaulted documents, each class of rejected input with its message, the nesting limit, partial
 * results after a type error, compact sorted output with a round trip, and the `.class` path rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "bundle/manifest.h"
#include "tests/support/captured_stderr.h"

namespace qor::bundle {
namespace {

// Captures stderr around the parse, so a test can compare the whole log line or require that
// nothing was logged.
std::string capture_parse(std::string_view text, Manifest& manifest, bool& ok) {
  qor::test::CapturedStderr err;
  ok = parse_manifest_from_json(text, manifest);
  return err.take();
}

TEST(ParseManifest, ReadsGoodDocuments) {
  struct Case {
    const char* text;
    std::size_t mods;
  };
  // Unknown keys, including "format", are ignored, and an empty mod object is kept with its
  // defaults.
  const Case cases[] = {
      {R"({"mods":[]})", 0},
      {R"({"format":7,"mods":[]})", 0},
      {R"({"mods":[{}]})", 1},
      {R"({"mods":[{"id":"x","extra":[1,2]},{"id":"y"}],"other":true})", 2},
  };
  for (const Case& c : cases) {
    // The stale mod shows that a successful parse replaces the mods instead of appending to them.
    Manifest manifest{{Mod{"stale"}}};
    bool ok = false;
    EXPECT_EQ(capture_parse(c.text, manifest, ok), "") << c.text;
    EXPECT_TRUE(ok) << c.text;
    EXPECT_EQ(manifest.mods.size(), c.mods) << c.text;
  }
}

// The entries with an empty path, a zero size or no path are dropped silently. The parse still
// succeeds.
TEST(ParseManifest, FillsDefaultsAndDropsUnusableEntries) {
  Manifest manifest;
  ASSERT_TRUE(parse_manifest_from_json(R"({"mods":[
      {"id":"m","version":"2","pack_sha256":"ff","entries":[
        {"path":"a/B.class","is_class":true,"offset":64,"size":40},
        {"path":"c.txt","size":5},
        {"path":"","size":40},
        {"path":"zero","size":0},
        {"size":40}]},
      {"name":"Nameless"},
      {"id":"n","entries":{"path":"x","size":40}}]})",
                                       manifest));
  ASSERT_EQ(manifest.mods.size(), 3u);
  const Mod& m = manifest.mods[0];
  EXPECT_EQ(m.id, "m");
  EXPECT_EQ(m.name, "m");  // a missing name is the id
  EXPECT_EQ(m.version, "2");
  EXPECT_EQ(m.pack_sha256, "ff");
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].path, "a/B.class");
  EXPECT_TRUE(m.entries[0].is_class);
  EXPECT_EQ(m.entries[0].offset, 64u);
  EXPECT_EQ(m.entries[0].size, 40u);
  EXPECT_EQ(m.entries[1].path, "c.txt");
  EXPECT_FALSE(m.entries[1].is_class);
  EXPECT_EQ(m.entries[1].offset, 0u);
  EXPECT_EQ(m.entries[1].size, 5u);  // kept; the reader refuses it later
  EXPECT_EQ(manifest.mods[1].id, "");
  EXPECT_EQ(manifest.mods[1].name, "Nameless");
  EXPECT_EQ(manifest.mods[1].version, "");
  // read_mod returns the mod without entries when "entries" is an object rather than an array.
  EXPECT_TRUE(manifest.mods[2].entries.empty());  // "entries" not an array
}

// Shape errors have a fixed message. Syntax, type and range errors share a prefix followed by the
// library's description.
TEST(ParseManifest, RejectsBadInputWithItsMessage) {
  const std::string shape = "[sentrel/err] manifest: shape inválida (no es { mods: [...] })\n";
  const std::string prefix = "[sentrel/err] manifest JSON parse falló: ";
  struct Case {
    const char* text;
    std::string message;  // whole line, or its beginning when it ends with ": "
  };
  // `"is_class":1` fails because a number is not a boolean, and `"size":true` fails because
  // number_or_zero refuses booleans. The range cases cover a negative integer, 2^64 (which parses
  // as a float), 1e30, one above the uint32 maximum, and a float beyond it.
  const Case cases[] = {
      {"{}", shape},
      {"[]", shape},
      {R"({"mods":{}})", shape},
      {R"({"mods":null})", shape},
      {"", prefix},
      {R"({"mods":[]} // comment)", prefix},
      {R"({"mods":[)", prefix},
      {R"({"mods":[1]})", prefix},
      {R"({"mods":[{"id":5}]})", prefix},
      {R"({"mods":[{"name":false}]})", prefix},
      {R"({"mods":[{"version":1}]})", prefix},
      {R"({"mods":[{"pack_sha256":[]}]})", prefix},
      {R"({"mods":[{"entries":["x"]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":1,"size":40}]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":"p","is_class":1,"size":40}]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":"p","offset":"64","size":40}]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":"p","size":true}]}]})", prefix},
      // Numbers the fields cannot hold.
      {R"({"mods":[{"entries":[{"path":"p","offset":-1,"size":40}]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":"p","offset":18446744073709551616,"size":40}]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":"p","offset":1e30,"size":40}]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":"p","size":4294967296}]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":"p","size":-40}]}]})", prefix},
      {R"({"mods":[{"entries":[{"path":"p","size":1e10}]}]})", prefix},
  };
  for (const Case& c : cases) {
    Manifest manifest{{Mod{"kept"}}};
    bool ok = true;
    const std::string err = capture_parse(c.text, manifest, ok);
    EXPECT_FALSE(ok) << c.text;
    if (c.message == prefix) {
      // The size check requires a description after the prefix, not just the newline.
      EXPECT_TRUE(err.starts_with(prefix) && err.ends_with("\n") && err.size() > prefix.size() + 1)
          << c.text << " -> " << err;
    } else {
      EXPECT_EQ(err, c.message) << c.text;
    }
    // A shape error is found before `mods` is cleared, so the seeded mod must survive.
    if (c.message == shape) {
      EXPECT_EQ(manifest.mods.size(), 1u) << "left unchanged: " << c.text;
    }
  }
}

// With 100000 open brackets the document is far over the depth limit. It is refused by the nesting
// check before json::parse runs.
TEST(ParseManifest, DeeplyNestedDocumentIsRefusedBeforeParsing) {
  const std::string text = R"({"mods":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  Manifest manifest{{Mod{"kept"}}};
  bool ok = true;
  EXPECT_EQ(capture_parse(text.c_str(), manifest, ok), "[sentrel/err] manifest: JSON anidado a más de 64 niveles\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(manifest.mods.size(), 1u);
}

// This ties the test to the JSON library's exact wording of the syntax error.
TEST(ParseManifest, SyntaxErrorCarriesTheParserDescription) {
  Manifest manifest;
  bool ok = true;
  EXPECT_EQ(capture_parse("{", manifest, ok),
            "[sentrel/err] manifest JSON parse falló: [json.exception.parse_error.101] parse error at "
            "line 1, column 2: syntax error while parsing object key - unexpected end of input; "
            "expected string literal\n");
}

TEST(ParseManifest, NumberOutOfRangeNamesTheField) {
  Manifest manifest;
  bool ok = true;
  // 4294967296 is 2^32, one above the uint32 maximum, so fits() fails and the 406 range error
  // names the key.
  EXPECT_EQ(capture_parse(R"({"mods":[{"entries":[{"path":"p","size":4294967296}]}]})", manifest, ok),
            "[sentrel/err] manifest JSON parse falló: [json.exception.out_of_range.406] \"size\" fuera "
            "de rango: 4294967296\n");
  // A float the field can hold converts as before.
  ASSERT_TRUE(parse_manifest_from_json(R"({"mods":[{"entries":[{"path":"p","offset":64.0,"size":40}]}]})",
                                       manifest));
  // 64.0 is a float below 2^64, so fits() accepts it and it converts to 64.
  EXPECT_EQ(manifest.mods[0].entries[0].offset, 64u);
}

TEST(ParseManifest, TypeErrorKeepsTheModsCompletedBeforeIt) {
  Manifest manifest{{Mod{"old"}}};
  bool ok = true;
  // `mods` is cleared before the loop, so "old" is gone. The first two mods are kept when the
  // third element, 7, throws.
  capture_parse(R"({"mods":[{"id":"first"},{"id":"second"},7]})", manifest, ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(manifest.mods.size(), 2u);
  EXPECT_EQ(manifest.mods[1].id, "second");
}

// Keys come out in ascending order, an empty pack_sha256 is left out, and non-ASCII text is
// written unescaped while the inner quotes are escaped.
TEST(SerializeManifest, WritesCompactSortedKeys) {
  EXPECT_EQ(serialize_manifest_to_json({}), R"({"format":1,"mods":[]})");
  Manifest manifest;
  manifest.mods.push_back({"m", "Módulo \"uno\"", "", "", {{"a/B.class", true, 64, 40}, {"c", false, 104, 29}}});
  manifest.mods.push_back({"n", "n", "2", "abc", {}});
  EXPECT_EQ(serialize_manifest_to_json(manifest),
            R"({"format":1,"mods":[{"entries":[{"is_class":true,"offset":64,"path":"a/B.class","size":40},)"
            R"({"is_class":false,"offset":104,"path":"c","size":29}],"id":"m","name":"Módulo \"uno\"",)"
            R"("version":""},{"entries":[],"id":"n","name":"n","pack_sha256":"abc","version":"2"}]})");
}

TEST(SerializeManifest, ReadsBackTheSameManifest) {
  Manifest manifest;
  // The largest uint64 offset and uint32 size check that the unsigned path of fits() accepts its
  // bounds exactly.
  manifest.mods.push_back({"m", "M", "1.0", "", {{"x/Y.class", true, 18446744073709551615u, 4294967295u}}});
  manifest.mods.push_back({"", "", "", "ff", {}});
  Manifest back;
  ASSERT_TRUE(parse_manifest_from_json(serialize_manifest_to_json(manifest), back));
  ASSERT_EQ(back.mods.size(), 2u);
  EXPECT_EQ(back.mods[0].name, "M");
  EXPECT_EQ(back.mods[0].entries[0].offset, 18446744073709551615u);
  EXPECT_EQ(back.mods[0].entries[0].size, 4294967295u);
  EXPECT_EQ(back.mods[1].pack_sha256, "ff");
  // A present but empty name stays empty instead of falling back to the id, so writing the
  // read-back manifest gives the same text.
  EXPECT_EQ(serialize_manifest_to_json(back), serialize_manifest_to_json(manifest));
}

TEST(IsClassPath, NeedsMoreThanTheSuffix) {
  EXPECT_TRUE(is_class_path("A.class"));
  // ".class" alone is six characters, not more than six. The suffix match is case-sensitive.
  EXPECT_FALSE(is_class_path(".class"));
  EXPECT_FALSE(is_class_path("A.classx"));
  EXPECT_FALSE(is_class_path("A.CLASS"));
}

}  // namespace
}  // namespace qor::bundle
