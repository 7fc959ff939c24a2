/*
 * Checks SignatureDb against signature-list documents. A load that succeeds must replace the whole
 * list with exactly the expected signatures, and every rejected document, including one nested
 * past the depth limit, must leave the earlier list untouched, whether that list is built in or
 * came from an earlier download. The tests also check what the built-in list guarantees, how the
 * constructor lowers patterns and drops empty ones, and what detection_type_name gives for named
 * and out-of-range kinds. Each table-driven case starts from a fresh builtin_signature_db(), so no
 * case sees another case's load.
 */
#include "security/signature_db.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/captured_stderr.h"

namespace qor::security {

// Readable failure messages for lists of signatures.
void PrintTo(const Signature& s, std::ostream* os) {
  *os << "{" << s.id << ", " << detection_type_name(s.type) << ", \"" << s.pattern << "\", \""
      << s.cheat_name << "\", " << int{s.severity} << "}";
}

namespace {

using enum DetectionType;

// Defaults match Signature's own member initializers (process_name, id 0, "unknown", severity 5),
// so a case only spells out what a loaded element sets. The braces follow Signature's field order:
// id, type, pattern, cheat_name, severity.
Signature sig(std::string pattern, DetectionType type = process_name, std::uint64_t id = 0,
              std::string cheat_name = "unknown", std::uint8_t severity = 5) {
  return {id, type, std::move(pattern), std::move(cheat_name), severity};
}

// Wraps comma-separated element texts into a full document. doc("") gives an empty "signatures"
// array, which the loader must reject because no signature is left.
std::string doc(const std::string& elements) { return R"({"signatures":[)" + elements + "]}"; }

// One accepted document: a name for failure messages, the raw text, and the exact list the
// database must hold afterwards.
struct GoodCase {
  const char* name;
  std::string text;
  std::vector<Signature> expected;
};

// Worked numbers for the cases below: severity 261 is 256 + 5, so its low byte is 5. Severity -1
// cast to 8 bits is 255, and -1.5 truncates to the 32-bit integer -1 first, also giving 255. Id -1
// wraps to 2^64 - 1, and id 7.9 truncates to 7. In the skipped-elements case, jvm_thread_inject is
// not a signature kind, "" and an absent pattern are both empty, and "nonsense" names no kind, so
// only "C" survives, lowered to "c".
TEST(SignatureDb, LoadReplacesTheWholeList) {
  const GoodCase cases[] = {
      {"pattern only", doc(R"({"pattern":"ABC"})"), {sig("abc")}},
      {"every key", doc(R"({"id":7,"pattern":"x","cheat_name":"Tool","severity":3,"type":"window_title"})"),
       {sig("x", window_title, 7, "Tool", 3)}},
      {"each signature kind",
       doc(R"({"pattern":"a","type":"process_name"},{"pattern":"b","type":"process_path"},)"
           R"({"pattern":"c","type":"window_class"},{"pattern":"d","type":"window_title"},)"
           R"({"pattern":"e","type":"jvm_module_name"})"),
       {sig("a"), sig("b", process_path), sig("c", window_class), sig("d", window_title),
        sig("e", jvm_module_name)}},
      {"severity 261 keeps its low byte", doc(R"({"pattern":"a","severity":261})"), {sig("a", process_name, 0, "unknown", 5)}},
      {"severity 4.9 is truncated", doc(R"({"pattern":"a","severity":4.9})"), {sig("a", process_name, 0, "unknown", 4)}},
      {"severity true", doc(R"({"pattern":"a","severity":true})"), {sig("a", process_name, 0, "unknown", 1)}},
      {"severity false", doc(R"({"pattern":"a","severity":false})"), {sig("a", process_name, 0, "unknown", 0)}},
      {"severity -1", doc(R"({"pattern":"a","severity":-1})"), {sig("a", process_name, 0, "unknown", 255)}},
      {"severity -1.5 truncates toward zero", doc(R"({"pattern":"a","severity":-1.5})"),
       {sig("a", process_name, 0, "unknown", 255)}},
      {"id above 2^63 stays unsigned", doc(R"({"pattern":"a","id":9223372036854775809})"),
       {sig("a", process_name, 9223372036854775809u)}},
      {"negative id wraps", doc(R"({"pattern":"a","id":-1})"), {sig("a", process_name, 18446744073709551615u)}},
      {"fractional id is truncated", doc(R"({"pattern":"a","id":7.9})"), {sig("a", process_name, 7)}},
      {"only A to Z are lowered", doc("{\"pattern\":\"\xC3\x81" "Bc-Z\"}"), {sig("\xC3\x81" "bc-z")}},
      {"empty cheat name stays empty", doc(R"({"pattern":"a","cheat_name":""})"), {sig("a", process_name, 0, "")}},
      {"skipped elements do not stop the walk",
       doc(R"({"pattern":"a","type":"jvm_thread_inject"},{"pattern":""},{"type":"process_path"},)"
           R"({"pattern":"B","type":"nonsense"},{"pattern":"C"})"),
       {sig("c")}},
      {"order and duplicates kept", doc(R"({"pattern":"b"},{"pattern":"a"},{"pattern":"b"})"),
       {sig("b"), sig("a"), sig("b")}},
      {"other keys ignored", R"({"version":3,"signatures":[{"pattern":"a","note":[1,2]}]})", {sig("a")}},
  };
  // Every case starts from the non-empty built-in list, so an exact match with `expected` proves
  // that the load replaced the list rather than appending to it.
  for (const auto& c : cases) {
    SignatureDb db = builtin_signature_db();
    EXPECT_TRUE(db.load_from_json(as_bytes(c.text))) << c.name;
    EXPECT_EQ(db.signatures(), c.expected) << c.name;
  }
}

// Boundary cases rejected here: -1.0 fails because the range check needs a value strictly above
// -1.0. 1e30 is at least 2^64, and 3e9 is at least 2^31. A boolean id fails even though a boolean
// severity is accepted. A pattern byte that is not UTF-8 makes the parser fail.
TEST(SignatureDb, RejectedDocumentLeavesTheListAsItWas) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty list", doc("")},
      {"every element skipped", doc(R"({"pattern":"a","type":"jvm_thread_inject"},{"pattern":""})")},
      {"root array", "[]"},
      {"root string", R"("signatures")"},
      {"root null", "null"},
      {"empty text", ""},
      {"truncated document", R"({"signatures":[{"pattern":"a"})"},
      {"trailing garbage", doc(R"({"pattern":"a"})") + "x"},
      {"no signatures key", R"({"signature":[{"pattern":"a"}]})"},
      {"signatures not an array", R"({"signatures":{"pattern":"a"}})"},
      {"element not an object", doc(R"({"pattern":"a"},"b")")},
      {"id as a string fails even among valid elements", doc(R"({"pattern":"a"},{"pattern":"b","id":"7"})")},
      {"id as a boolean", doc(R"({"pattern":"a","id":true})")},
      {"id as null", doc(R"({"pattern":"a","id":null})")},
      {"fractional id below zero's range", doc(R"({"pattern":"a","id":-1.0})")},
      {"fractional id beyond 64 bits", doc(R"({"pattern":"a","id":1e30})")},
      {"pattern as a number", doc(R"({"pattern":5})")},
      {"cheat name as a number", doc(R"({"pattern":"a","cheat_name":1})")},
      {"severity as a string", doc(R"({"pattern":"a","severity":"5"})")},
      {"fractional severity beyond 32 bits", doc(R"({"pattern":"a","severity":3e9})")},
      {"type as a number", doc(R"({"pattern":"a","type":0})")},
      {"bad key in an element that would be skipped", doc(R"({"pattern":"a"},{"pattern":"","id":"7"})")},
      {"text that is not UTF-8", doc("{\"pattern\":\"\xFF\"}")},
  };
  // Kept apart as the reference, because each case's own `db` may be the one that gets changed.
  const SignatureDb builtin = builtin_signature_db();
  for (const auto& c : cases) {
    SignatureDb db = builtin_signature_db();
    EXPECT_FALSE(db.load_from_json(as_bytes(c.text))) << c.name;
    EXPECT_EQ(db.signatures(), builtin.signatures()) << c.name;
  }
}

