// One run against the in-process fake host by script size: a 2 KB script
// travels as one command, 10 and 40 KB ones are staged in parts on one
// connection. Reports the HTTP requests each run makes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "centre/remote/remote.h"
#include "testing/winrm/fake_winrm.h"

namespace {

using namespace wendrel;

void BM_WinRMRun(benchmark::State& state) {
  const std::string users = "/tmp/winrm-bench-users-" + std::to_string(::getpid());
  std::ofstream(users) << "TESTDOM:alice:S3cret!\n";
  testing::winrm::FakeOptions opts;
  opts.usersFile = users;
  auto fake = testing::winrm::FakeWinRM::StartOnLoopback(opts);
  if (!fake) {
    state.SkipWithError(fake.error().message().c_str());
    return;
  }
  std::string script = "Write-Output bench;#";
  script.resize(size_t(state.range(0)) * 1000, 'b');
  size_t before = (*fake)->Log().size();
  for (auto _ : state) {
    remote::Outcome o = remote::Run(Context::Background(), (*fake)->Host(), "TESTDOM\\alice", "S3cret!", script);
    if (!o.ok()) {
      state.SkipWithError(o.ErrorText().c_str());
      break;
    }
  }
  // Every HTTP request after the two of sign-in is one logged action.
  auto log = (*fake)->Log();
  size_t actions = 0;
  for (size_t i = before; i < log.size(); i++)
    if (log[i].find("\"event\":\"action\"") != std::string::npos) actions++;
  state.counters["requests/run"] =
      benchmark::Counter(double(actions + 2 * state.iterations()) / double(state.iterations()));
  std::remove(users.c_str());
}
BENCHMARK(BM_WinRMRun)->Arg(2)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
