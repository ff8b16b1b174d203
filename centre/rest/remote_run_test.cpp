// Credentials for remote PowerShell, on each store the centre runs on, and
// the merged output handlers receive.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "centre/http/httptest.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/remote_run.h"
#include "centre/rest/server.h"

namespace wendrel::rest {
namespace {

using Data = std::map<std::string, std::string>;

// Stores three secrets that tell the two lookups apart: one complete, one with an empty password,
// and one with no username key at all. resolveCredential accepts all three, resolveSecretCreds
// only the first.
template <class Factory>
class ResolveCredential : public testing::StoreServerTest<Factory> {
 protected:
  ResolveCredential() : testing::StoreServerTest<Factory>({.failing = true}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    // Returning from the base SetUp does not end this one, so a skipped or failed start has to be
    // caught before put() touches the store.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    put("hostadmin", {{"username", "TESTDOM\\alice"}, {"password", "S3cret!"}});
    put("nopass", {{"username", "TESTDOM\\bob"}, {"password", ""}});
    put("nouser", {{"password", "x"}});
  }
  // The assertion leaves only this helper, so later calls in SetUp still run; the fatal failure it
  // records keeps the test body from starting.
  void put(const std::string& name, Data data) {
    ASSERT_TRUE(this->S().PutSecret(Context(), types::Secret{name, "credential", std::move(data)}));
  }
  // ASSERT macros need a function returning void, hence EXPECT here. The request serves only as
  // the argument resolveSecretCreds takes in place of a Context.
  http::Request request() {
    auto r = http::Request::Make("POST", "/api/v1/x", {}, 0, nullptr);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};
TYPED_TEST_SUITE(ResolveCredential, testing::BothStores, testing::FactoryNames);

// A non-empty name takes precedence over the inline pair, as the "ignored" values show, and what
// the secret holds is passed on even when a part is empty. The inline pair is held to more:
// "carol" without a password and "pw" without a user are both refused.
TYPED_TEST(ResolveCredential, StoredOrInline) {
  Server& srv = *this->srv_;
  struct Case {
    std::string name, user, password;
    std::string wantUser, wantPassword, wantError;
  };
  const Case cases[] = {
      {"hostadmin", "ignored", "ignored", "TESTDOM\\alice", "S3cret!", ""},
      {"nopass", "", "", "TESTDOM\\bob", "", ""},  // the host decides on an empty password
      {"nouser", "", "", "", "x", ""},
      {"Hostadmin", "", "", "", "", "credential secret not found: Hostadmin"},  // exact name
      {"", "carol", "pw", "carol", "pw", ""},
      {"", "carol", "", "", "", "a credential (inline username/password or a stored secret) is required"},
      {"", "", "pw", "", "", "a credential (inline username/password or a stored secret) is required"},
  };
  // An empty wantError marks a row that must succeed.
  for (const auto& c : cases) {
    auto got = srv.resolveCredential(Context(), c.name, c.user, c.password);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->username, c.wantUser) << c.name;
    EXPECT_EQ(got->password, c.wantPassword) << c.name;
  }
}

// Here a name of white space counts as no selection, and the secret must hold both a username and
// a password. An empty value and an absent key give the same message.
TYPED_TEST(ResolveCredential, StoredOnly) {
  Server& srv = *this->srv_;
  struct Case {
    std::string name, wantUser, wantError;
  };
  const Case cases[] = {
      {"hostadmin", "TESTDOM\\alice", ""},
      {"", "", "no credential selected"},
      {" \t", "", "no credential selected"},
      {"missing", "", "credential \"missing\" not found"},
      {"nopass", "", "credential \"nopass\" has no username/password"},
      {"nouser", "", "credential \"nouser\" has no username/password"},
  };
  for (const auto& c : cases) {
    auto got = srv.resolveSecretCreds(this->request(), c.name);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->username, c.wantUser);
    // Fixed rather than kept in the table, since hostadmin is the one row that succeeds.
    EXPECT_EQ(got->password, "S3cret!");
  }
}

// One armed failure serves both lookups. The first puts its own context before the store's
// message, so handlers relying on either text see a difference.
TYPED_TEST(ResolveCredential, StoreFailures) {
  this->failing_->Fail("GetSecret");
  auto inline_ = this->srv_->resolveCredential(Context(), "hostadmin", "", "");
  ASSERT_FALSE(inline_.has_value());
  EXPECT_EQ(inline_.error().message(), "get credential secret: injected failure of GetSecret");
  auto stored = this->srv_->resolveSecretCreds(this->request(), "hostadmin");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "injected failure of GetSecret") << "passed on unchanged";
}

// In the second row "out\n", a newline and "err\n" join to "out\n\nerr\n", and trimming drops only
// the final newline. In the first, standard error is blank, so even the leading spaces and the
// CRLF survive. In the third, trimming removes the joining newline too.
TEST(RemoteRunMerge, Streams) {
  struct Case {
    std::string out, err, want;
  };
  const Case cases[] = {
      {"  kept as is\r\n", " \n", "  kept as is\r\n"},
      {"out\n", "err\n", "out\n\nerr"},
      {"", " warning ", "warning"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeRemoteOutput(c.out, c.err), c.want) << c.out;
}

// No runner is installed, so the call takes the default road to remote::Run. The empty host keeps
// the case off the network.
TEST(RemoteRunMerge, ServerSeamDefaultsToWinRM) {
  auto st = store::contract::MemoryFactory().Open([] { return Time::Now(); }, nullptr);
  ASSERT_TRUE(st);
  auto srv = NewServer(*st);
  // No host: Run refuses before any connection, and the error arrives unchanged.
  remoteOutput r = srv->runRemote(Context(), "", "u", "p", "x");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Fault, remote::kFaultNameNotResolved);
  EXPECT_EQ(r.errorText(), "no address was given for the host.");
}

}  // namespace
}  // namespace wendrel::rest