// 100000 opening brackets inside an element's extra key: the depth check must refuse the text
// before parsing, with the single log line. The message expected below says the limit is 64
// levels.
TEST(SignatureDb, DeeplyNestedDocumentIsRefusedWithOneLine) {
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  SignatureDb db = builtin_signature_db();
  // Collects standard error for this scope, so expect_log can require that exactly this one line
  // was written.
  test::CapturedStderr err;
  EXPECT_FALSE(db.load_from_json(as_bytes(doc(R"({"pattern":"a","extra":)" + nested + "}"))));
  test::expect_log(err, {"firmas: JSON anidado a más de 64 niveles — se conserva la lista anterior"});
  EXPECT_EQ(db.signatures(), builtin_signature_db().signatures());
}

// The database starts empty and takes a first download. The second document fails on a string
// severity, and the first download must remain, so a rejection keeps any earlier list, not just
// the built-in one.
TEST(SignatureDb, RejectedDocumentKeepsAnEarlierDownload) {
  SignatureDb db;
  ASSERT_TRUE(db.load_from_json(as_bytes(doc(R"({"pattern":"first"})"))));
  EXPECT_FALSE(db.load_from_json(as_bytes(doc(R"({"pattern":"second","severity":"x"})"))));
  EXPECT_EQ(db.signatures(), std::vector{sig("first")});
}

