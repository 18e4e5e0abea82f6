/*
 * Drives the JSON layer from raw text to typed records and back, comparing either the refusal code
 * or the exact text written. Canonical output is checked against a shared case file, which a
 * fixture loads and two maps keyed by record name connect to the C++ types. The walk, the strict
 * and lenient decoders and base64 are checked with tables of inputs held in the tests. Small probe
 * records declare their members through fields(), and helper functions build texts that sit
 * exactly on a limit or just beyond it.
 */
#include "security/core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "security/core/desktop.hpp"
#include "security/core/protocol.hpp"
#include "security/core/record.hpp"

namespace velkoran::json {
namespace {

using protocol::Command;
using protocol::Grant;
using protocol::Request;
using protocol::Signed;

// Every kind of field, each omitted when empty, beside one that never is.
struct OmitProbe {
  // Declared without kOmitEmpty, so this key is written even when the string is empty. A record
  // with nothing set therefore still writes one member.
  std::string always;
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
  double ratio = 0;
  // An optional list tells absent from present but empty, which the plain vector below cannot do.
  // Both kinds are here because emptiness means something different for each.
  std::optional<std::vector<std::string>> list;
  std::vector<std::int32_t> plainList;
  std::map<std::string, Value> table;
  Value extra;
  Bytes blob;
  Signed inner;
  static constexpr auto fields() {
    // The json:: qualifier is needed: inside the class, a bare fields would find this member
    // function, which takes no arguments, and not the namespace's helper.
    return json::fields(
        field("always", &OmitProbe::always), field("name", &OmitProbe::name, kOmitEmpty),
        field("count", &OmitProbe::count, kOmitEmpty), field("flag", &OmitProbe::flag, kOmitEmpty),
        field("ratio", &OmitProbe::ratio, kOmitEmpty), field("list", &OmitProbe::list, kOmitEmpty),
        field("plain_list", &OmitProbe::plainList, kOmitEmpty),
        field("table", &OmitProbe::table, kOmitEmpty),
        field("extra", &OmitProbe::extra, kOmitEmpty), field("blob", &OmitProbe::blob, kOmitEmpty),
        field("inner", &OmitProbe::inner, kOmitEmpty));
  }
};

// Puts a record inside each container kind: a list, a string-keyed map and an optional. It shows
// whether the schema rules still hold one level down, and whether null is treated differently for
// a container and for a record.
struct Batch {
  std::vector<Signed> items;
  std::map<std::string, Signed> named;
  std::optional<Signed> maybe;
  static constexpr auto fields() {
    return json::fields(field("items", &Batch::items), field("named", &Batch::named),
                  field("maybe", &Batch::maybe));
  }
};

// Success becomes the empty string, so a table can state "accepted" as "" and compare it in the
// same way as a refusal code.
std::string code(const Status& s) { return s ? std::string() : s.error().text; }

// A file that cannot be opened yields an empty string and no error, so callers must check for
// that. Binary mode keeps line endings as they are on disk.
std::string readFile(const std::string& name) {
  std::ifstream in(std::string(VELKORAN_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// --- canonical text against the shared case file --------------------------

template <class T>
std::string strictThenWrite(const std::string& input) {
  // Both failures are turned into ordinary strings, "refused: " plus the code or "unwritable", so
  // a case can expect a refusal simply by giving that text. T appears only in the return type and
  // must be named explicitly.
  T value{};
  const Status read = strict(input, value);
  if (!read) return "refused: " + read.error().text;
  return canonical(value).value_or("unwritable");
}

// Picks the C++ type from a case's "type" string at run time. A new record type used by the case
// file needs an entry here, otherwise the lookup with at() throws.
const std::map<std::string, std::function<std::string(const std::string&)>> kRecordWriters = {
    {"Signed", strictThenWrite<Signed>},
    {"Request", strictThenWrite<Request>},
    {"Grant", strictThenWrite<Grant>},
    {"Command", strictThenWrite<Command>},
    {"DesktopIntent", strictThenWrite<desktop::DesktopIntent>},
    {"OmitProbe", strictThenWrite<OmitProbe>},
};

// Must name the same records as the "records" object of the case file. The shape test compares the
// counts as well as the names.
const std::map<std::string, std::function<Value()>> kRecordShapes = {
    {"Signed", describe<Signed>},
    {"Request", describe<Request>},
    {"Grant", describe<Grant>},
    {"Command", describe<Command>},
    {"DesktopIntent", describe<desktop::DesktopIntent>},
    {"OmitProbe", describe<OmitProbe>},
};

// GoogleTest builds a new fixture object for each test, so the file is read and parsed again every
// time and no test sees changes made by another.
class CanonicalCases : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = readFile("canonical_cases.json");
    // A fatal failure in SetUp keeps the test body from running, so a missing file is reported
    // here and not as a parse exception.
    ASSERT_FALSE(text.empty()) << "canonical_cases.json not found";
    // Uses the library's own parser and not parseValue, so the expected texts do not pass through
    // the code under test. Malformed text throws.
    file_ = Value::parse(text);
  }
  Value file_;
};

// Equal counts together with every file name being found in the map mean that the two sets of
// names are the same. A record added on one side only fails the test.
TEST_F(CanonicalCases, RecordShapesMatchTheirDeclarations) {
  ASSERT_EQ(file_["records"].size(), kRecordShapes.size());
  for (const auto& [name, shape] : file_["records"].items()) {
    ASSERT_TRUE(kRecordShapes.contains(name)) << name;
    EXPECT_EQ(kRecordShapes.at(name)(), shape) << name;
  }
}

TEST_F(CanonicalCases, EveryCaseWritesItsExactText) {
  // Guards against an empty pass: if "cases" were missing, the non-const operator[] would yield
  // null with size 0 and the loop would check nothing.
  ASSERT_GE(file_["cases"].size(), 40u);
  for (const Value& c : file_["cases"]) {
    const std::string name = c["name"];
    const std::string kind = c["kind"];
    const std::string want = c["text"];
    std::string got;
    if (kind == "value") {
      auto value = parseValue(c["input"].get<std::string>());
      ASSERT_TRUE(value) << name;
      ASSERT_TRUE(appendValue(got, *value)) << name;
    } else if (kind == "string_bytes") {
      // The input arrives as base64 because JSON text must be valid UTF-8 and could not carry
      // arbitrary bytes directly. This way the string writer can also be given malformed
      // sequences.
      std::string bytes;
      ASSERT_TRUE(decodeBase64(c["input_base64"].get<std::string>(), bytes)) << name;
      appendString(got, bytes);
    } else if (kind == "float64") {
      // Tests the number reader and the float writer as a pair, without a surrounding value. An
      // input that parseFloat rejects ends the whole test, as ASSERT returns from the function.
      double v = 0;
      ASSERT_TRUE(parseFloat(c["input"].get<std::string>(), v)) << name;
      ASSERT_TRUE(appendFloat(got, v)) << name;
    } else {
      // The last branch accepts only "record", so a misspelt or new kind in the case file fails
      // and is not skipped.
      ASSERT_EQ(kind, "record") << name;
      got = kRecordWriters.at(c["type"].get<std::string>())(c["input"].get<std::string>());
    }
    EXPECT_EQ(got, want) << name;
    // The canonical text is a fixed point: reading it back writes it again.
    if (kind == "value") {
      auto again = parseValue(got);
      ASSERT_TRUE(again) << name;
      std::string twice;
      appendValue(twice, *again);
      EXPECT_EQ(twice, got) << name;
    }
  }
}

// Covers a bad number at the top, one nested in an array, a binary value, and a typed double
// field. Negative infinity is not an empty value, so kOmitEmpty does not drop the field and the
// refusal reaches the caller.
TEST(CanonicalWriter, RefusesWhatHasNoJsonForm) {
  EXPECT_FALSE(canonical(Value(std::nan(""))));
  EXPECT_FALSE(canonical(Value::array({1, std::numeric_limits<double>::infinity()})));
  EXPECT_FALSE(canonical(Value::binary({1, 2})));
  OmitProbe probe;
  probe.ratio = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(canonical(probe));
}

// 9007199254740993 is 2^53 + 1, halfway between two 64-bit floats, and rounds to the even
// neighbour ending in 992. Code that needs exact large integers has to use a typed integer field.
TEST(CanonicalWriter, GenericIntegersAreWrittenAsFloats) {
  // A value built in code holds integers; the peer holds only floats.
  EXPECT_EQ(canonical(Value(9007199254740993LL)).value(), "9007199254740992");
  // The maximum, 2^64 - 1, rounds up to 2^64. The writer gives the digits needed to identify that
  // float, 18446744073709552, and fills the remaining places with zeros.
  EXPECT_EQ(canonical(Value(std::numeric_limits<std::uint64_t>::max())).value(),
            "18446744073709552000");
  // Marks the change of notation: the 20-digit number above is written in full, while 10^21 takes
  // an exponent with an explicit plus sign.
  EXPECT_EQ(canonical(Value(1000000000000000000000.0)).value(), "1e+21");
}

// --- the structural walk -----------------------------------------------------

std::string nested(int arrays, std::string_view innermost) {
  // nested(2, "1") gives [[1]]. The outermost array has depth 0, so the innermost text sits at a
  // depth equal to the number of arrays.
  return std::string(static_cast<std::size_t>(arrays), '[') + std::string(innermost) +
         std::string(static_cast<std::size_t>(arrays), ']');
}

// numberList(3) gives [0,0,0]. For the budget that is count + 1 values, as the array counts too;
// for a count above zero the length is 2 * count + 1 bytes.
std::string numberList(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += i ? ",0" : "0";
  return text + "]";
}

// Keys spelled with escapes, long enough to live outside any small-string
// buffer, so that their decoded copies must not move while compared.
std::string escapedKeys(int count, bool repeatFirst) {
  std::string text = "{";
  for (int i = 0; i < count; ++i)
    text += (i ? ",\"\\u006b" : "\"\\u006b") + std::string(40, 'k') + std::to_string(i) + "\":0";
  // Repeats key 0 with its first k written plainly. The two spellings differ as bytes and match
  // only after unescaping, so a comparison of raw text would miss the repeat.
  if (repeatFirst) text += ",\"k" + std::string(40, 'k') + "0\":1";
  return text + "}";
}

// manyKeys(3, true) gives k0, k1, k2 and then k2 again. Repeating the last key means a match
// appears only after all the others have been stored. With repeatLast, count must be at least 1.
std::string manyKeys(int count, bool repeatLast) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  if (repeatLast) text += ",\"k" + std::to_string(count - 1) + "\":1";
  return text + "}";
}

TEST(StrictWalk, RefusesWithTheCodeOfTheFirstBrokenRule) {
  struct Case {
    // Owns its text, because many cases are built at run time and a view into those temporaries
    // would dangle. The later tables hold only literals and can use views.
    std::string text;
    std::string_view code;  // empty: accepted
  };
  // Codes depend on where the text breaks. 01 at the top is a complete 0 followed by trailing
  // data, but inside an array the same digits lack a separator and are invalid_json. A well-formed
  // non-string key gets the key code, while x is no token at all. Broken UTF-8 after {} gives
  // invalid_json and not trailing_json, so the encoding is judged before trailing data.
  const Case cases[] = {
      // depth: the outermost value is depth 0
      {nested(16, "1"), ""},
      {nested(17, ""), ""},
      {nested(17, "1"), kJsonLimits},
      {nested(18, ""), kJsonLimits},
      {nested(17, "x"), kJsonLimits},  // the limit is met before the broken token
      {"{\"a\":" + nested(15, "{}") + "}", ""},
      {"{\"a\":" + nested(16, "{}") + "}", kJsonLimits},
      // value budget: every value counts, the outermost too, keys do not
      {numberList(4095), ""},
      {numberList(4096), kJsonLimits},
      {manyKeys(4095, false), ""},
      {manyKeys(4096, false), kJsonLimits},
      // repeated keys, compared after unescaping
      {R"({"a":1,"a":2})", kDuplicateKey},
      {R"({"a":1,"\u0061":2})", kDuplicateKey},
      {"{\"\xC3\xA9\":1,\"\\u00e9\":2}", kDuplicateKey},
      {R"({"x":{"a":1,"b":{"a":1},"a":2}})", kDuplicateKey},
      {R"({"a":{"a":1},"b":{"a":1}})", ""},
      {R"({"a":"a","b":"a"})", ""},
      {manyKeys(40, false), ""},
      {manyKeys(40, true), kDuplicateKey},
      {escapedKeys(50, false), ""},
      {escapedKeys(50, true), kDuplicateKey},
      {R"({"a":1,"a":)", kDuplicateKey},  // found before the text breaks off
      // keys that are not strings
      {R"({1:2})", kDuplicateKey},
      {R"({"a":1,null:2})", kDuplicateKey},
      {R"({x:1})", kInvalidJson},
      // trailing data
      {"{}{}", kTrailingJson},
      {"{}x", kTrailingJson},
      {"{} \n\t\r ", ""},
      {"1 2", kTrailingJson},
      {"[1]]", kTrailingJson},
      {"truex", kTrailingJson},
      {"01", kTrailingJson},
      // not well-formed
      {"", kInvalidJson},
      {"  ", kInvalidJson},
      {"]", kInvalidJson},
      {"[1,]", kInvalidJson},
      {"[,1]", kInvalidJson},
      {"[1 2]", kInvalidJson},
      {"[01]", kInvalidJson},
      {R"({"a" 1})", kInvalidJson},
      {R"({"a":1,})", kInvalidJson},
      {R"({"a":1 "b":2})", kInvalidJson},
      {"[1}", kInvalidJson},
      {R"({"a":1])", kInvalidJson},
      {"[", kInvalidJson},
      {R"("\x")", kInvalidJson},
      {R"("\u12")", kInvalidJson},
      {"\"a\nb\"", kInvalidJson},
      {"\"a\x7F" "b\"", ""},
      {"tru", kInvalidJson},
      {"-", kInvalidJson},
      {"1.", kInvalidJson},
      {"1e+", kInvalidJson},
      {"+1", kInvalidJson},
      {"NaN", kInvalidJson},
      {"'a'", kInvalidJson},
      {"\xEF\xBB\xBF{}", kInvalidJson},  // byte-order mark
      // UTF-8 anywhere
      {"\"\xFF\"", kInvalidJson},
      {"\"\xC0\xAF\"", kInvalidJson},
      {"\"\xED\xA0\x80\"", kInvalidJson},
      {"\"\xF4\x90\x80\x80\"", kInvalidJson},
      {"{}\xE2\x82", kInvalidJson},
      {"\"\xF0\x9F\x98\x80\"", ""},
      {R"("\ud800")", ""},  // a lone surrogate escape reads as U+FFFD
  };
  for (const Case& c : cases) {
    // The message is cut to 80 characters because some cases are several kilobytes long.
    EXPECT_EQ(code(walk(c.text, kStrictLimits)), c.code) << c.text.substr(0, 80);
  }
}

TEST(StrictWalk, SizeIsCheckedBeforeAnything) {
  // 262142 letters and two quotes make exactly 262144 bytes, the largest size strict limits
  // accept.
  const std::string fits = "\"" + std::string(262142, 'a') + "\"";
  ASSERT_EQ(fits.size(), 262144u);
  Value value;
  EXPECT_TRUE(strict(fits, value));
  // A trailing space is otherwise legal, so only the byte count, now 262145, can refuse this text.
  // The code for size is invalid_json and not json_limits.
  EXPECT_EQ(code(strict(fits + " ", value)), kInvalidJson);
  // Too large is refused even where the budget would also fail.
  std::string many = numberList(140000);
  // 140000 zeros, 139999 commas and two brackets make 280001 bytes. The text breaks both the size
  // and the value budget, and the code returned shows which was checked first.
  ASSERT_GT(many.size(), 262144u);
  EXPECT_EQ(code(strict(many, value)), kInvalidJson);
}

// --- strict typed decoding -----------------------------------------------------

TEST(StrictDecode, SchemaRulesPerFieldKind) {
  struct Case {
    std::string_view text;
    std::string_view code;
  };
  // Null is accepted for the list fields but refused for scalars and list elements. Integers are
  // judged by spelling as well as value: 1.0 and 1e0 equal 1 yet are refused, while -0 passes. The
  // range is that of the field, so 9223372036854775808 is too large for the signed version, while
  // the unsigned revision accepts values up to 18446744073709551615.
  const Case grantCases[] = {
      {R"({"version":1,"actions":["a"],"resources":null})", ""},
      {R"({"actions":null})", ""},
      {R"({})", ""},
      {R"({"kind":null})", kInvalidSchema},
      {R"({"version":null})", kInvalidSchema},
      {R"({"Kind":"grant"})", kInvalidSchema},  // keys match exactly
      {R"({"extra":1})", kInvalidSchema},
      {R"({"actions":[null]})", kInvalidSchema},
      {R"({"actions":"a"})", kInvalidSchema},
      {R"({"actions":[1]})", kInvalidSchema},
      {R"({"kind":1})", kInvalidSchema},
      {R"({"version":"1"})", kInvalidSchema},
      {R"({"version":true})", kInvalidSchema},
      {R"({"version":1.0})", kInvalidSchema},
      {R"({"version":1e0})", kInvalidSchema},
      {R"({"version":-0})", ""},
      {R"({"version":9223372036854775807})", ""},
      {R"({"version":-9223372036854775808})", ""},
      {R"({"version":9223372036854775808})", kInvalidSchema},
      {R"({"revision":18446744073709551615})", ""},
      {R"({"revision":18446744073709551616})", kInvalidSchema},
      {R"({"revision":-1})", kInvalidSchema},
      {"null", kInvalidSchema},
      {"[]", kInvalidSchema},
      {R"("grant")", kInvalidSchema},
      {R"({"extra":1,"a":1,"a":2})", kDuplicateKey},  // the walk's refusal comes first
      {R"({"extra":1} x)", kTrailingJson},
  };
  for (const Case& c : grantCases) {
    // A new record for each case keeps values decoded by one case from affecting the next.
    Grant grant;
    EXPECT_EQ(code(strict(c.text, grant)), c.code) << c.text;
  }
  // An unknown key is refused at any level shown, in a list element or a map entry as well as at
  // the top. Null may stand for a whole list or map, but not for a record inside one.
  const Case nestedCases[] = {
      {R"({"items":[{"body":"a"},{"signature":"b"}],"named":{"x":{"body":"c"}}})", ""},
      {R"({"items":[{"body":"a"},{"body":"b","extra":1}]})", kInvalidSchema},
      {R"({"named":{"x":{"body":"c","extra":1}}})", kInvalidSchema},
      {R"({"named":{"x":null}})", kInvalidSchema},
      {R"({"items":[null]})", kInvalidSchema},
      {R"({"items":null,"named":null})", ""},
      {R"({"maybe":null})", kInvalidSchema},  // an absent record is not null
      {R"({"maybe":{"body":"a"}})", ""},
  };
  for (const Case& c : nestedCases) {
    Batch batch;
    EXPECT_EQ(code(strict(c.text, batch)), c.code) << c.text;
  }
}

TEST(StrictDecode, FillsRecordsAndLeavesMissingFieldsZero) {
  Signed body;
  ASSERT_TRUE(strict(R"({"body":"x"})", body));
  // The key "signature" was absent from the text, and its field compares equal to an empty string.
  EXPECT_EQ(body, (Signed{"x", ""}));
  EXPECT_EQ(code(strict(R"({"body":"x","signature":"y","extra":1})", body)), kInvalidSchema);

  Grant grant;
  ASSERT_TRUE(strict(R"({"version":1,"revision":18446744073709551615,"actions":[],"not_before":-5,)"
                     R"("subject_key":"\u003c"})",
                     grant));
  EXPECT_EQ(grant.version, 1);
  // This value would round to 2^64 if it passed through a 64-bit float, so the match shows that
  // typed integers are read exactly.
  EXPECT_EQ(grant.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(grant.notBefore, -5);
  EXPECT_EQ(grant.subjectKey, "<");
  // An empty list in the text stays present and empty, while the missing "resources" stays absent.
  // Code that reads these fields can tell the two apart.
  ASSERT_TRUE(grant.actions.has_value());
  EXPECT_TRUE(grant.actions->empty());
  EXPECT_FALSE(grant.resources.has_value());
}

TEST(StrictDecode, IntegerWidthsFollowTheFieldType) {
  // The limits come from the member's C++ type and not from 64 bits: 128 is one above the int8_t
  // maximum and 65536 one above that of uint16_t. Changing a field's type therefore changes which
  // texts are accepted.
  struct Narrow {
    std::int8_t small = 0;
    std::uint16_t port = 0;
    static constexpr auto fields() {
      return json::fields(field("small", &Narrow::small), field("port", &Narrow::port));
    }
  };
  Narrow n;
  EXPECT_TRUE(strict(R"({"small":-128,"port":65535})", n));
  EXPECT_EQ(n.small, -128);
  EXPECT_EQ(n.port, 65535);
  EXPECT_EQ(code(strict(R"({"small":128})", n)), kInvalidSchema);
  EXPECT_EQ(code(strict(R"({"port":65536})", n)), kInvalidSchema);
}

TEST(StrictDecode, GenericTargets) {
  Value any;
  ASSERT_TRUE(strict(R"({"b":[1,null,{"c":null}],"a":2})", any));
  // The text says 1, but a generic target holds it as a float. It still prints as 1, and the
  // writer puts "a" before "b" whatever the input order.
  EXPECT_TRUE(any["b"][0].is_number_float());
  EXPECT_EQ(canonical(any).value(), R"({"a":2,"b":[1,null,{"c":null}]})");
  EXPECT_EQ(code(strict("null", any)), kInvalidSchema);  // a free-form value itself is not null
  // 1e400 is well-formed, so the walk lets it through and the refusal comes from decoding, as
  // invalid_schema. In the other direction 1e-400 is accepted and becomes zero.
  EXPECT_EQ(code(strict("[1e400]", any)), kInvalidSchema);
  EXPECT_TRUE(strict("[1e-400]", any));
  EXPECT_EQ(canonical(any).value(), "[0]");

  std::map<std::string, Value> table;
  EXPECT_TRUE(strict(R"({"a":{"x":null}})", table));
  // A null directly under a table key is refused, although the case above accepts one deeper
  // inside the value. Null for the whole table is accepted and leaves it empty.
  EXPECT_EQ(code(strict(R"({"a":null})", table)), kInvalidSchema);
  EXPECT_EQ(code(strict("[]", table)), kInvalidSchema);
  EXPECT_TRUE(strict("null", table));
  EXPECT_TRUE(table.empty());
}

TEST(StrictDecode, ExactFieldsAgreesWithTheTypedDecode) {
  // None of these texts has a scalar of the wrong type, the one area where the two checks may
  // differ. They cover unknown keys, nulls and wrong container shapes.
  const std::string_view texts[] = {
      R"({"version":1})",          R"({"extra":1})",          R"({"actions":null})",
      R"({"kind":null})",          R"({"actions":[null]})",   R"({"actions":{"a":1}})",
      R"([])",                     R"({"Kind":1})",           R"({"not_before":null})",
  };
  for (std::string_view text : texts) {
    auto value = parseValue(text);
    ASSERT_TRUE(value) << text;
    Grant grant;
    const bool typed = strict(text, grant).has_value();
    EXPECT_EQ(exactFields<Grant>(*value), typed) << text;
  }
  // Scalars are left to the typed decode.
  EXPECT_TRUE(exactFields<Grant>(Value::parse(R"({"version":"one"})")));
  EXPECT_FALSE(exactFields<Batch>(Value::parse(R"({"items":[{"body":"a","x":1}]})")));
  EXPECT_FALSE(exactFields<Batch>(Value::parse(R"({"maybe":null})")));
}

// --- lenient decoding of the program's own records ----------------------------

struct Job {
  // Mixes the kinds that lenient decoding treats differently: scalars, a list that can be absent,
  // and a nested record. Only the error field is left out when empty.
  std::string id;
  std::int64_t started = 0;
  std::optional<std::vector<std::string>> steps;
  Signed proof;
  std::string error;
  static constexpr auto fields() {
    return json::fields(field("id", &Job::id), field("started", &Job::started),
                  field("steps", &Job::steps), field("proof", &Job::proof),
                  field("error", &Job::error, kOmitEmpty));
  }
};

class LenientJob : public ::testing::Test {
 protected:
  // Every field starts with a non-empty value, so a test can tell a field that was kept from one
  // that was reset to its default.
  LenientJob() {
    job_.id = "old";
    job_.started = 7;
    job_.steps = std::vector<std::string>{"a"};
    job_.proof = {"b", "s"};
    job_.error = "kept";
  }
  Job job_;
};

TEST_F(LenientJob, IgnoresUnknownKeysAndKeepsMissingFields) {
  ASSERT_TRUE(lenient(
      R"({"id":"new","future":{"deep":[1,{"x":null}]},"proof":{"body":"c","more":1}})", job_));
  EXPECT_EQ(job_.id, "new");
  EXPECT_EQ(job_.started, 7);
  EXPECT_EQ(job_.steps, std::vector<std::string>{"a"});
  // Merging reaches into nested records: the text replaces only the body, and the signature keeps
  // its earlier "s".
  EXPECT_EQ(job_.proof, (Signed{"c", "s"}));
  EXPECT_EQ(job_.error, "kept");
}

TEST_F(LenientJob, NullKeepsScalarsAndClearsAbsentables) {
  ASSERT_TRUE(lenient(R"({"id":null,"proof":null,"steps":null})", job_));
  EXPECT_EQ(job_.id, "old");
  EXPECT_EQ(job_.proof, (Signed{"b", "s"}));
  // Null clears the optional list because it has an absent state to go to. The string and the
  // nested record have none and keep what they held.
  EXPECT_FALSE(job_.steps.has_value());
}

TEST_F(LenientJob, WrongTypesAndBrokenTextFail) {
  EXPECT_EQ(code(lenient(R"({"id":5})", job_)), kInvalidSchema);
  EXPECT_EQ(code(lenient(R"({"started":"5"})", job_)), kInvalidSchema);
  EXPECT_EQ(code(lenient(R"({"proof":[]})", job_)), kInvalidSchema);
  EXPECT_EQ(code(lenient(R"([])", job_)), kInvalidSchema);
  EXPECT_EQ(code(lenient(R"({"id":"x"} {})", job_)), kTrailingJson);
  EXPECT_EQ(code(lenient(R"({"id":"x")", job_)), kInvalidJson);
}

TEST_F(LenientJob, HasNoneOfTheUntrustedTextBounds) {
  // Breaks each strict bound in one text: 10001 values against 4096, 100 nested arrays against a
  // depth of 16, over 300000 bytes against 262144, and a repeated key. The nesting still stays
  // below the lenient depth bound of 512.
  std::string text = R"({"id":"a","id":"b","future":)" + numberList(10000) + R"(,"deep":)" +
                     nested(100, "") + R"(,"pad":")" + std::string(300000, 'p') + "\"}";
  ASSERT_TRUE(lenient(text, job_));
  EXPECT_EQ(job_.id, "b");  // the last of a repeated key
  Job fresh;
  EXPECT_FALSE(strict(text, fresh));
}

TEST(Lenient, ReadsBackWhatCanonicalWrote) {
  Job job;
  job.id = "j";
  job.steps = std::vector<std::string>{"x\u2028", "<y>"};
  job.proof = {"p", "q"};
  const std::string text = canonical(job).value();
  EXPECT_EQ(text,
            R"({"id":"j","started":0,"steps":["x\u2028","\u003cy\u003e"],)"
            R"("proof":{"body":"p","signature":"q"}})");
  Job back;
  ASSERT_TRUE(lenient(text, back));
  // Compares the written texts, since Job declares no equality operator.
  EXPECT_EQ(canonical(back).value(), text);
}

// --- base64 primitives --------------------------------------------------------

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalForm) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view bytes;
  };
  // Zg== and Zh== would both yield "f" if spare bits were ignored: g is 32 and leaves the low four
  // bits zero, while h is 33 and sets one. The same holds for Zm8= and Zm9=. The table also
  // refuses missing or surplus padding, whitespace, and the - and _ of the URL alphabet.
  const Case cases[] = {
      {"", true, ""},          {"Zg==", true, "f"},   {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},   {"Zg", false, ""},     {"Zg=", false, ""},
      {"Zh==", false, ""},     {"Zm9=", false, ""},   {"Zm9v\n", false, ""},
      {"Zm 9v", false, ""},    {"Zm9v====", false, ""}, {"Z===", false, ""},
      {"Zm-_", false, ""},     {"=Zm9", false, ""},   {"Zg==Zg==", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(decodeBase64(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
    if (c.ok) {
      // Encoding the result must give back the input, which shows that the accepted text is the
      // one canonical spelling of its bytes.
      EXPECT_EQ(encodeBase64(out), c.text);
    }
  }
  std::string out;
  // With the flag set, the CR and LF between the two groups are ignored. A newline without the
  // flag is refused in the table above.
  EXPECT_TRUE(decodeBase64("Zm9v\r\nYmFy", out, true));
  EXPECT_EQ(out, "foobar");
}

}  // namespace
}  // namespace velkoran::json
