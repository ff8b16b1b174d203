// wendrel-agentsim's command line: which mode to run and, in call mode, what
// to call and how to reach the centre. Parsing only; nothing here touches the
// network or the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::agentsim {

// The four calls of the agent protocol, in the order the service declares
// them.
inline constexpr std::string_view kCallNames[] = {"RegisterHost", "PullDesiredState",
                                                  "ReportStatus", "ReportJobResult"};

struct CallOptions {
  std::string addr;      // HOST:PORT or [IPv6]:PORT
  std::string caFile;    // empty: plain channel
  std::string certFile;  // with keyFile: client certificate
  std::string keyFile;
  std::string serverName = "wendrel-centre";
  double timeoutSeconds = 10;
  bool gzip = false;
  std::string call;  // one of kCallNames
  // The request in protobuf text format; "-" reads standard input. Left out
  // means the empty request.
  std::optional<std::string> request;
};

// issue-cert: one agent client certificate from the CA root a PostgreSQL
// store keeps.
struct IssueCertOptions {
  std::string db;    // connection string of the centre's store
  std::string name;  // the host the certificate names
  std::string out;   // folder for ca.crt, NAME.crt and NAME.key
};

// bench: a simulated fleet against a running centre.
struct BenchOptions {
  std::string addr;  // HOST:PORT of the centre's agent channel
  int hosts = 100;
  int vms = 20;                 // VMs per host
  double periodSeconds = 30;    // each host's cycle
  double durationSeconds = 120; // measured, after one period of warm-up
  int64_t screenBytes = 16384;  // size of every VM's screen picture
  std::string seedDSN;          // --seed db:DSN; empty for --seed none
  int64_t jobs = 0;             // finished jobs --seed db writes
  bool baseline = false;        // also measure a no-op server
  // --baseline-addr: measure the no-op server that `noop-server` runs at
  // this address instead of one in this process (implies baseline).
  std::string baselineAddr;
  std::string mtlsDSN;          // --mtls-db: the store holding the centre's CA
  std::string prefix = "simh";  // host names are PREFIX-0001 and on
  int64_t centrePID = 0;        // --centre-pid: report this process's memory; 0 for none
};

// noop-server: the no-op server of the protocol in a process of its own,
// for a fleet of the shape given, until it is killed.
struct NoopServerOptions {
  std::string addr;  // HOST:PORT to listen on
  int hosts = 100;
  int vms = 20;
  int64_t screenBytes = 16384;
  std::string prefix = "simh";
  bool clustered = false;  // the replies of a fleet run with --seed db
};

enum class Mode { Call, Help, IssueCert, Bench, NoopServer };

struct Command {
  Mode mode = Mode::Call;
  CallOptions call;            // Mode::Call only
  IssueCertOptions issueCert;  // Mode::IssueCert only
  BenchOptions bench;          // Mode::Bench only
  NoopServerOptions noop;      // Mode::NoopServer only
};

// Parses the arguments after the program name. A usage error comes back as
// an Error whose message says what is wrong (without the program name).
Result<Command> ParseCommandLine(std::span<const std::string_view> args);

// The text --help prints.
std::string_view Usage();

}  // namespace wendrel::agentsim
