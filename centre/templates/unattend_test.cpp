// The unattend answer file: whole documents against golden files, the
// escaping table, the join account, the two refusals, and random input
// that must always give a document libxml2 reads, or one of the refusals.
#include "centre/templates/unattend.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <memory>
#include <random>
#include <string>

#include "centre/templates/embedded/unattend_golden.h"

namespace wendrel::templates {
namespace {

// A missing file is recorded as a failure and gives an empty string, so the test carries on to the
// next cases.
std::string Golden(std::string_view name) {
  const EmbeddedFile* f = embedded::unattend_golden().Find(name);
  if (!f) {
    ADD_FAILURE() << "no golden file " << name;
    return {};
  }
  return std::string(f->bytes());
}

// Whether text parses as XML, and the parsed document's root name.
std::string RootOf(const std::string& text) {
  // Text that does not parse gives an empty name, so comparing the result with "unattend" checks
  // both that the text is well-formed and that the root is right.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "t.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) return "";
  xmlNode* root = xmlDocGetRootElement(doc.get());
  return root ? reinterpret_cast<const char*>(root->name) : "";
}

TEST(UnattendGolden, WholeDocuments) {
  // The base of the three join cases. It has no user name and would be refused as it stands, so
  // each case sets joinUser.
  const unattendInput join{.joinDomain = "corp.example", .joinPassword = "Jpw-1"};
  // Takes its input by value, so a change made for one case does not reach the shared base.
  auto with = [](unattendInput in, auto&& change) {
    change(in);
    return in;
  };
  struct Case {
    const char* golden;
    unattendInput in;
  };
  // The first four cases set one member each, which shows up a block that appears without the
  // member it belongs to.
  const Case cases[] = {
      {"computer_only.xml", {.computerName = "web01"}},
      {"locale_only.xml", {.locale = "en-GB"}},
      {"admin_only.xml", {.adminPassword = "Pw-7731x&<1>"}},
      {"workgroup_only.xml", {.workgroup = "WG"}},
      {"computer_workgroup.xml", {.computerName = "web01", .workgroup = "WG"}},
      {"join_backslash.xml", with(join, [](unattendInput& i) {
         // The account's domain differs from the joined one, so the golden file can tell Domain
         // from JoinDomain.
         i.joinUser = "DOM\\joiner";
         i.ouPath = "OU=Servers,DC=corp,DC=example";
       })},
      {"join_at.xml", with(join, [](unattendInput& i) { i.joinUser = "joiner@dom.example"; })},
      {"join_bare.xml", with(join, [](unattendInput& i) { i.joinUser = "joiner"; })},
      {"runonce_gaps.xml", {.runOnce = {"a", " ", "  c && echo \"done\""}}},
      {"runonce_blank.xml", {.runOnce = {" ", "\t"}}},
      {"everything.xml",
       {.computerName = "web&01",
        .timeZone = "W. Europe Standard Time",
        .locale = "de-DE",
        .organisation = "R&D <Ltd>",
        .productKey = "AAAAA-BBBBB",
        .adminPassword = "Adm-1",
        .joinDomain = "corp.example",
        .ouPath = "OU=Web,DC=corp",
        .joinUser = "CORP\\joiner",
        .joinPassword = "J'pw",
        .runOnce = {"powershell -c \"Set-Thing\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto got = buildUnattend(c.in);
    // Stops the test on a refusal, since the lines below read the document.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, Golden(c.golden));
    EXPECT_EQ(RootOf(*got), "unattend");
  }
}

TEST(UnattendGolden, NothingToSayGivesNoFile) {
  // The second input has an account and an OU but no domain, so neither the document nor the
  // refusals apply to it.
  for (const unattendInput& in : {
           unattendInput{},
           unattendInput{.ouPath = "OU=x", .joinUser = "u", .joinPassword = "p"},
       }) {
    auto got = buildUnattend(in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Nothing to write is a success with empty text, not an error.
    EXPECT_EQ(*got, "");
  }
}

TEST(UnattendRefusals, DomainWithWorkgroupOrWithoutAnAccount) {
  struct Case {
    unattendInput in;
    std::string want;
  };
  // In order: both memberships with a full account, a missing user name, a missing password, and
  // both rules broken at once.
  const Case cases[] = {
      {{.joinDomain = "corp", .joinUser = "u", .joinPassword = "p", .workgroup = "WG"},
       "a guest cannot both join domain corp and workgroup WG"},
      {{.joinDomain = "corp", .joinPassword = "p"},
       "joining domain corp needs an account permitted to do it"},
      {{.joinDomain = "corp", .joinUser = "u"},
       "joining domain corp needs an account permitted to do it"},
      // The pair is refused before the account is looked at.
      {{.joinDomain = "corp", .workgroup = " "}, "a guest cannot both join domain corp and workgroup  "},
  };
  for (const auto& c : cases) {
    auto got = buildUnattend(c.in);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(UnattendXesc, Table) {
  struct Case {
    std::string in, want;
  };
  // U+FFFD as its three UTF-8 bytes, which is what xesc puts in place of what it cannot keep.
  const std::string fffd = "\xEF\xBF\xBD";
  // The case with a NUL gives its length, because a plain literal would end at the NUL. 0x7F is a
  // control character XML allows, so it passes unchanged.
  const Case cases[] = {
      {"plain text é ☃ 𝄞", "plain text é ☃ 𝄞"},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {"\x01\x1f", fffd + fffd},
      {"\x7f", "\x7f"},
      {"x\xE2\x82", "x" + fffd + fffd},       // a sequence cut short at the end
      {"\xED\xA0\x80", fffd + fffd + fffd},   // an encoded surrogate
      {"\xC0\x80", fffd + fffd},              // an overlong NUL
      {"\xFF", fffd},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd},  // U+FFFE, U+FFFF
      {fffd, fffd},                               // a real U+FFFD stays one
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xesc(c.in), c.want) << c.in;
}

TEST(UnattendJoinUser, BackslashThenAtThenTheDomain) {
  struct Case {
    const char* user;
    const char* domain;
    const char* wantUser;
    const char* wantDomain;
  };
  // With several separators the first one splits and the rest stay in the second part. An empty
  // user name still gets the joining domain.
  const Case cases[] = {
      {"DOM\\user", "corp", "user", "DOM"},
      {"user@dom", "corp", "user", "dom"},
      {"user", "corp", "user", "corp"},
      {"D\\u@x", "corp", "u@x", "D"},  // the backslash is looked for first
      {"a\\b\\c", "corp", "b\\c", "a"},
      {"u@d@e", "corp", "u", "d@e"},
      {"", "corp", "", "corp"},
  };
  for (const auto& c : cases) {
    auto [user, domain] = splitJoinUser(c.user, c.domain);
    EXPECT_EQ(user, c.wantUser) << c.user;
    EXPECT_EQ(domain, c.wantDomain) << c.user;
  }
}

// Random bytes in every member: each input gives a document libxml2 reads
// back whole, or one of the two refusals.
TEST(UnattendRandom, AlwaysWellFormedOrRefused) {
  // The seed is fixed and the numbers are taken straight from the generator, whose sequence the
  // C++ standard defines, so a failing input comes up again on the next run.
  std::mt19937 rng(20261218);
  auto text = [&] {
    std::string s;
    // Lengths run from 0 to 11. The bytes cover all 256 values, so the text holds NULs, control
    // characters, markup and broken UTF-8.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // Mostly empty members, so every branch of the document is reached.
      s += static_cast<char>(rng() % 256);
    }
    // One draw in three is emptied here, and one in twelve of the rest has length 0, so a member
    // is empty in about 7 of 18 draws.
    return rng() % 3 == 0 ? std::string() : s;
  };
  int documents = 0, refusals = 0;
  for (int i = 0; i < 1000; ++i) {
    // Braced initialisers are evaluated from left to right, so the members take their draws in a
    // fixed order.
    unattendInput in{.computerName = text(), .timeZone = text(), .locale = text(),
                     .organisation = text(), .productKey = text(), .adminPassword = text(),
                     .joinDomain = text(), .ouPath = text(), .joinUser = text(),
                     .joinPassword = text(), .workgroup = text()};
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) in.runOnce.push_back(text());
    auto got = buildUnattend(in);
    if (!got) {
      const std::string& m = got.error().message();
      // The third error, that the generated text is not well-formed, matches neither prefix and so
      // fails the test.
      EXPECT_TRUE(m.starts_with("a guest cannot both join domain ") ||
                  m.starts_with("joining domain "))
          << m;
      ++refusals;
      continue;
    }
    // An input that sets nothing is counted neither as a document nor as a refusal.
    if (got->empty()) continue;
    EXPECT_EQ(RootOf(*got), "unattend") << *got;
    ++documents;
  }
  // Keeps the loop from passing without testing much. By the odds above about half of the 1000
  // inputs are refused, well over either limit.
  EXPECT_GT(documents, 100);
  EXPECT_GT(refusals, 100);
}

}  // namespace
}  // namespace wendrel::templates
