/*
 * Pins down the JSON codec's observable behaviour: exact output bytes, accepted and refused input,
 * and the wording of some errors. WENDREL_JSON tables bind the testrec records to member names and
 * write rules, and the tests then push those records through Encode, Decode, DecodeStrict, Equal,
 * Valid and Indent. Sample mixes plain, optional, nested, raw and binary members, so one record
 * can show how the same rule treats different kinds. Tests build their own records and share
 * nothing but constants, so they can run in any order.
 */
#include "base/json.h"
#include "base/json_indent.h"

#include <gtest/gtest.h>

namespace wendrel::testrec {

struct Inner {
  std::string name;
  int64_t count = 0;
};
// A zero count is dropped by OmitEmpty, but name has no such option, so an empty Inner still
// encodes as {"name":""}.
WENDREL_JSON(Inner, F("name", &R::name), F("count", &R::count, OmitEmpty))

struct Sample {
  std::string name;
  std::vector<std::string> tags;                      // plain list: empty writes null
  std::optional<std::vector<std::string>> members;    // keeps null apart from []
  std::map<std::string, std::string> labels;
  std::optional<std::map<std::string, std::string>> annotations;
  Inner inner;
  std::optional<Inner> extra;
  Time at;
  std::optional<bool> rdma;
  std::optional<int64_t> lun;
  // Narrower than lun on purpose of range checks: 2147483648 is refused here although it would fit
  // in an int64_t.
  int32_t small = 0;
  uint64_t size = 0;
  double ratio = 0;
  Bytes png;
  json::Raw config;
  std::string hidden;
};
// OmitEmpty does not drop a nested record or a Time: inner and at still appear in kEmptySample,
// while an unset extra disappears. tags and members lack the option, so they are written as null
// when there is nothing to hold.
WENDREL_JSON(Sample,
             F("name", &R::name),
             F("tags", &R::tags),
             F("members", &R::members),
             F("labels", &R::labels, OmitEmpty),
             F("annotations", &R::annotations, OmitEmpty),
             F("inner", &R::inner, OmitEmpty),
             F("extra", &R::extra, OmitEmpty),
             F("at", &R::at, OmitEmpty),
             F("rdma", &R::rdma, OmitEmpty),
             F("lun", &R::lun, OmitEmpty),
             F("small", &R::small, OmitEmpty),
             F("size", &R::size, OmitEmpty),
             F("ratio", &R::ratio, OmitEmpty),
             F("png", &R::png, OmitEmpty),
             F("config", &R::config, OmitEmpty),
             F("hidden", &R::hidden, Never))

// Member order is declaration order, never alphabetical.
struct Ordered {
  std::string zeta, alpha;
  Time when;
};
WENDREL_JSON(Ordered, F("zeta", &R::zeta), F("alpha", &R::alpha), F("when", &R::when))

}  // namespace wendrel::testrec

