// Test support for handlers that run PowerShell on hosts: a recorder that
// takes the place of WinRM behind Server::runRemote, keeps every script it
// is given and answers from a rule the case sets; and one CA for the
// certificates they issue.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "centre/ca/ca.h"
#include "centre/remote/remote.h"
#include "centre/rest/remote_run.h"
#include "centre/rest/server.h"

namespace wendrel::rest::testing {

// A certificate authority made once per test binary.
inline const ca::CA& TestCA() {
  static const ca::CA authority = [] {
    auto g = ca::Generate();
    if (!g) ADD_FAILURE() << g.error().message();
    return g->ca;
  }();
  return authority;
}

class ScriptRecorder {
 public:
  struct Run {
    std::string host, user, password, script;
  };
  // What a run answers: the output and, when failed, a runner error.
  using Answer = std::function<remoteOutput(const Run&)>;

  // Puts the recorder behind srv.runRemote; it must outlive srv's tasks.
  void install(Server& srv) {
    srv.runRemote = [this](const Context& ctx, const std::string& host, const std::string& user,
                           const std::string& password, std::string_view script) {
      Run run{host, user, password, std::string(script)};
      Answer answer;
      bool gated = false;
      {
        std::lock_guard lock(mu_);
        runs_.push_back(run);
        answer = answer_;
        gated = gate_;
      }
      cv_.notify_all();
      if (gated) waitOpen(ctx);
      return answer ? answer(run) : remoteOutput{};
    };
  }

  void answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Every run answers with this output and no error.
  void succeed(std::string output) {
    answer([output](const Run&) { return remoteOutput{output, std::nullopt, std::nullopt}; });
  }
  // Every run fails with a runner error of this fault and summary.
  void fail(std::string fault, std::string summary, std::string output) {
    answer([=](const Run& run) {
      remote::Error e{.Host = run.host, .Fault = fault, .Summary = summary};
      return remoteOutput{output, e, std::nullopt};
    });
  }

  // Runs block until open() (or their context ends) from now on.
  void close() {
    std::lock_guard lock(mu_);
    gate_ = true;
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until at least n runs have started.
  void waitRuns(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return runs_.size() >= n; });
  }

  std::vector<Run> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  void waitOpen(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (!open_ && !ctx.Cancelled()) cv_.wait_for(lock, std::chrono::milliseconds(10));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
  Answer answer_;
  bool gate_ = false;
  bool open_ = true;
};

}  // namespace wendrel::rest::testing
