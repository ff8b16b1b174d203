// Text the stores cannot keep (U+0000) sent through REST: every desired
// write answers 400 with the store's reason, on each store, and never 500.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "centre/rest/queue_testing.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using testing::OnStore;

template <class Factory>
class StoreContractOverRest : public OnStore<Factory> {};
TYPED_TEST_SUITE(StoreContractOverRest, testing::BothStores, testing::FactoryNames);

TYPED_TEST(StoreContractOverRest, NULInAWriteIsBadInputNotAServerFault) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    // The record the refusal names; empty where the stores word it apart
    // (a key with NUL is refused by the look-up on PostgreSQL).
    const char* record;
  } cases[] = {
      {"PUT", "/api/v1/hosts/h1", R"({"spec":{"fqdn":"a\u0000b"}})", R"(host "h1")"},
      {"PUT", "/api/v1/clusters/c1", R"({"meta":{"labels":{"k":"a\u0000"}},"spec":{}})",
       R"(cluster "c1")"},
      {"PUT", "/api/v1/vms/v1", R"({"spec":{"placement":{"hostName":"h\u0000"}}})", R"(vm "v1")"},
      {"PUT", "/api/v1/secrets/s1", R"({"type":"LocalCredential","data":{"password":"p\u0000"}})",
       R"(secret "s1")"},
      {"PUT", "/api/v1/users/u%00x", R"({"password":"long enough","role":"operator"})", ""},
      {"PUT", "/api/v1/settings", R"({"smtpFrom":"centre\u0000@example.org"})",
       R"(setting "alarm.smtp.from")"},
      {"PUT", "/api/v1/settings", R"({"smtpPassword":"pw\u0000"})",
       R"(secret "__alarmSmtpPassword")"},
      {"POST", "/api/v1/auth/bootstrap", R"({"username":"a\u0000b","password":"long enough"})",
       R"(user "a\x00b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto rec = this->call(c.method, c.target, c.body);
    EXPECT_EQ(rec.code(), 400) << rec.body();
    if (*c.record) {
      EXPECT_EQ(rec.body(),
                testing::ErrorBody(std::string(c.record) + " must not contain the NUL character"));
    } else {
      EXPECT_THAT(rec.body(), HasSubstr("must not contain the NUL character"));
    }
  }
  EXPECT_FALSE(this->S().GetDesiredHost(Context(), "h1").value_or(std::nullopt).has_value());
  EXPECT_EQ(this->S().CountUsers(Context()).value_or(-1), 0);
}

}  // namespace
}  // namespace wendrel::rest
