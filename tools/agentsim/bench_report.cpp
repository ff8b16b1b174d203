/*
 * Turns the samples of a run into key=value text. Record counts one call in a collector, Merge
 * joins collectors, and WriteReport works out rates, percentiles and baseline ratios while it
 * prints. Latencies stay in arrival order until a percentile is asked for, which sorts them in
 * place, so the reported figures are passed as non-const. Nothing here locks, so threads may not
 * share a collector while it is being filled or merged. A figure that cannot be computed travels
 * as nullopt and is printed as n/a.
 */
#include "tools/agentsim/bench_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/quote.h"

namespace wendrel::agentsim {

const char* RpcName(Rpc rpc) {
  switch (rpc) {
    case Rpc::RegisterHost:
      return "RegisterHost";
    case Rpc::PullDesiredState:
      return "PullDesiredState";
    case Rpc::ReportStatus:
      return "ReportStatus";
    case Rpc::ReportJobResult:
      return "ReportJobResult";
  }
  // Reached only by a value outside the enumerators, which a cast from int can produce.
  return "?";
}

std::optional<int64_t> Percentile(std::vector<int64_t>& samples, double p) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const double n = static_cast<double>(samples.size());
  // Nearest rank, counted from 1; the small allowance keeps 99% of 100
  // samples at rank 99 where floating point would give 99.00000000000001.
  double rank = std::ceil(p / 100.0 * n - 1e-9);
  // A very small p would give rank 0, and the subtraction below would then index before the first
  // sample.
  rank = std::clamp(rank, 1.0, n);
  return samples[static_cast<size_t>(rank) - 1];
}

void RpcFigures::Record(int64_t ns, const std::string& code, const std::string& message) {
  ++calls;
  latencyNs.push_back(ns);
  if (code.empty()) return;
  ++errors;
  // operator[] creates a zero tally for a new code, so count 0 marks the moment to keep the
  // message; later messages with that code are dropped.
  ErrorTally& t = errorsByCode[code];
  if (t.count++ == 0) t.first = message;
}

void RpcFigures::Merge(RpcFigures&& other) {
  calls += other.calls;
  errors += other.errors;
  latencyNs.insert(latencyNs.end(), other.latencyNs.begin(), other.latencyNs.end());
  for (auto& [code, tally] : other.errorsByCode) {
    ErrorTally& t = errorsByCode[code];
    // A code this collector already has keeps its own message, so the order of merging decides
    // which message is printed as the first.
    if (t.count == 0) t.first = std::move(tally.first);
    t.count += tally.count;
  }
}

int64_t RunFigures::Errors() const {
  int64_t n = 0;
  for (const RpcFigures& r : rpcs) n += r.errors;
  return n;
}

namespace {

std::string ms(std::optional<int64_t> ns) {
  return ns ? fmt::format("{:.2f}", static_cast<double>(*ns) / 1e6) : "n/a";
}

std::optional<double> ratio(std::optional<int64_t> a, std::optional<int64_t> b) {
  // A zero denominator gives no ratio instead of infinity, which would otherwise win as the worst
  // ratio.
  if (!a || !b || *b <= 0) return std::nullopt;
  return static_cast<double>(*a) / static_cast<double>(*b);
}

std::string oneDecimal(std::optional<double> v) { return v ? fmt::format("{:.1f}", *v) : "n/a"; }

struct Percentiles {
  std::optional<int64_t> p50, p99;
};

Percentiles percentiles(RpcFigures& r) {
  return {Percentile(r.latencyNs, 50), Percentile(r.latencyNs, 99)};
}

void writeErrors(std::ostream& out, const char* key, Rpc rpc, const RpcFigures& r) {
  for (const auto& [code, t] : r.errorsByCode) {
    out << fmt::format("{} rpc={} code={} count={} first={}\n", key, RpcName(rpc), code, t.count,
                       GoQuote(t.first));
  }
}

}  // namespace