// Each built-in entry has its id at or above BUILTIN_ID_BASE (top bit set), a signature kind, and
// a non-empty pattern with no ASCII capital letter. That is the same form the loader gives to
// downloaded entries.
TEST(SignatureDb, BuiltinListIsWellFormed) {
  const SignatureDb db = builtin_signature_db();
  const auto& list = db.signatures();
  ASSERT_FALSE(list.empty());
  for (const auto& s : list) {
    EXPECT_GE(s.id, BUILTIN_ID_BASE) << s.pattern;
    // This comparison relies on the signature kinds being the enum values up to jvm_module_name.
    EXPECT_LE(static_cast<int>(s.type), static_cast<int>(jvm_module_name)) << s.pattern;
    EXPECT_FALSE(s.pattern.empty());
    for (char c : s.pattern) EXPECT_FALSE(c >= 'A' && c <= 'Z') << s.pattern;
  }
}

// The empty pattern is dropped and "AbC" is lowered, matching what load_from_json does to
// downloaded elements.
TEST(SignatureDb, ConstructionLowersPatternsAndDropsEmptyOnes) {
  const SignatureDb db({sig("AbC"), sig("")});
  EXPECT_EQ(db.signatures(), std::vector{sig("abc")});
}

// Values 10 and 255 name no kind and must map to "unknown" rather than fail.
TEST(DetectionType, NamesAndUnknownValues) {
  EXPECT_EQ(detection_type_name(process_name), "process_name");
  EXPECT_EQ(detection_type_name(jvm_module_name), "jvm_module_name");
  EXPECT_EQ(detection_type_name(jvm_thread_inject), "jvm_thread_inject");
  EXPECT_EQ(detection_type_name(jvm_attach_injector), "jvm_attach_injector");
  EXPECT_EQ(detection_type_name(static_cast<DetectionType>(10)), "unknown");
  EXPECT_EQ(detection_type_name(static_cast<DetectionType>(255)), "unknown");
}

}  // namespace
}  // namespace qor::security
