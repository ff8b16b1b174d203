// The ledger of issued agent certificates, over the real settings of each
// store, seeded and corrupted directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "centre/rest/agent_cert_ledger.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/server.h"

namespace wendrel::rest {
namespace {

// Runs the ledger's load, record and forget against a real Server on each store type of the suite,
// then the two codec functions without a server. A test brings the setting to some state, through
// recordAgentCert or as raw text through seed, and judges the result by loadAgentCerts, by the
// stored bytes, or by the number of PutSetting calls. The failing_ member of the fixture counts
// calls, makes a named call fail, or runs a hook before it. The two times are whole seconds in
// UTC, so they are written back in the same text as here.
const Time kIssued = Time::Parse("2026-01-02T03:04:05Z").value();
const Time kEnds = Time::Parse("2028-01-02T03:04:05Z").value();

template <class Factory>
class AgentCertLedger : public testing::StoreServerTest<Factory> {
 protected:
  AgentCertLedger() : testing::StoreServerTest<Factory>({.failing = true}) {}

  // Reads the setting past the Server's decoding, so that tests can compare exact bytes. A failed
  // read marks the test as failed and goes on with empty text. The name is spelled out, so a
  // changed kAgentCertsSetting makes the tests that use this fail.
  std::string stored() {
    auto text = this->S().GetSetting(Context(), "ca.agentCerts");
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
  // Puts text in the setting without encodeAgentCerts, so it can hold what the Server itself would
  // not write.
  void seed(const std::string& text) {
    ASSERT_TRUE(this->S().PutSetting(Context(), "ca.agentCerts", text));
  }
  Server& srv() { return *this->srv_; }
};
TYPED_TEST_SUITE(AgentCertLedger, testing::BothStores, testing::FactoryNames);

TYPED_TEST(AgentCertLedger, NeverWrittenIsEmptyAndTheFirstRecordWritesOneMember) {
  // An unset setting has to load as an empty map and not as an error, because recordAgentCert
  // loads before its first write.
  auto empty = this->srv().loadAgentCerts(Context());
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(this->srv().recordAgentCert(Context(), "h1", "1a2b", kIssued, kEnds));
  // Members come in the order of the WENDREL_JSON list, with no spaces, and whole seconds carry no
  // fraction.
  EXPECT_EQ(this->stored(),
            R"({"h1":{"host":"h1","serial":"1a2b","issuedAt":"2026-01-02T03:04:05Z",)"
            R"("notAfter":"2028-01-02T03:04:05Z"}})");
  auto one = this->srv().loadAgentCerts(Context());
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at("h1").serial, "1a2b");
  EXPECT_EQ(one->at("h1").notAfter, kEnds);
}

TYPED_TEST(AgentCertLedger, RecordingAgainReplacesAndLetterCaseMakesAnotherRecord) {
  // Three calls leave two records: "02" takes the place of "01" under the key "h1", while "H1" is
  // a different key of the map.
  ASSERT_TRUE(this->srv().recordAgentCert(Context(), "h1", "01", kIssued, kEnds));
  ASSERT_TRUE(this->srv().recordAgentCert(Context(), "h1", "02", kIssued, kEnds));
  ASSERT_TRUE(this->srv().recordAgentCert(Context(), "H1", "03", kIssued, kEnds));
  auto got = this->srv().loadAgentCerts(Context());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("h1").serial, "02");
  EXPECT_EQ(got->at("H1").serial, "03");
  EXPECT_EQ(got->at("H1").host, "H1");
}

TYPED_TEST(AgentCertLedger, KeysAreWrittenInByteOrder) {
  for (const char* host : {"b", "a", "_x", "B", "host10", "host9"}) {
    ASSERT_TRUE(this->srv().recordAgentCert(Context(), host, "01", kIssued, kEnds));
  }
  const std::string text = this->stored();
  std::vector<size_t> at;
  // Byte order puts upper case first, then the underscore, then lower case, and "host10" before
  // "host9" because '1' sorts before '9'. The colon in each search text makes it match the key and
  // not the "host" value, which a comma follows.
  for (const char* key : {"\"B\":", "\"_x\":", "\"a\":", "\"b\":", "\"host10\":", "\"host9\":"}) {
    at.push_back(text.find(key));
    ASSERT_NE(at.back(), std::string::npos) << key << " in " << text;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_NE(text.back(), '\n');
}

TYPED_TEST(AgentCertLedger, ForgetRemovesOnlyThatExactNameAndAMissingOneWritesNothing) {
  ASSERT_TRUE(this->srv().recordAgentCert(Context(), "h1", "01", kIssued, kEnds));
  ASSERT_TRUE(this->srv().recordAgentCert(Context(), "h2", "02", kIssued, kEnds));
  // Taken after both records are written, so that a write by either of the next two calls would
  // raise the count. forgetAgentCert returns before PutSetting when erase removes nothing.
  const int64_t writes = this->failing_->Calls("PutSetting");

  ASSERT_TRUE(this->srv().forgetAgentCert(Context(), "H1"));
  ASSERT_TRUE(this->srv().forgetAgentCert(Context(), "nobody"));
  EXPECT_EQ(this->failing_->Calls("PutSetting"), writes);

  ASSERT_TRUE(this->srv().forgetAgentCert(Context(), "h1"));
  auto got = this->srv().loadAgentCerts(Context());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(got->count("h2"), 1u);
  ASSERT_TRUE(this->srv().forgetAgentCert(Context(), "h2"));
  EXPECT_EQ(this->stored(), "{}");
}

TYPED_TEST(AgentCertLedger, ForgetWithAFailingWriteKeepsTheRecord) {
  ASSERT_TRUE(this->srv().recordAgentCert(Context(), "h1", "01", kIssued, kEnds));
  // Only the write fails: the load succeeds and the record is erased from the local map, but the
  // stored text stays as it was.
  this->failing_->Fail("PutSetting");
  auto forgot = this->srv().forgetAgentCert(Context(), "h1");
  ASSERT_FALSE(forgot.has_value());
  EXPECT_EQ(forgot.error().message(), "injected failure of PutSetting");
  EXPECT_NE(this->stored().find("\"h1\""), std::string::npos);
}

TYPED_TEST(AgentCertLedger, StoredTexts) {
  struct Case {
    const char* label;
    std::string text;
    size_t records;
    // When empty, the text must load and give the stated number of records; otherwise only the
    // error is checked.
    std::string error;  // a prefix
  };
  // The record with the unknown member also has neither time, so absent members are accepted too.
  const Case cases[] = {
      {"blank", "  \n\t", 0, ""},
      {"null", "null", 0, ""},
      {"empty object", "{}", 0, ""},
      {"unknown members ignored", R"({"h":{"host":"h","serial":"9","extra":true}})", 1, ""},
      {"an array", "[1]", 0, "decode agent cert records: "},
      {"a record that is a number", R"({"h":1})", 0, "decode agent cert records: "},
      {"cut short", R"({"h":{"host":)", 0, "decode agent cert records: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    this->seed(c.text);
    auto got = this->srv().loadAgentCerts(Context());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      // The pure decoder gives the same.
      auto pure = decodeAgentCerts(c.text);
      ASSERT_FALSE(pure.has_value());
      EXPECT_EQ(pure.error().message(), got.error().message());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), c.records);
  }
}

TYPED_TEST(AgentCertLedger, CorruptTextIsNeverRewritten) {
  // Valid JSON, but not an object. Both writers return the load's error before they reach
  // PutSetting; taking it for an empty ledger would overwrite the text.
  this->seed("[1]");
  auto recorded = this->srv().recordAgentCert(Context(), "h1", "01", kIssued, kEnds);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_TRUE(recorded.error().message().starts_with("decode agent cert records: "));
  auto forgot = this->srv().forgetAgentCert(Context(), "h1");
  ASSERT_FALSE(forgot.has_value());
  EXPECT_EQ(this->stored(), "[1]");
}

TYPED_TEST(AgentCertLedger, AStoreErrorIsReturnedUnchanged) {
  this->failing_->Fail("GetSetting");
  auto loaded = this->srv().loadAgentCerts(Context());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "injected failure of GetSetting");
  auto recorded = this->srv().recordAgentCert(Context(), "h1", "01", kIssued, kEnds);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().message(), "injected failure of GetSetting");
  // The failed load ends recordAgentCert before any write.
  EXPECT_EQ(this->failing_->Calls("PutSetting"), 0);
}

