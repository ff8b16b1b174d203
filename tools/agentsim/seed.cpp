#include "tools/agentsim/seed.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "centre/store/postgres/postgres.h"

namespace wendrel::agentsim {

namespace {

// Runs fn(0) .. fn(n-1) on a few threads; the first failure stops the rest
// and is returned. The store's pool serves the threads in parallel.
Status parallel(int64_t n, const std::function<Status(int64_t)>& fn) {
  constexpr int kWriters = 8;
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::optional<Error> failure;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int64_t i = next++; i < n && !failed; i = next++) {
          if (Status s = fn(i); !s) {
            std::lock_guard lock(mu);
            if (!failure) failure = s.error();
            failed = true;
          }
        }
      });
    }
  }
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

template <class T>
Status done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

Status SeedDatabase(const Fleet& fleet, const std::string& dsn, int64_t jobs, std::ostream& log) {
  const Context ctx = Context::Background();
  // No sealing key: the seed writes no secret.
  WASSIGN(auto st, store::OpenPostgres(ctx, dsn, nullptr));
  store::Store& s = *st;

  log << fmt::format("bench: seeding {} clusters, {} hosts and {} VMs\n", fleet.Clusters(),
                     fleet.Hosts(), static_cast<int64_t>(fleet.Hosts()) * fleet.VMsPerHost())
      << std::flush;
  auto putCluster = [&](int64_t c) { return done(s.PutCluster(ctx, fleet.DesiredCluster(c))); };
  WTRY_WRAP(parallel(fleet.Clusters(), putCluster), "seed clusters");
  auto putHost = [&](int64_t h) -> Status {
    WTRY(done(s.PutDesiredHost(ctx, fleet.DesiredHost(h))));
    for (int v = 0; v < fleet.VMsPerHost(); ++v) WTRY(done(s.PutVM(ctx, fleet.DesiredVM(h, v))));
    return Ok();
  };
  WTRY_WRAP(parallel(fleet.Hosts(), putHost), "seed hosts and vms");

  // The job queue has no upsert: count what an earlier run left.
  WASSIGN(auto existing, s.ListJobs(ctx));
  int64_t finished = 0;
  std::vector<bool> pending(fleet.Hosts(), false);
  for (const types::Job& j : existing) {
    const int h = fleet.HostIndex(j.hostName);
    if (h < 0 || j.createdBy != kSeedCreator) continue;
    // The Resyncs are the ones handed out each run; once the agents report
    // them they are finished too, but no part of the history.
    if (j.kind == "Resync") {
      if (j.state == "Pending") pending[h] = true;
    } else {
      ++finished;
    }
  }
  existing.clear();
  const int64_t missing = std::max<int64_t>(0, jobs - finished);
  log << fmt::format("bench: seeding {} finished jobs ({} there already)\n", missing, finished)
      << std::flush;
  static constexpr const char* kKinds[] = {"ApplyHost", "VMPowerOn", "VMCheckpoint", "ApplyVM"};
  auto recordFinished = [&](int64_t i) {
    const int64_t n = finished + i;
    types::Job j;
    j.hostName = fleet.HostName(static_cast<int>(n % fleet.Hosts()));
    j.kind = kKinds[n % std::size(kKinds)];
    j.params = {{"generation", "1"}};
    j.state = "Succeeded";
    j.message = "done";
    j.createdBy = kSeedCreator;
    return done(s.RecordJob(ctx, j));
  };
  WTRY_WRAP(parallel(missing, recordFinished), "seed finished jobs");
  auto enqueuePending = [&](int64_t h) -> Status {
    if (pending[h]) return Ok();
    types::Job j;
    j.hostName = fleet.HostName(static_cast<int>(h));
    j.kind = "Resync";
    j.params = {{"reason", "bench warm-up"}};
    j.createdBy = kSeedCreator;
    return done(s.EnqueueJob(ctx, j));
  };
  WTRY_WRAP(parallel(fleet.Hosts(), enqueuePending), "seed pending jobs");
  st->Close();
  return Ok();
}

}  // namespace wendrel::agentsim
