// The record codec against a plain Boost.JSON parse and serialise of the same
// text, on a document the size of a host's status report with 50 VMs.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "base/json.h"

namespace benchrec {

// Times the project's record codec against Boost.JSON on the same status report, in both
// directions. Each struct is followed by a WENDREL_JSON table that ties its members to their JSON
// keys, and MakeStatus fills the nested records with fixed values. The codec benchmarks go between
// text and typed records, while the Boost ones go between text and a generic DOM. All four report
// throughput in bytes of JSON text, so the rates can be set side by side.
struct Cond {
  std::string type, status, reason, message;
  wendrel::Time lastTransitionTime;
};
// The key strings stand apart from the member names: renaming a member leaves the JSON alone as
// long as its string stays.
WENDREL_JSON(Cond, F("type", &R::type), F("status", &R::status), F("reason", &R::reason, OmitEmpty),
             F("message", &R::message, OmitEmpty), F("lastTransitionTime", &R::lastTransitionTime))

struct Disk {
  std::string path;
  uint64_t sizeBytes = 0, usedBytes = 0;
  bool isOSDisk = false;
};
// MakeStatus sets isOSDisk on one disk of each pair, so the OmitEmpty flag is met both true and
// false.
WENDREL_JSON(Disk, F("path", &R::path), F("sizeBytes", &R::sizeBytes), F("usedBytes", &R::usedBytes),
             F("isOSDisk", &R::isOSDisk, OmitEmpty))

struct Observed {
  std::string name, vmId, state, host;
  int64_t processorCount = 0;
  uint64_t memoryAssignedBytes = 0;
  std::vector<Disk> disks;
  std::vector<std::string> ipAddresses;
  // The optional keeps "no labels" distinct from an empty map.
  std::optional<std::map<std::string, std::string>> labels;
  wendrel::Time observedAt;
};
WENDREL_JSON(Observed, F("name", &R::name), F("vmId", &R::vmId), F("state", &R::state),
             F("host", &R::host, OmitEmpty), F("processorCount", &R::processorCount),
             F("memoryAssignedBytes", &R::memoryAssignedBytes), F("disks", &R::disks, OmitEmpty),
             F("ipAddresses", &R::ipAddresses, OmitEmpty), F("labels", &R::labels, OmitEmpty),
             F("observedAt", &R::observedAt))

struct Status {
  std::string phase;
  int64_t observedGeneration = 0;
  bool hyperVInstalled = false;
  std::vector<Cond> conditions;
  std::vector<Observed> observedVMs;
  wendrel::Time lastContact;
};
WENDREL_JSON(Status, F("phase", &R::phase), F("observedGeneration", &R::observedGeneration),
             F("hyperVInstalled", &R::hyperVInstalled), F("conditions", &R::conditions, OmitEmpty),
             F("observedVMs", &R::observedVMs, OmitEmpty), F("lastContact", &R::lastContact))

}  // namespace benchrec

namespace {

// Uses no clock or random source, so each benchmark can build its own copy and still work on the
// same data.
benchrec::Status MakeStatus() {
  benchrec::Status s;
  s.phase = "Ready";
  s.observedGeneration = 42;
  s.hyperVInstalled = true;
  // This one value is reused below: once here, in 4 conditions and in 50 VMs, 55 timestamps in
  // all.
  s.lastContact = *wendrel::Time::Parse("2026-12-17T18:38:16.123456789+01:00");
  for (int i = 0; i < 4; ++i)
    s.conditions.push_back({"Ready" + std::to_string(i), "True", "Applied", "all applied <ok>",
                            s.lastContact});
  for (int i = 0; i < 50; ++i) {
    benchrec::Observed vm;
    vm.name = "vm-" + std::to_string(i);
    // The 12-digit base keeps the last group at GUID length for every index: i = 7 gives
    // 100000000007.
    vm.vmId = "6f1c0a52-9a3e-4d7b-8f2e-" + std::to_string(100000000000 + i);
    vm.state = "Running";
    vm.host = "hv01";
    vm.processorCount = 4;
    // The ull suffix makes the shift 64-bit; 8 GiB is 8589934592, too large for a 32-bit int.
    vm.memoryAssignedBytes = 8ull << 30;
    // Each path holds four backslashes, which JSON must escape, so the 100 disks also exercise
    // string escaping.
    for (int d = 0; d < 2; ++d)
      vm.disks.push_back({"C:\\ClusterStorage\\Volume1\\vm-" + std::to_string(i) + "\\disk" +
                              std::to_string(d) + ".vhdx",
                          128ull << 30, 37ull << 30, d == 0});
    vm.ipAddresses = {"10.0.1." + std::to_string(i), "fe80::1:" + std::to_string(i)};
    vm.labels = std::map<std::string, std::string>{{"tier", "web"}, {"owner", "ops"}};
    vm.observedAt = s.lastContact;
    s.observedVMs.push_back(std::move(vm));
  }
  return s;
}

void BM_CodecEncode(benchmark::State& state) {
  auto s = MakeStatus();
  std::string out;
  for (auto _ : state) {
    // clear() keeps the capacity, so once the buffer has grown, later passes time encoding without
    // reallocation.
    out.clear();
    wendrel::json::EncodeTo(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_CodecEncode);

void BM_CodecDecodeStrict(benchmark::State& state) {
  std::string text = wendrel::json::Encode(MakeStatus());
  for (auto _ : state) {
    // A new record per pass means the time includes allocating and freeing its strings and
    // vectors.
    benchrec::Status s;
    auto st = wendrel::json::DecodeStrict(text, s);
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_CodecDecodeStrict);

// Baseline: Boost.JSON parsing the same text into its DOM, and serialising the DOM.
void BM_BoostParse(benchmark::State& state) {
  std::string text = wendrel::json::Encode(MakeStatus());
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BoostParse);

void BM_BoostSerialize(benchmark::State& state) {
  std::string text = wendrel::json::Encode(MakeStatus());
  // Parsed once ahead of the loop, so only turning the DOM into text is timed.
  auto v = boost::json::parse(text);
  for (auto _ : state) {
    // Returns a new string each pass, so allocation counts here, whereas BM_CodecEncode reuses its
    // buffer.
    auto out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BoostSerialize);

}  // namespace
