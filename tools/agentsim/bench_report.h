// The figures of `wendrel-agentsim bench` and the key=value lines they are
// printed as. Pure: the runner fills the figures, these functions only count,
// sort and format.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace wendrel::agentsim {

// The four calls, in the order their lines are printed.
enum class Rpc { RegisterHost = 0, PullDesiredState, ReportStatus, ReportJobResult };
inline constexpr int kRpcCount = 4;
const char* RpcName(Rpc rpc);

// Below this many samples a 99th percentile rests on too few of them.
inline constexpr size_t kRoughBelow = 1000;

// The exact p-th percentile (0 < p <= 100) by nearest rank: the smallest
// sample with at least p percent of all samples at or below it. Sorts the
// samples in place; nullopt when there are none.
std::optional<int64_t> Percentile(std::vector<int64_t>& samples, double p);

// The failures of one call with one status code.
struct ErrorTally {
  int64_t count = 0;
  std::string first;  // the message of the first one
};

// Everything measured of one call in one run.
struct RpcFigures {
  int64_t calls = 0;
  int64_t errors = 0;
  std::vector<int64_t> latencyNs;  // one per finished call, failed ones included
  std::map<std::string, ErrorTally> errorsByCode;

  // Counts one finished call; code is empty for a success.
  void Record(int64_t latencyNs, const std::string& code, const std::string& message);
  // Adds another collector's figures (the runner keeps one per thread).
  void Merge(RpcFigures&& other);
};

// One run against one server.
struct RunFigures {
  std::array<RpcFigures, kRpcCount> rpcs;
  int64_t offeredCalls = 0;    // measured calls the schedule made
  int64_t succeededCalls = 0;  // measured calls that succeeded
  double measuredSeconds = 0;  // the measured window, D
  double warmupSeconds = 0;    // registrations are spread over it
  // From the start of the measured window to the last measured call's end;
  // more than the window when the server fell behind.
  double servedSeconds = 0;

  RpcFigures& operator[](Rpc r) { return rpcs[static_cast<int>(r)]; }
  const RpcFigures& operator[](Rpc r) const { return rpcs[static_cast<int>(r)]; }
  int64_t Errors() const;
};

// What the first line says about the run.
struct BenchHeader {
  int hosts = 0;
  int clusters = 0;
  int vmsPerHost = 0;
  double periodSeconds = 0;
  double durationSeconds = 0;
  int64_t screenBytes = 0;
  bool seededDB = false;
  bool mtls = false;
};

// Writes the whole report: the bench line, one rpc= line per call, an
// error line per call and status code that failed, a note per call whose
// percentiles rest on few samples, and the total line. The base_ and ratio
// fields appear only with a baseline. Sorts the latency samples.
void WriteReport(std::ostream& out, const BenchHeader& header, RunFigures& centre,
                 RunFigures* baseline);

}  // namespace wendrel::agentsim