namespace wendrel {
namespace {

using testrec::Inner;
using testrec::Ordered;
using testrec::Sample;

// What a default Sample encodes to. A new member without OmitEmpty, or one of record or Time type,
// has to be added here too, in table order.
const char* kEmptySample = R"({"name":"","tags":null,"members":null,"inner":{"name":""},"at":"0001-01-01T00:00:00Z"})";

TEST(Json, EmptyRecordWritesRecordsAndTimesAndNullLists) {
  EXPECT_EQ(json::Encode(Sample{}), kEmptySample);
  EXPECT_EQ(json::EncodeLine(Sample{}), std::string(kEmptySample) + "\n");
}

// Sorting by name would put alpha first, so this order can only come from the member table.
TEST(Json, MembersInDeclarationOrder) {
  Ordered o{.zeta = "z", .alpha = "a"};
  EXPECT_EQ(json::Encode(o), R"({"zeta":"z","alpha":"a","when":"0001-01-01T00:00:00Z"})");
}

TEST(Json, ListNullVersusEmpty) {
  Sample s;
  s.members = std::vector<std::string>{};
  std::string text = json::Encode(s);
  // Searching for both members as one piece of text also proves that they are adjacent and in
  // table order.
  EXPECT_NE(text.find(R"("tags":null,"members":[])"), std::string::npos) << text;

  Sample back;
  ASSERT_TRUE(json::Decode(text, back));
  ASSERT_TRUE(back.members.has_value());
  EXPECT_TRUE(back.members->empty());

  // back still holds the empty list from the decode above, so null has to clear the optional
  // rather than leave it untouched.
  ASSERT_TRUE(json::Decode(R"({"members":null})", back));
  EXPECT_FALSE(back.members.has_value());
}

TEST(Json, MapKeysSortedByByte) {
  Sample s;
  // Bytes decide the order: B is 0x42, a is 0x61, b is 0x62 and é starts with 0xC3. Comparing as
  // signed chars would wrongly move é to the front.
  s.labels = {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xc3\xa9", "4"}};
  std::string text = json::Encode(s);
  EXPECT_NE(text.find(R"("labels":{"B":"3","a":"1","b":"2","é":"4"})"), std::string::npos) << text;
}

TEST(Json, OptionalMapKeepsAbsentApartFromEmpty) {
  Sample absent, empty;
  ASSERT_TRUE(json::Decode(R"({"annotations":null})", absent));
  ASSERT_TRUE(json::Decode(R"({"annotations":{}})", empty));
  EXPECT_FALSE(absent.annotations.has_value());
  ASSERT_TRUE(empty.annotations.has_value());
  EXPECT_TRUE(empty.annotations->empty());
  // Both are left out when written: empty is empty.
  EXPECT_EQ(json::Encode(empty), kEmptySample);
}

// For an optional, OmitEmpty asks whether a value is set, not whether it is zero. So false and 0
// are written here, while the plain small member, also 0, is left out.
TEST(Json, TriStateScalarsWriteSetZero) {
  Sample s;
  s.rdma = false;
  s.lun = 0;
  std::string text = json::Encode(s);
  EXPECT_NE(text.find(R"("rdma":false,"lun":0)"), std::string::npos) << text;
  Sample back;
  ASSERT_TRUE(json::Decode(text, back));
  EXPECT_EQ(back.rdma, std::optional<bool>(false));
  EXPECT_EQ(back.lun, std::optional<int64_t>(0));
}

TEST(Json, NamesMatchExactlyElseIgnoringCase) {
  Inner in;
  ASSERT_TRUE(json::Decode(R"({"NAME":"a","CoUnT":3})", in));
  EXPECT_EQ(in.name, "a");
  EXPECT_EQ(in.count, 3);
  // A later duplicate wins, whatever its case.
  ASSERT_TRUE(json::Decode(R"({"name":"a","Name":"b"})", in));
  EXPECT_EQ(in.name, "b");
}

TEST(Json, StrictRefusesUnknownMembersAtAnyDepth) {
  Sample s;
  // The search includes the quotes, so the message has to show the member name quoted.
  auto top = json::DecodeStrict(R"({"bogus":1})", s);
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().message().find("\"bogus\""), std::string::npos) << top.error().message();

  // name is known and deeper is not, so strictness must carry over into the nested record for this
  // to fail.
  auto nested = json::DecodeStrict(R"({"inner":{"name":"x","deeper":{}}})", s);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("\"deeper\""), std::string::npos);

