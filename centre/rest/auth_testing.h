// Test support for the REST suites: captured log lines, a memory store
// whose single operations can be made to fail and are counted, and
// requests through a server's middleware.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "centre/store/store.h"
#include "centre/store/store_contract.h"
#include "testing/log_capture.h"

namespace wendrel::rest::testing {

using LogCapture = ::wendrel::testing::LogCapture;

// The memory store with a switch per operation that makes it fail, and
// counters of the calls the suites count. Each failure names its
// operation ("db down: list jobs"); the Memory:: calls read past the
// switches.
class FlakyMemory : public store::Memory {
 public:
  using Memory::Memory;

  // Sessions and users.
  std::atomic<bool> failGetSession{false};
  std::atomic<bool> failPutSession{false};
  std::atomic<bool> failDeleteSession{false};
  std::atomic<bool> failDeleteSessionsForUser{false};
  std::atomic<bool> failCountUsers{false};
  // Jobs.
  std::atomic<bool> failListJobs{false};
  std::atomic<bool> failGetJob{false};
  std::atomic<bool> failUpdateJobState{false};
  std::atomic<bool> failEnqueueJob{false};
  std::atomic<bool> failRecordJob{false};
  // Alarms and events.
  std::atomic<bool> failListAlarms{false};
  std::atomic<bool> failAcknowledgeAlarm{false};
  std::atomic<bool> failListEvents{false};
  // Credentials.
  std::atomic<bool> failListSecretViews{false};
  std::atomic<bool> failGetSecret{false};
  std::atomic<bool> failPutSecret{false};
  std::atomic<bool> failDeleteSecret{false};

  // The counters go up before the switch is looked at, so a call that fails is counted as well.
  // Reads through Memory:: leave them alone. Tests compare a value taken before the step with one
  // taken after it when their setup calls the same operation.
  std::atomic<int> getSessionCalls{0};
  std::atomic<int> putSessionCalls{0};
  std::atomic<int> countUsersCalls{0};
  std::atomic<int> listJobsCalls{0};
  std::atomic<int> recordJobCalls{0};
  std::atomic<int> enqueueJobCalls{0};
  std::atomic<int> updateJobStateCalls{0};

