// The record codec on arbitrary bytes. The first byte picks one of the
// top-level records ('a' the first in the list below, 'b' the next, and so
// on round the list), the rest is JSON decoded into it, lenient and strict.
// What decodes must encode to text the strict decoder takes back, and
// encoding that again must give the same text: a record stored and read
// back is the record that was stored. Whatever fails must fail as an error
// value with a message. One record per input keeps every input cheap; the
// fuzzer reaches all of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/types/host_status.h"
#include "api/types/library.h"
#include "api/types/objects.h"
#include "api/types/operations.h"
#include "api/types/runbooks.h"
#include "api/types/vm.h"
#include "base/json.h"

namespace {

using namespace wendrel;

[[noreturn]] void Die(std::string_view what, std::string_view record, std::string_view detail) {
  std::fprintf(stderr, "fuzz_json_records: %.*s (%.*s)\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(record.size()), record.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T>
void RoundTrip(std::string_view in) {
  const std::string_view name = json::Codec<T>::RecordName();
  T v{};
  const Status lenient = json::Decode(in, v);
  T strictly{};
  const Status strict = json::DecodeStrict(in, strictly);
  if (!lenient && lenient.error().message().empty()) Die("refused without a message", name, in);
  if (!strict && strict.error().message().empty()) Die("refused without a message", name, in);
  if (!lenient) {
    if (strict) Die("strict decoding took what lenient decoding refused", name, in);
    return;
  }
  const std::string first = json::Encode(v);
  // Strictness only refuses more; what it takes reads the same.
  if (strict && json::Encode(strictly) != first) Die("strict and lenient decodes differ", name, in);
  T again{};
  if (Status back = json::DecodeStrict(first, again); !back) {
    Die("own encoding refused: " + back.error().message(), name, first);
  }
  const std::string second = json::Encode(again);
  if (first != second) Die("round trip unstable", name, first + "\n" + second);
}

template <class... T>
struct Records {
  static void RoundTripOne(size_t pick, std::string_view in) {
    size_t i = 0;
    ((i++ == pick % sizeof...(T) ? RoundTrip<T>(in) : void()), ...);
  }
};

// A raw member keeps any one well-formed value exactly, and nothing else.
void CheckRaw(std::string_view in) {
  json::Raw raw;
  const bool valid = json::Valid(in);
  Status decoded = json::DecodeStrict(in, raw);
  if (valid != decoded.has_value()) Die("Valid and a strict raw decode disagree", "Raw", in);
  if (decoded && !json::Valid(raw.text)) Die("raw text kept is not valid JSON", "Raw", raw.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = static_cast<uint8_t>(data[0] - 'a');
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace wendrel::types;
  Records<Host, Cluster, VM, HostStatus, Job, VMTemplate, Evacuation, MigrationSource, Migration,
          VMwareVM, Runbook, RunbookRun, ClusterUpdateRun, Secret, Site, User, ClusterBlueprint,
          Dvport, VMFolder>::RoundTripOne(pick, in);
  CheckRaw(in);
  return 0;
}
