// One subnet scan of a /24 of loopback with 20 fake Windows hosts in it,
// through the REST handler: the port sweep of 254 addresses, then the facts
// of the 20 over WinRM. Reports the peak of connections open at once to
// port 5985 of the block (probes and WinRM together), sampled from the
// kernel's socket table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/rest/server.h"
#include "centre/store/memory_store.h"
#include "testing/winrm/fake_winrm.h"

namespace {

using namespace wendrel;

// Connections to port 5985 of 127.66.<third>.* the centre holds open now:
// connecting, established, or closed by the peer but not yet by us. Those
// the centre has closed (FIN_WAIT, TIME_WAIT) belong to the kernel alone.
int openToBlock(unsigned third) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    if (st != "01" && st != "02" && st != "08") continue;
    // "0100007F:1761": the address in the host's byte order, then the port.
    if (remote.size() != 13 || remote.substr(9) != "1761") continue;
    unsigned addr = std::stoul(remote.substr(0, 8), nullptr, 16);
    if ((addr & 0xff) == 127 && ((addr >> 8) & 0xff) == 66 && ((addr >> 16) & 0xff) == third) n++;
  }
  return n;
}

void BM_DiscoverScan(benchmark::State& state) {
  const unsigned third = 200;
  const std::string users = "/tmp/discover-bench-users-" + std::to_string(::getpid());
  std::ofstream(users) << "TESTDOM:alice:S3cret!\n";
  std::vector<std::unique_ptr<testing::winrm::FakeWinRM>> hosts;
  for (int i = 0; i < 20; i++) {
    testing::winrm::FakeOptions opts;
    opts.usersFile = users;
    testing::winrm::Rule facts;
    facts.match = "Win32_ComputerSystem";
    facts.stdoutText = R"({"name":"hv)" + std::to_string(i) +
                       R"(","domain":"corp.example","partOfDomain":true,"os":"Windows Server 2022","hyperv":true,"agent":false})";
    opts.rules.push_back(facts);
    auto h = testing::winrm::FakeWinRM::Start(
        "127.66." + std::to_string(third) + "." + std::to_string(10 + i * 12) + ":5985", opts);
    if (!h) {
      state.SkipWithError(h.error().message().c_str());
      return;
    }
    hosts.push_back(std::move(*h));
  }
  store::Memory st;
  auto srv = rest::NewServer(st, Logger(stderr, LogLevel::Error));
  auto handler = srv->Handler();
  const std::string body = R"({"subnet":"127.66.)" + std::to_string(third) +
                           R"(.0/24","username":"TESTDOM\\alice","password":"S3cret!"})";

  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      int n = openToBlock(third);
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  size_t candidates = 0;
  for (auto _ : state) {
    auto rec = http::httptest::Do(handler, "POST", "/api/v1/discover/scan", body);
    if (rec.code() != 200) {
      state.SkipWithError(rec.body().c_str());
      break;
    }
    candidates = 0;
    for (size_t at = 0; (at = rec.body().find("\"winrm\":true", at)) != std::string::npos; at++) candidates++;
  }
  sampling = false;
  sampler.join();
  state.counters["hosts with facts"] = double(candidates);
  state.counters["peak open to 5985"] = double(peak.load());
  std::remove(users.c_str());
}
BENCHMARK(BM_DiscoverScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