TYPED_TEST(AgentCertLedger, ConcurrentRecordsAreAllKept) {
  // Every write of the ledger is slow, so that unserialised writers would
  // each load it before the others' writes land, and the last would win.
  std::function<void()> slow;
  // The hook sets itself again each time it runs, so that later writes are slowed too. It refers
  // to the local variable slow, which therefore has to outlive the threads.
  slow = [this, &slow] {
    this->failing_->Before("PutSetting", slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  this->failing_->Before("PutSetting", slow);
  // Declared after slow, so that an early exit destroys, and thereby joins, the threads first.
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      auto ok = this->srv().recordAgentCert(Context(), "host" + std::to_string(i),
                                            std::to_string(i), kIssued, kEnds);
      EXPECT_TRUE(ok.has_value()) << ok.error().message();
    });
  }
  // Destroying each jthread joins it, so all eight records are in place before the load below.
  // With agentCertsMu held through each 20 ms delay, the writes run one after another.
  writers.clear();
  // Drops the hook before slow goes out of scope, and after the last thread that could run it has
  // ended.
  this->failing_->Before("PutSetting", nullptr);
  auto got = this->srv().loadAgentCerts(Context());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 8u);
}

TEST(AgentCertLedgerCodec, EncodesCompactlyAndRoundTrips) {
  agentCertMap certs;
  EXPECT_EQ(encodeAgentCerts(certs), "{}");
  certs["z"] = {"z", "ff", kIssued, kEnds};
  // Five nanoseconds come out as nine fractional digits and must survive the round trip. "a" is
  // inserted after "z" and still starts at index 1, just behind the opening brace.
  certs["a"] = {"a", "1", kIssued.Add(std::chrono::nanoseconds(5)), kEnds};
  const std::string text = encodeAgentCerts(certs);
  EXPECT_EQ(text.find("\"a\""), 1u) << text;
  EXPECT_NE(text.find("2026-01-02T03:04:05.000000005Z"), std::string::npos) << text;
  auto back = decodeAgentCerts(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("a").issuedAt, certs["a"].issuedAt);
}

}  // namespace
}  // namespace wendrel::rest
