// The agent service's four requests as protobuf bytes from an agent. What
// parses goes through the conversions the calls use (inventory, host,
// cluster and VM status, with the JSON texts they carry), and the records
// that come out must hold their shape: converted out and in again, and
// written as JSON and read back strictly as the store reads them, they
// stay the same records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "api/proto/convert.h"
#include "base/json.h"
#include "wendrel.pb.h"

namespace {

using namespace wendrel;

[[noreturn]] void Die(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_agent_requests: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// rec came in from an agent: out and back in it is unchanged, and its JSON
// document reads back strictly to the same document.
template <class R, class ToProto, class FromProto>
void Check(std::string_view what, const R& rec, ToProto to, FromProto from) {
  const std::string text = json::Encode(rec);
  const std::string again = json::Encode(from(to(rec)));
  if (again != text) Die(std::string(what) + ": conversion round trip unstable", text + "\n" + again);
  R back{};
  if (Status s = json::DecodeStrict(text, back); !s) {
    Die(std::string(what) + ": stored document refused: " + s.error().message(), text);
  }
  const std::string reread = json::Encode(back);
  if (reread != text) Die(std::string(what) + ": stored document changed", text + "\n" + reread);
}

template <class M>
bool ParseAs(std::string_view in, M& m) {
  return m.ParseFromArray(in.data(), static_cast<int>(in.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Protobuf logs every string field that is not UTF-8; the refusal is what
  // counts, and the lines would bury the fuzzer's own.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (v1::RegisterHostRequest m; ParseAs(in, m)) {
    Check("inventory", proto::InventoryFromProto(m.inventory()), proto::InventoryToProto,
          proto::InventoryFromProto);
  }
  if (v1::ReportStatusRequest m; ParseAs(in, m)) {
    Check("host status", proto::StatusFromProto(m.status()), proto::StatusToProto,
          proto::StatusFromProto);
    Check("cluster status", proto::ClusterStatusFromProto(m.cluster_status()),
          proto::ClusterStatusToProto, proto::ClusterStatusFromProto);
    for (const auto& report : m.vm_statuses()) {
      Check("VM status", proto::VMStatusFromProto(report.status()), proto::VMStatusToProto,
            proto::VMStatusFromProto);
    }
  }
  // These two carry only names, numbers and texts the calls compare: parsing
  // them is all there is to them before the store.
  if (v1::PullDesiredStateRequest m; ParseAs(in, m)) (void)m.known_generation();
  if (v1::ReportJobResultRequest m; ParseAs(in, m)) (void)m.state();
  return 0;
}
