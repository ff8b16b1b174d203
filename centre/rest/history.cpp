// The spec history of hosts, clusters and VMs, the rollback to a recorded
// generation, and the metric series of hosts and VMs.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "centre/rest/clusters.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// Window used when the minutes query is absent, malformed, zero or negative.
constexpr int64_t kDefaultMetricMinutes = 120;
// A longer request is cut to this, not refused: minutes=5000 reads the last 1440.
constexpr int64_t kMaxMetricMinutes = 1440;

// Go's ParseInt(s, 10, 64): an optional sign and decimal digits, nothing
// else, within the range of int64.
std::optional<int64_t> parseDecimalInt64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Catches both an empty string and a lone sign, neither of which holds a digit.
  if (i == s.size()) return std::nullopt;
  // The magnitude may reach 2^63 for the most negative value.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so that v * 10 + d cannot pass 2^63. With v = 922337203685477580
    // a last digit 8 gives exactly 2^63 and is let through, while 9 is refused here.
    if (v > (kLimit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 has no positive int64 to negate, so the most negative value is returned directly.
  if (negative) return v == kLimit ? INT64_MIN : -static_cast<int64_t>(v);
  // Without the minus, 2^63 is one above INT64_MAX.
  if (v == kLimit) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The recorded spec decoded leniently: members the record no longer
// defines are ignored, since history outlives changes of the schema.
template <class Spec>
Result<Spec> decodeRecorded(const json::Raw& raw) {
  Spec spec;
  // A member of the wrong type still fails here, such as a number recorded where a string belongs,
  // and the caller answers 500.
  WTRY(json::Decode(raw.text, spec));
  return spec;
}

}  // namespace

// The handler outlives this call, so it keeps a string of its own instead of the view. It holds
// the server by pointer, so the server must outlive the handler.
http::Handler Server::specHistoryHandler(std::string_view kind) {
  return [this, kind = std::string(kind)](http::ResponseWriter& w, http::Request& r) {
    auto rows = store->ListSpecHistory(r.context(), kind, r.pathValue("name"), 0);
    if (!rows) {
      serverError(w, "list spec history", rows.error());
      return;
    }
    // Set even when empty, so that no history reads [] and never null.
    writeJSON(w, 200, std::optional<std::vector<store::SpecHistory>>(std::move(*rows)));
  };
}

// Searches the listed history for one generation. The outer Result carries a failed read and the
// inner optional an absent generation, so that the rollback can answer 500 for the first and 404
// for the second. Zero or a negative number needs no check of its own: it just matches no row.
Result<std::optional<json::Raw>> Server::specAtGeneration(const http::Request& r,
                                                           std::string_view kind,
                                                           const std::string& name,
                                                           int64_t generation) {
  WASSIGN(auto rows, store->ListSpecHistory(r.context(), std::string(kind), name, 0));
  for (auto& row : rows) {
    if (row.generation == generation) return std::optional<json::Raw>(std::move(row.spec));
  }
  return std::optional<json::Raw>();
}

http::Handler Server::metricsHandler(std::string_view kind) {
  return [this, kind = std::string(kind)](http::ResponseWriter& w, http::Request& r) {
    int64_t minutes = kDefaultMetricMinutes;
    // Unlike a bad generation in a rollback, a bad value here is no error: "abc", "0" and "-5" all
    // leave the default in place.
    if (auto asked = parseDecimalInt64(r.query("minutes")); asked && *asked > 0) {
      minutes = std::min(*asked, kMaxMetricMinutes);
    }
    // The cut-off comes from the store's clock, not the system's, so that it is comparable with
    // the times the store gives its samples.
    const Time since = store->Now().Add(-std::chrono::minutes(minutes));
    auto samples = store->ListMetrics(r.context(), kind, r.pathValue("name"), since);
    if (!samples) {
      serverError(w, "list metrics", samples.error());
      return;
    }
    writeJSON(w, 200, std::optional<std::vector<store::MetricSample>>(std::move(*samples)));
  };
}



// Writes the recorded spec as a new desired state instead of turning the generation back. The
// recorded spec therefore passes the guards against what is declared today, and the store numbers
// the result. A kind other than "host" or "cluster" takes the VM branch.
http::Handler Server::rollbackHandler(std::string_view kind) {
  return [this, kind = std::string(kind)](http::ResponseWriter& w, http::Request& r) {
    const std::string name = r.pathValue("name");
    const std::string asked = r.pathValue("generation");
    const auto generation = parseDecimalInt64(asked);
    if (!generation) {
      writeError(w, 400, "generation must be an integer");
      return;
    }
    auto recorded = specAtGeneration(r, kind, name, *generation);
    if (!recorded) {
      serverError(w, "read spec history", recorded.error());
      return;
    }
    if (!*recorded) {
      writeError(w, 404, "generation " + asked + " is not in this object's recorded history");
      return;
    }
    const Context& ctx = r.context();
    // Printed from the parsed number, so "+3" is audited as 3, while the 404 above repeats the
    // text as sent.
    const std::string g = std::to_string(*generation);
    // Called after a successful write, so a refused or failed rollback leaves no audit record. The
    // parameter is generic because the three branches pass different record types.
    auto finish = [&](std::string_view auditKind, const auto& written) {
      audit(r, name, auditKind,
            "rolled back to generation " + g + " (applied as generation " +
                std::to_string(written.meta.generation) + ")",
            {{"toGeneration", g}});
      writeJSON(w, 200, written);
    };

    if (kind == "host") {
      auto spec = decodeRecorded<types::HostSpec>(**recorded);
      if (!spec) {
        serverError(w, "decode host spec", spec.error());
        return;
      }
      // What is declared now, empty for a deleted host. The guards need it to tell a new conflict
      // from one the stored spec already had.
      std::optional<types::Host> stored;
      if (auto got = store->GetDesiredHost(ctx, name); got && *got) stored = std::move(**got);
      // A true result means that the reply has already been written, so nothing more may be sent.
      if (answerGuards(w, hostSpecGuards(ctx, name, *spec, stored))) return;
      // The metadata names just the host; the store carries over the UID and labels of an existing
      // record.
      auto written = store->PutDesiredHost(ctx, types::Host{.meta = {.name = name}, .spec = std::move(*spec)});
      if (!written) {
        serverError(w, "rollback host", written.error());
        return;
      }
      finish("RollbackHost", *written);
    } else if (kind == "cluster") {
      auto spec = decodeRecorded<types::ClusterSpec>(**recorded);
      if (!spec) {
        serverError(w, "decode cluster spec", spec.error());
        return;
      }
      types::Cluster next{.meta = {.name = name}, .spec = std::move(*spec)};
      std::optional<types::Cluster> stored;
      if (auto got = store->GetCluster(ctx, name); got && *got) stored = std::move(**got);
      if (answerGuards(w, clusterSpecGuards(ctx, next, stored))) return;
      // Compares the spec read before the write with the one going in. If generation 2 added SET2
      // and the rollback goes to 1, SET2 is withdrawn and has to be taken off the member hosts.
      const std::vector<std::string> withdrawn =
          stored ? withdrawnSwitches(stored->spec, next.spec) : std::vector<std::string>{};
      auto written = store->PutCluster(ctx, next);
      if (!written) {
        serverError(w, "rollback cluster", written.error());
        return;
      }
      // The cluster is already written at this point, so a failed fan-out is logged and the
      // rollback is still audited and answered with 200.
      if (auto fan = applyClusterToHosts(ctx, withdrawn, *written); !fan) {
        log.Error("rollback: fan out cluster to hosts failed", {{"cluster", name}, {"err", fan.error()}});
      }
      finish("RollbackCluster", *written);
    } else {
      auto spec = decodeRecorded<types::VMSpec>(**recorded);
      if (!spec) {
        serverError(w, "decode vm spec", spec.error());
        return;
      }
      types::VM next{.meta = {.name = name}, .spec = std::move(*spec)};
      std::optional<types::VM> stored;
      if (auto got = store->GetVM(ctx, name); got) stored = std::move(*got);
      // The guards can change next, for instance by dropping a host recorded beside a cluster, so
      // the write below must use this same object.
      if (answerGuards(w, vmSpecGuards(ctx, next, stored))) return;
      auto written = store->PutVM(ctx, next);
      if (!written) {
        serverError(w, "rollback vm", written.error());
        return;
      }
      finish("RollbackVM", *written);
    }
  };
}

}  // namespace wendrel::rest