  // The failure is an error, which is different from a successful read that finds no session.
  // Callers have to tell the two apart, as the first is logged and the second is not.
  Result<std::optional<store::Session>> GetSession(const Context& ctx,
                                                   const std::string& tokenHash) override {
    ++getSessionCalls;
    if (failGetSession) return Fail("db down: get session");
    return Memory::GetSession(ctx, tokenHash);
  }
  // A failing write returns before it reaches the base class, so the session stored earlier keeps
  // its old expiry.
  Status PutSession(const Context& ctx, const store::Session& s) override {
    ++putSessionCalls;
    if (failPutSession) return Fail("db down: put session");
    return Memory::PutSession(ctx, s);
  }
  // Not counted; tests look at what is left in the store instead.
  Status DeleteSession(const Context& ctx, const std::string& tokenHash) override {
    if (failDeleteSession) return Fail("db down: delete session");
    return Memory::DeleteSession(ctx, tokenHash);
  }
  // Its text is the plural "delete sessions", so a substring match on "delete session" would
  // accept this failure as well as the one above.
  Status DeleteSessionsForUser(const Context& ctx, const std::string& username) override {
    if (failDeleteSessionsForUser) return Fail("db down: delete sessions");
    return Memory::DeleteSessionsForUser(ctx, username);
  }
  // Gives an error and not a zero, because zero users has a meaning of its own: it brings up the
  // bootstrap answer.
  Result<int64_t> CountUsers(const Context& ctx) override {
    ++countUsersCalls;
    if (failCountUsers) return Fail("db down: count users");
    return Memory::CountUsers(ctx);
  }
  Result<std::vector<types::Job>> ListJobs(const Context& ctx) override {
    ++listJobsCalls;
    if (failListJobs) return Fail("db down: list jobs");
    return Memory::ListJobs(ctx);
  }
  Result<std::optional<types::Job>> GetJob(const Context& ctx, const std::string& id) override {
    if (failGetJob) return Fail("db down: get job");
    return Memory::GetJob(ctx, id);
  }
  // When the switch is on, the job keeps the state and message it had.
  Status UpdateJobState(const Context& ctx, const std::string& id, const std::string& state,
                        const std::string& message) override {
    ++updateJobStateCalls;
    if (failUpdateJobState) return Fail("db down: update job state");
    return Memory::UpdateJobState(ctx, id, state, message);
  }
  // Enqueue and record have separate switches and counters, so a test can tell which of the two
  // ways a job came into the store, and break one without the other.
  Result<types::Job> EnqueueJob(const Context& ctx, const types::Job& job) override {
    ++enqueueJobCalls;
    if (failEnqueueJob) return Fail("db down: enqueue job");
    return Memory::EnqueueJob(ctx, job);
  }
  Result<types::Job> RecordJob(const Context& ctx, const types::Job& job) override {
    ++recordJobCalls;
    if (failRecordJob) return Fail("db down: record job");
    return Memory::RecordJob(ctx, job);
  }
  Result<std::vector<store::Alarm>> ListAlarms(const Context& ctx) override {
    if (failListAlarms) return Fail("db down: list alarms");
    return Memory::ListAlarms(ctx);
  }
  // A failure leaves the alarm as it was, not acknowledged by anyone new.
  Status AcknowledgeAlarm(const Context& ctx, const std::string& rule,
                          const std::string& objectName, const std::string& by) override {
    if (failAcknowledgeAlarm) return Fail("db down: acknowledge alarm");
    return Memory::AcknowledgeAlarm(ctx, rule, objectName, by);
  }
  Result<std::vector<store::Event>> ListEvents(const Context& ctx, int limit) override {
    if (failListEvents) return Fail("db down: list events");
    return Memory::ListEvents(ctx, limit);
  }
  // The text says "list secrets", not the method's name, so match on that.
  Result<std::vector<store::SecretView>> ListSecretViews(const Context& ctx) override {
    if (failListSecretViews) return Fail("db down: list secrets");
    return Memory::ListSecretViews(ctx);
  }
  // As with sessions, a missing secret is a success with an empty value, while the switch produces
  // an error.
  Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                 const std::string& name) override {
    if (failGetSecret) return Fail("db down: get secret");
    return Memory::GetSecret(ctx, name);
  }
  // Returns before the base class is called, so a failed write neither adds a secret nor replaces
  // one.
  Status PutSecret(const Context& ctx, const types::Secret& secret) override {
    if (failPutSecret) return Fail("db down: put secret");
    return Memory::PutSecret(ctx, secret);
  }
  Status DeleteSecret(const Context& ctx, const std::string& name) override {
    if (failDeleteSecret) return Fail("db down: delete secret");
    return Memory::DeleteSecret(ctx, name);
  }
};

// Headers carrying token as a bearer token; none when token is empty.
inline http::Headers Bearer(std::string_view token) {
  // No header is not the same as "Bearer " with nothing after it: bearerToken takes the latter as
  // an empty token and ignores the query, but falls back to the query when the header is missing.
  if (token.empty()) return {};
  return http::Headers{{"Authorization", "Bearer " + std::string(token)}};
}

// A request as the server would build it; a failure to build fails the test.
inline http::Request MakeRequest(std::string_view method, std::string_view target,
                                 http::Headers headers = {}, std::string body = {}) {
  // The body and headers are moved away here; the message below can still use method and target,
  // which are views.
  auto r = http::httptest::NewRequest(method, target, std::move(body), std::move(headers));
  if (!r) {
    // Marks the test as failed without ending it, so a request still has to be returned; a plain
    // GET of "/" fills the place.
    ADD_FAILURE() << "build request " << method << " " << target << ": " << r.error().message();
    return std::move(*http::httptest::NewRequest("GET", "/"));
  }
  return std::move(*r);
}

// Stores a session for token directly, as a sign-in would have made it.
inline void PutSessionFor(store::Store& st, std::string_view token, const std::string& username,
                          const std::string& role, Time expires) {
  // Keyed by the token's hash, as the session store looks it up. The expiry is taken as given,
  // even one in the past. This goes through the virtual PutSession, so on a FlakyMemory it is
  // counted and obeys failPutSession: call it before turning that switch on.
  auto put = st.PutSession(Context::Background(),
                           store::Session{hashToken(token), username, role, expires});
  if (!put) ADD_FAILURE() << put.error().message();
}

}  // namespace wendrel::rest::testing