// The calls and errors of the total line include registrations, while its two rates use
// offeredCalls and succeededCalls, which cover measured calls only. Failures of the baseline get
// lines of their own and stay out of the total.
void WriteReport(std::ostream& out, const BenchHeader& h, RunFigures& centre,
                 RunFigures* baseline) {
  out << fmt::format(
      "bench hosts={} clusters={} vms_per_host={} period_s={} duration_s={} screen_bytes={} "
      "seed={} transport={}\n",
      h.hosts, h.clusters, h.vmsPerHost, h.periodSeconds, h.durationSeconds, h.screenBytes,
      h.seededDB ? "db" : "none", h.mtls ? "mtls" : "plain");

  std::optional<double> worst;
  // Only a placeholder: it is printed only once worst holds a ratio.
  Rpc worstRpc = Rpc::RegisterHost;
  int64_t calls = 0, errors = 0;
  for (int i = 0; i < kRpcCount; ++i) {
    const Rpc rpc = static_cast<Rpc>(i);
    RpcFigures& r = centre[rpc];
    calls += r.calls;
    errors += r.errors;
    // Registrations happen during the warm-up; the other calls in the
    // measured window.
    const double seconds = rpc == Rpc::RegisterHost ? centre.warmupSeconds : centre.measuredSeconds;
    const Percentiles c = percentiles(r);
    std::string line = fmt::format(
        "rpc={} calls={} errors={} rate={} p50_ms={} p99_ms={}", RpcName(rpc), r.calls, r.errors,
        oneDecimal(seconds > 0 ? std::optional<double>(r.calls / seconds) : std::nullopt),
        ms(c.p50), ms(c.p99));
    if (baseline != nullptr) {
      const Percentiles b = percentiles((*baseline)[rpc]);
      const std::optional<double> q = ratio(c.p99, b.p99);
      line += fmt::format(" base_p50_ms={} base_p99_ms={} p99_ratio={}", ms(b.p50), ms(b.p99),
                          oneDecimal(q));
      // The strict comparison keeps the earlier call when two ratios are equal.
      if (q && (!worst || *q > *worst)) {
        worst = q;
        worstRpc = rpc;
      }
    }
    out << line << "\n";
  }
  for (int i = 0; i < kRpcCount; ++i) {
    writeErrors(out, "error", static_cast<Rpc>(i), centre.rpcs[i]);
  }
  if (baseline != nullptr) {
    for (int i = 0; i < kRpcCount; ++i) {
      writeErrors(out, "baseline_error", static_cast<Rpc>(i), baseline->rpcs[i]);
    }
  }
  for (int i = 0; i < kRpcCount; ++i) {
    if (centre.rpcs[i].latencyNs.size() < kRoughBelow) {
      out << fmt::format("note: rpc={} has fewer than {} samples; p99 is rough\n",
                         RpcName(static_cast<Rpc>(i)), kRoughBelow);
    }
  }

  const double D = centre.measuredSeconds;
  // Calls that end after the window stretch the divisor, so 96 successes in a window of 8 s that
  // took 10 s to serve give 9.6 a second, not 12. Ending early does not shorten it below the
  // window.
  const double served = std::max(D, centre.servedSeconds);
  std::string total =
      fmt::format("total calls={} errors={} offered_rate={} achieved_rate={}", calls, errors,
                  oneDecimal(D > 0 ? std::optional<double>(centre.offeredCalls / D) : std::nullopt),
                  oneDecimal(served > 0 ? std::optional<double>(centre.succeededCalls / served)
                                        : std::nullopt));
  if (baseline != nullptr) {
    total += fmt::format(" worst_p99_ratio={} worst_rpc={}", oneDecimal(worst),
                         worst ? RpcName(worstRpc) : "n/a");
  }
  out << total << "\n";
  out.flush();
}

}  // namespace wendrel::agentsim
