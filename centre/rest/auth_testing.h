// Test support for the sign-in, roles and audit suites: captured log lines,
// a memory store whose session, user and job operations can be made to
// fail and are counted, and requests through a server's middleware.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "centre/http/httptest.h"
#include "centre/rest/auth.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "centre/store/store_contract.h"

namespace wendrel::rest::testing {

// Log lines as the process would print them.
class LogCapture {
 public:
  Logger logger() {
    return Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines holding needle.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The memory store with switches that make single operations fail, and
// counters of the job writes.
class FlakyMemory : public store::Memory {
 public:
  using Memory::Memory;

  std::atomic<bool> failGetSession{false};
  std::atomic<bool> failPutSession{false};
  std::atomic<bool> failDeleteSession{false};
  std::atomic<bool> failDeleteSessionsForUser{false};
  std::atomic<bool> failCountUsers{false};
  std::atomic<bool> failRecordJob{false};
  std::atomic<bool> failGetSecret{false};
  std::atomic<int> getSessionCalls{0};
  std::atomic<int> putSessionCalls{0};
  std::atomic<int> countUsersCalls{0};
  std::atomic<int> recordJobCalls{0};
  std::atomic<int> enqueueJobCalls{0};
  std::atomic<int> updateJobStateCalls{0};

  Result<std::optional<store::Session>> GetSession(const Context& ctx,
                                                   const std::string& tokenHash) override {
    ++getSessionCalls;
    if (failGetSession) return Fail("db down: get session");
    return Memory::GetSession(ctx, tokenHash);
  }
  Status PutSession(const Context& ctx, const store::Session& s) override {
    ++putSessionCalls;
    if (failPutSession) return Fail("db down: put session");
    return Memory::PutSession(ctx, s);
  }
  Status DeleteSession(const Context& ctx, const std::string& tokenHash) override {
    if (failDeleteSession) return Fail("db down: delete session");
    return Memory::DeleteSession(ctx, tokenHash);
  }
  Status DeleteSessionsForUser(const Context& ctx, const std::string& username) override {
    if (failDeleteSessionsForUser) return Fail("db down: delete sessions");
    return Memory::DeleteSessionsForUser(ctx, username);
  }
  Result<int64_t> CountUsers(const Context& ctx) override {
    ++countUsersCalls;
    if (failCountUsers) return Fail("db down: count users");
    return Memory::CountUsers(ctx);
  }
  Result<types::Job> RecordJob(const Context& ctx, const types::Job& job) override {
    ++recordJobCalls;
    if (failRecordJob) return Fail("db down: record job");
    return Memory::RecordJob(ctx, job);
  }
  Result<types::Job> EnqueueJob(const Context& ctx, const types::Job& job) override {
    ++enqueueJobCalls;
    return Memory::EnqueueJob(ctx, job);
  }
  Status UpdateJobState(const Context& ctx, const std::string& id, const std::string& state,
                        const std::string& message) override {
    ++updateJobStateCalls;
    return Memory::UpdateJobState(ctx, id, state, message);
  }
  Result<std::optional<types::Secret>> GetSecret(const Context& ctx,
                                                 const std::string& name) override {
    if (failGetSecret) return Fail("db down: get secret");
    return Memory::GetSecret(ctx, name);
  }
};

// Headers carrying token as a bearer token; none when token is empty.
inline http::Headers Bearer(std::string_view token) {
  if (token.empty()) return {};
  return http::Headers{{"Authorization", "Bearer " + std::string(token)}};
}

// A request as the server would build it; a failure to build fails the test.
inline http::Request MakeRequest(std::string_view method, std::string_view target,
                                 http::Headers headers = {}, std::string body = {}) {
  auto r = http::httptest::NewRequest(method, target, std::move(body), std::move(headers));
  if (!r) {
    ADD_FAILURE() << "build request " << method << " " << target << ": " << r.error().message();
    return std::move(*http::httptest::NewRequest("GET", "/"));
  }
  return std::move(*r);
}

// Stores a session for token directly, as a sign-in would have made it.
inline void PutSessionFor(store::Store& st, std::string_view token, const std::string& username,
                          const std::string& role, Time expires) {
  auto put = st.PutSession(Context::Background(),
                           store::Session{hashToken(token), username, role, expires});
  if (!put) ADD_FAILURE() << put.error().message();
}

}  // namespace wendrel::rest::testing