  // Lenient decoding ignores them, including nested structures.
  ASSERT_TRUE(json::Decode(R"({"bogus":{"a":[1,{"b":null}]},"name":"n"})", s));
  EXPECT_EQ(s.name, "n");
  // A never-written member is unknown to the codec.
  EXPECT_FALSE(json::DecodeStrict(R"({"hidden":"x"})", s));
  // The lenient decoder accepts the text but skips the value, so hidden keeps its empty default.
  ASSERT_TRUE(json::Decode(R"({"hidden":"x"})", s));
  EXPECT_EQ(s.hidden, "");
}

// The limits are tried on both sides: 9223372036854775807 is the largest int64_t and one more
// fails, while -2147483648 is the smallest int32_t and still passes. 1e3 is refused although its
// value is whole, because integer members take no exponent. A quoted "5" is not converted, and
// null is accepted for an optional.
TEST(Json, NumbersRefusedOutOfRangeOrFractional) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"lun":1.5})", false},
      {R"({"lun":1e3})", false},
      {R"({"lun":9223372036854775807})", true},
      {R"({"lun":9223372036854775808})", false},
      {R"({"small":2147483648})", false},
      {R"({"small":-2147483648})", true},
      {R"({"size":-1})", false},
      {R"({"size":18446744073709551615})", true},
      {R"({"size":"5"})", false},
      {R"({"ratio":1.5e-3})", true},
      {R"({"lun":null})", true},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = json::Decode(c.text, s);
    // error() is read only when st holds a failure; a case that wrongly succeeds prints just its
    // text.
    EXPECT_EQ(bool(st), c.ok) << c.text << (st ? "" : " -> " + st.error().message());
  }
  Sample s;
  // The path in the message starts with the record type and adds a dot and a name per level,
  // giving Sample.inner.count, and the number is quoted as it stood in the input.
  auto st = json::Decode(R"({"inner":{"count":1.5}})", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number 1.5 into field Sample.inner.count of type int64");
}

TEST(Json, EscapesHtmlAndReplacesInvalidUtf8) {
  Inner in{.name = "<a&b>"};
  EXPECT_EQ(json::Encode(in), R"({"name":"\u003ca\u0026b\u003e"})");
  in.name = "\xff";
  EXPECT_EQ(json::Encode(in), R"({"name":"\ufffd"})");
  in.name = "x\xe2\x80\xa8y\n\x01\"\\";
  EXPECT_EQ(json::Encode(in), R"({"name":"x\u2028y\n\u0001\"\\"})");
  in.name = "h\xc3\xa9";  // valid UTF-8 is kept as is
  EXPECT_EQ(json::Encode(in), "{\"name\":\"h\xc3\xa9\"}");
}

TEST(Json, StringEscapesDecode) {
  Inner in;
  ASSERT_TRUE(json::Decode(R"({"name":"a\u00e9\ud83d\ude00\n\/\ud800x"})", in));
  EXPECT_EQ(in.name, "a\xc3\xa9\xf0\x9f\x98\x80\n/\xef\xbf\xbdx");
}

TEST(Json, TimesKeepOffsetAndTrimNanoseconds) {
  Sample s;
  // The nanoseconds lose their trailing zeros, .120000000 becoming .12, and the time is not
  // converted to UTC.
  ASSERT_TRUE(json::Decode(R"({"at":"2024-05-01T10:00:00.120000000+02:00"})", s));
  EXPECT_NE(json::Encode(s).find(R"("at":"2024-05-01T10:00:00.12+02:00")"), std::string::npos);
  EXPECT_FALSE(json::Decode(R"({"at":"yesterday"})", s));
}

TEST(Json, BytesAreStandardBase64) {
  Sample s;
  // The explicit length keeps the final NUL, which a plain C string would end at. Five bytes
  // encode to seven base64 characters and one "=".
  s.png = Bytes(std::string("\x89PNG\x00", 5));
  std::string text = json::Encode(s);
  EXPECT_NE(text.find(R"("png":"iVBORwA=")"), std::string::npos) << text;
  Sample back;
  ASSERT_TRUE(json::Decode(text, back));
  EXPECT_EQ(back.png, s.png);
  EXPECT_FALSE(json::Decode(R"({"png":"!!!"})", back));
}

TEST(Json, RawKeptByteForByte) {
  Sample s;
  // The odd spacing and the repeated "b" would be lost if the value were parsed and written again.
  const std::string raw = R"({ "b":1, "a":[ 2 ], "b":3 })";
  ASSERT_TRUE(json::Decode(R"({"config":)" + raw + "}", s));
  EXPECT_EQ(s.config.text, raw);
  EXPECT_NE(json::Encode(s).find(R"("config":{ "b":1, "a":[ 2 ], "b":3 })"), std::string::npos);
}

// 0.1 + 0.2 needs all 17 digits to read back as the same double. Exponents are not padded here
// (1e-7), unlike the log's 1e-05.
TEST(Json, DoublesShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.5, "0.5"}, {100, "100"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {-2.25, "-2.25"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    w.Double(c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Json, TrailingTextAndSyntaxErrors) {
  Inner in;
  // By default decoding stops after the first value; allowTrailing = false or DecodeStrict makes
  // leftover text an error, even when it is a complete value such as {}.
  EXPECT_TRUE(json::Decode(R"({"name":"a"} trailing)", in));
  EXPECT_FALSE(json::Decode(R"({"name":"a"} trailing)", in, {.allowTrailing = false}));
  EXPECT_FALSE(json::DecodeStrict(R"({"name":"a"}{})", in));
  const char* bad[] = {"", "{", R"({"name":})", R"({"name":"a",})", R"({"name" "a"})",
                       "[1,]", R"({"name":"a\q"})", "{\"name\":\"a\nb\"}", "nul"};
  for (const char* b : bad) EXPECT_FALSE(json::Decode(b, in)) << b;
}

TEST(Json, TypeMismatchNamesTheField) {
  Sample s;
  auto st = json::Decode(R"({"tags":"x"})", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field Sample.tags of type array");
  EXPECT_FALSE(json::Decode(R"({"inner":[]})", s));
  EXPECT_FALSE(json::Decode(R"({"rdma":"true"})", s));
}

TEST(Json, NestingDepthIsBounded) {
  // The enclosing object adds a level, so nested(500) is 501 deep and stays under the bound of
  // 512. Inner has no member x, which shows that the bound also holds while an unknown value is
  // being skipped.
  auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Inner in;
  EXPECT_TRUE(json::Decode(nested(500), in));
  auto deep = json::Decode(nested(100000), in);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: exceeded max depth of 512");
  EXPECT_FALSE(json::Valid(std::string(100000, '[') + std::string(100000, ']')));
  // Raw members keep deep values within the bound byte for byte.
  testrec::Sample s;
  ASSERT_TRUE(json::Decode(R"({"config":)" + std::string(400, '[') + std::string(400, ']') + "}", s));
  EXPECT_EQ(s.config.text.size(), 800u);
}

TEST(Json, EqualityByCanonicalEncoding) {
  Sample a, b;
  b.labels = {};
  EXPECT_TRUE(json::Equal(a, b));  // left out when empty either way
  b.members = std::vector<std::string>{};
  EXPECT_FALSE(json::Equal(a, b));  // null against []
  Time t1 = *Time::Parse("2024-05-01T10:00:00+02:00");
  Time t2 = *Time::Parse("2024-05-01T08:00:00Z");
  // Both records are reset to drop the members difference from above, leaving at as the only one.
  a = {};
  b = {};
  a.at = t1;
  b.at = t2;
  EXPECT_FALSE(json::Equal(a, b));  // the offset is part of the text
  EXPECT_TRUE(a.at == b.at);        // but the instants agree
}

// Surrounding blanks are allowed, but unlike Decode's default, other text after the value is not.
TEST(Json, ValidChecksOneWholeValue) {
  EXPECT_TRUE(json::Valid(R"( {"a":[1,2,{"b":null}]} )"));
  EXPECT_FALSE(json::Valid(R"({"a":1} x)"));
  EXPECT_FALSE(json::Valid(""));
}

TEST(Json, IndentLaysOutOneMemberPerLine) {
  // Member e holds braces, a comma and escaped quotes inside a string, so layout must track where
  // strings begin and end.
  EXPECT_EQ(json::Indent(R"({"a":1,"b":[true,null],"c":{},"d":[],"e":"x,{\"y\":[1]}","f":{"g":"h"}})"),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": \"x,{\\\"y\\\":[1]}\",\n"
            "  \"f\": {\n"
            "    \"g\": \"h\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::Indent("[]"), "[]");
  // The string ends in an escaped backslash, so the quote after it closes the string. Taking that
  // second backslash as the start of an escape would run past the end.
  EXPECT_EQ(json::Indent("\"a\\\\\""), "\"a\\\\\"");
}

}  // namespace
}  // namespace wendrel
