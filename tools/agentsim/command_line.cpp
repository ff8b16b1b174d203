/*
 * Turns the argument list into a Command, or into an error that says what to correct.
 * ParseCommandLine looks at the first argument: issue-cert is parsed in place, bench and
 * noop-server go to their own parsers, and the rest is read as call mode. Each parser walks the
 * arguments by index, moving one further when an option takes its value from the next argument,
 * and checks rules that span several options only after its loop, so their order does not matter.
 * Text values are copied into strings, so the Command does not depend on the arguments' storage.
 */
#include "tools/agentsim/command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"

namespace wendrel::agentsim {

namespace {

bool isCallName(std::string_view name) {
  return std::ranges::find(kCallNames, name) != std::end(kCallNames);
}

// Unlike parseSeconds this sets no upper bound, so 1e300 passes; the call code caps the value when
// it works out the deadline.
Result<double> parseTimeout(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so end must be compared with the end of
  // the text or "10s" would pass as 10. It also accepts "inf" and "nan", which is why isfinite is
  // needed.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v <= 0) {
    return Fail(fmt::format("--timeout wants a positive number of seconds, not {}", GoQuote(text)),
                ErrorKind::Invalid);
  }
  return v;
}

// Only these four spellings count: "TRUE", "yes" and an empty value are refused.
Result<bool> parseBool(std::string_view opt, std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return Fail(fmt::format("{} wants true or false, not {}", opt, GoQuote(text)),
              ErrorKind::Invalid);
}

// Reads a decimal integer within min and max, both included. With a range of 1 to 10000, "10000"
// passes, while "0", "12x", "+5" and an empty text are refused.
Result<int64_t> parseWhole(std::string_view opt, std::string_view text, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for int64_t is reported through ec and leaves v at 0, so ec has to be
  // tested too: where min is 0, the range check alone would let it through.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return Fail(fmt::format("{} wants a whole number from {} to {}, not {}", opt, min, max,
                            GoQuote(text)),
                ErrorKind::Invalid);
  }
  return v;
}

// Seconds as a plain decimal number: "30", "0.5". The upper bound keeps a
// run bounded in time.
Result<double> parseSeconds(std::string_view opt, std::string_view text) {
  constexpr double kMin = 0.1, kMax = 86400;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // NaN compares false with both bounds, so without isfinite it would slip through the range
  // check. The bounds themselves are allowed.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < kMin ||
      v > kMax) {
    return Fail(fmt::format("{} wants seconds from {} to {}, not {}", opt, kMin, kMax,
                            GoQuote(text)),
                ErrorKind::Invalid);
  }
  return v;
}

// A host-name prefix: it becomes part of host, cluster and VM names, so
// letters, digits and inner hyphens only, starting with a letter.
bool validPrefix(std::string_view p) {
  // The empty test comes first because back() and p[0] are undefined on an empty view. "sim-h"
  // passes, "sim-" and "7sim" do not.
  if (p.empty() || p.size() > 40 || p.back() == '-') return false;
  if (!((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return false;
  // Explicit ASCII ranges keep the result independent of the locale and refuse the bytes of
  // non-ASCII letters.
  return std::ranges::all_of(p, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-';
  });
}

// One option of a sub-command's line, split: "--name=value", "--name value"
// or a flag "--name".
struct OptionArg {
  std::string_view name;
  // Absent for "--name" but present and empty for "--name=", so an explicit empty value is not
  // mistaken for a missing one.
  std::optional<std::string_view> inlineValue;
};

// Splits at the first "=" only, so a value may hold more of them: "--mtls-db=host=db user=x" gives
// "--mtls-db" and "host=db user=x". The views point into arg.
OptionArg splitOption(std::string_view arg) {
  if (auto eq = arg.find('='); eq != std::string_view::npos) {
    return {arg.substr(0, eq), arg.substr(eq + 1)};
  }
  return {arg, std::nullopt};
}

// The value of a valued option: inline, or the next argument.
Result<std::string_view> optionValue(std::string_view command, const OptionArg& o,
                                     std::span<const std::string_view> args, size_t& i) {
  if (o.inlineValue) return *o.inlineValue;
  // Moves the caller's index onto the value, so the loop's own increment then steps past it. The
  // next argument is taken whatever it looks like: in "--addr --help" the address becomes
  // "--help".
  if (i + 1 < args.size()) return args[++i];
  return Fail(fmt::format("{}: option {} needs a value", command, o.name), ErrorKind::Invalid);
}

// The fleet's shape, which bench and noop-server both take.
struct FleetArgs {
  // The pointers refer to fields of the caller's options and are not owned; they are good only
  // while that options object stays in place.
  int* hosts;
  int* vms;
  int64_t* screenBytes;
  std::string* prefix;
};

// parseFleetOption needs a branch for each name listed here, since its last branch takes whatever
// is left to be --prefix.
constexpr std::string_view kFleetOptions[] = {"--hosts", "--vms", "--screen-bytes", "--prefix"};

bool isFleetOption(std::string_view name) {
  return std::ranges::find(kFleetOptions, name) != std::end(kFleetOptions);
}

// Expects a name that isFleetOption accepts. The value is written straight into the caller's
// options, so a repeated option overwrites the earlier one.
Status parseFleetOption(std::string_view name, std::string_view value, const FleetArgs& f) {
  if (name == "--hosts") {
    // Parsed as 64 bits and then narrowed; the limit of 10000 keeps the cast to int from losing
    // anything.
    WASSIGN(int64_t n, parseWhole(name, value, 1, 10000));
    *f.hosts = static_cast<int>(n);
  } else if (name == "--vms") {
    WASSIGN(int64_t n, parseWhole(name, value, 0, 10000));
    *f.vms = static_cast<int>(n);
  } else if (name == "--screen-bytes") {
    // The upper limit is 64 << 20 = 67108864 bytes. Zero is allowed.
    WASSIGN(*f.screenBytes, parseWhole(name, value, 0, 64 << 20));
  } else {  // --prefix
    if (!validPrefix(value)) {
      return Fail(fmt::format("--prefix wants letters, digits and inner hyphens, starting with "
                              "a letter (at most 40), not {}",
                              GoQuote(value)),
                  ErrorKind::Invalid);
    }
    *f.prefix = std::string(value);
  }
  return Ok();
}

// Parses what follows the word noop-server. --help ends parsing at once, so it works without
// --addr, but a bad option before it is still reported first.
Result<Command> parseNoopServer(std::span<const std::string_view> args) {
  Command cmd;
  cmd.mode = Mode::NoopServer;
  NoopServerOptions& o = cmd.noop;
  // Points into cmd, which this function owns until it returns; the pointers are not used after
  // that.
  const FleetArgs fleet{&o.hosts, &o.vms, &o.screenBytes, &o.prefix};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      cmd.mode = Mode::Help;
      return cmd;
    }
    const OptionArg opt = splitOption(arg);
    if (opt.name == "--clustered") {
      // The bare flag never takes the next argument. In "--clustered false" the word "false" is
      // read as an option of its own and refused; turning the flag off needs "--clustered=false".
      o.clustered = true;
      if (opt.inlineValue) {
        WASSIGN(o.clustered, parseBool(opt.name, *opt.inlineValue));
      }
      continue;
    }
    // Checked before a value is looked for, so a mistyped last option is reported as unknown and
    // not as lacking a value.
    if (opt.name != "--addr" && !isFleetOption(opt.name)) {
      return Fail(fmt::format("noop-server: unknown option {}", GoQuote(arg)), ErrorKind::Invalid);
    }
    WASSIGN(std::string_view value, optionValue("noop-server", opt, args, i));
    if (opt.name == "--addr") {
      o.addr = std::string(value);
    } else {
      WTRY(parseFleetOption(opt.name, value, fleet));
    }
  }
  // Tested after the loop, so this catches both a missing --addr and an empty "--addr=".
  if (o.addr.empty()) return Fail("noop-server needs --addr HOST:PORT", ErrorKind::Invalid);
  return cmd;
}

// Parses what follows the word bench. The loop checks each value by itself; the rules between
// --baseline-addr, --mtls-db, --jobs and --seed wait until all options are known.
Result<Command> parseBench(std::span<const std::string_view> args) {
  Command cmd;
  cmd.mode = Mode::Bench;
  BenchOptions& o = cmd.bench;
  const FleetArgs fleet{&o.hosts, &o.vms, &o.screenBytes, &o.prefix};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      cmd.mode = Mode::Help;
      return cmd;
    }
    const OptionArg opt = splitOption(arg);
    const std::string_view name = opt.name;
    if (name == "--baseline") {
      // As a bare flag this leaves the next argument alone; only the "=" form can carry true or
      // false.
      o.baseline = true;
      if (opt.inlineValue) {
        WASSIGN(o.baseline, parseBool(name, *opt.inlineValue));
      }
      continue;
    }
    // A name added here also needs a branch in the chain below, where the final else treats any
    // remaining name as --mtls-db.
    static constexpr std::string_view kValued[] = {
        "--addr", "--period",   "--duration",      "--seed",      "--jobs",
        "--mtls-db", "--baseline-addr", "--centre-pid"};
    if (std::ranges::find(kValued, name) == std::end(kValued) && !isFleetOption(name)) {
      return Fail(fmt::format("bench: unknown option {}", GoQuote(arg)), ErrorKind::Invalid);
    }
    WASSIGN(std::string_view value, optionValue("bench", opt, args, i));
    if (isFleetOption(name)) {
      WTRY(parseFleetOption(name, value, fleet));
    } else if (name == "--addr") {
      o.addr = std::string(value);
    } else if (name == "--baseline-addr") {
      // Refused here because an empty address stored in the options would look the same as the
      // option not being given.
      if (value.empty()) return Fail("--baseline-addr wants HOST:PORT", ErrorKind::Invalid);
      o.baselineAddr = std::string(value);
    } else if (name == "--centre-pid") {
      WASSIGN(o.centrePID, parseWhole(name, value, 1, 1 << 30));
    } else if (name == "--period") {
      WASSIGN(o.periodSeconds, parseSeconds(name, value));
    } else if (name == "--duration") {
      WASSIGN(o.durationSeconds, parseSeconds(name, value));
    } else if (name == "--jobs") {
      WASSIGN(o.jobs, parseWhole(name, value, 0, 10000000));
    } else if (name == "--seed") {
      if (value == "none") {
        // Clears a DSN set by an earlier --seed, so the last one on the line wins.
        o.seedDSN.clear();
      } else if (value.starts_with("db:") && value.size() > 3) {
        // Drops the three characters of "db:", so "db:host=x" stores "host=x". A bare "db:" has
        // size 3 and falls to the error below.
        o.seedDSN = std::string(value.substr(3));
      } else {
        // The value may hold a password: it is not echoed.
        return Fail("--seed wants none or db:DSN", ErrorKind::Invalid);
      }
    } else {  // --mtls-db
      if (value.empty()) return Fail("--mtls-db wants a DSN", ErrorKind::Invalid);
      o.mtlsDSN = std::string(value);
    }
  }
  if (o.addr.empty()) return Fail("bench needs --addr HOST:PORT", ErrorKind::Invalid);
  if (!o.baselineAddr.empty()) {
    if (!o.mtlsDSN.empty()) {
      return Fail("--baseline-addr measures a noop-server over a plain channel; leave out "
                  "--mtls-db, or use --baseline",
                  ErrorKind::Invalid);
    }
    // Set after the loop, so it holds even when --baseline=false is on the same line, before or
    // after the address.
    o.baseline = true;
  }
  // --jobs 0 passes without a database, and --jobs may stand before --seed since both are known by
  // now.
  if (o.jobs > 0 && o.seedDSN.empty()) {
    return Fail("--jobs needs --seed db:DSN: finished jobs are written into the database",
                ErrorKind::Invalid);
  }
  return cmd;
}

}  // namespace

// The arguments come without the program name. Only the first one can select a sub-command, and it
// is not looked for after options.
Result<Command> ParseCommandLine(std::span<const std::string_view> args) {
  Command cmd;
  if (!args.empty() && args[0] == "issue-cert") {
    cmd.mode = Mode::IssueCert;
    IssueCertOptions& o = cmd.issueCert;
    // Starts at 1 because args still holds the sub-command's name here; the other two parsers get
    // a span with it removed.
    for (size_t i = 1; i < args.size(); ++i) {
      std::string_view arg = args[i];
      std::string_view name = arg, value;
      bool inline_ = false;
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_ = true;
      }
      // A null pointer marks an unknown name, so recognising an option and finding where its value
      // goes are one step.
      std::string* dst = name == "--db" ? &o.db : name == "--name" ? &o.name
                                              : name == "--out" ? &o.out : nullptr;
      if (dst == nullptr) {
        return Fail(fmt::format("issue-cert: unknown option {}", GoQuote(arg)), ErrorKind::Invalid);
      }
      if (!inline_) {
        if (i + 1 >= args.size()) {
          return Fail(fmt::format("issue-cert: {} needs a value", name), ErrorKind::Invalid);
        }
        value = args[++i];
      }
      *dst = std::string(value);
    }
    // An option left out and one given an empty value both end here, since either leaves the field
    // empty.
    if (o.db.empty() || o.name.empty() || o.out.empty()) {
      return Fail("issue-cert needs --db DSN --name HOST --out DIR", ErrorKind::Invalid);
    }
    return cmd;
  }
  if (!args.empty() && args[0] == "bench") return parseBench(args.subspan(1));
  if (!args.empty() && args[0] == "noop-server") return parseNoopServer(args.subspan(1));

  // The mode is not set on this path, so a fresh Command must start out in call mode.
  CallOptions& o = cmd.call;
  size_t i = 0;
  // The index is declared outside the loop because it must afterwards point at CALL, whether the
  // loop ended at "--", at the first argument that is not an option, or at the end.
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // CALL; a lone "-" is not an option either
    // Seen only among the options: once CALL has been read, "--help" falls under the rule that
    // options come first.
    if (arg == "--help" || arg == "-h") {
      cmd.mode = Mode::Help;
      return cmd;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }

    if (name == "--gzip") {
      if (inlineValue) {
        WASSIGN(o.gzip, parseBool(name, *inlineValue));
      } else {
        o.gzip = true;
      }
      continue;
    }

    // Maps each option that is stored as plain text to its field through a pointer to member.
    // Another such option needs only a row here, and a line in Usage.
    static constexpr std::pair<std::string_view, std::string CallOptions::*> kTextOptions[] = {
        {"--addr", &CallOptions::addr},
        {"--ca", &CallOptions::caFile},
        {"--cert", &CallOptions::certFile},
        {"--key", &CallOptions::keyFile},
        {"--server-name", &CallOptions::serverName},
    };
    std::string* target = nullptr;
    for (const auto& [opt, member] : kTextOptions) {
      if (name == opt) target = &(o.*member);
    }
    // After this check a null target can only mean --timeout, which the branch at the end of the
    // loop relies on.
    if (target == nullptr && name != "--timeout") {
      return Fail(fmt::format("unknown option {}", name), ErrorKind::Invalid);
    }

    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail(fmt::format("option {} needs a value", name), ErrorKind::Invalid);
    }
    if (target != nullptr) {
      *target = std::string(value);
    } else {
      WASSIGN(o.timeoutSeconds, parseTimeout(value));
    }
  }

  // Also reached when "--" is the last argument, as the index has already moved past it.
  if (i >= args.size()) return Fail("missing CALL", ErrorKind::Invalid);
  o.call = std::string(args[i++]);
  if (!isCallName(o.call)) {
    return Fail(fmt::format("unknown call {} (want RegisterHost, PullDesiredState, ReportStatus "
                            "or ReportJobResult)",
                            GoQuote(o.call)),
                ErrorKind::Invalid);
  }
  if (i < args.size()) {
    std::string_view req = args[i++];
    // Request text never starts with "--"; this is an option put after CALL.
    if (req.starts_with("--")) {
      // Without this, "RegisterHost --gzip" would send "--gzip" to the request parser and give a
      // puzzling syntax error. A single "-" does not match and stays the mark for standard input.
      return Fail(fmt::format("options come before CALL: {}", req), ErrorKind::Invalid);
    }
    o.request = std::string(req);
  }
  // The request has to be one argument, so text that the shell has split at its spaces is caught
  // here.
  if (i < args.size()) {
    return Fail(fmt::format("unexpected argument {} after REQUEST", GoQuote(args[i])),
                ErrorKind::Invalid);
  }

  if (o.addr.empty()) return Fail("--addr is required", ErrorKind::Invalid);
  // Unequal emptiness means exactly one of the two was given. Once this has passed, testing
  // certFile alone below is enough for both.
  if (o.certFile.empty() != o.keyFile.empty()) {
    return Fail("--cert and --key go together: give both or neither", ErrorKind::Invalid);
  }
  if (!o.certFile.empty() && o.caFile.empty()) {
    return Fail("--cert and --key need --ca: a client certificate only travels over TLS",
                ErrorKind::Invalid);
  }
  // Can only be empty through an explicit empty value, given that the options start out with the
  // default name that Usage states.
  if (o.serverName.empty()) return Fail("--server-name may not be empty", ErrorKind::Invalid);
  return cmd;
}

// The text is a literal, so the view stays valid for the whole run. Its defaults and option names
// are written by hand and must be changed along with the parsers above.
std::string_view Usage() {
  return R"(Usage:
  wendrel-agentsim [OPTIONS] CALL [REQUEST]
  wendrel-agentsim issue-cert --db DSN --name HOST --out DIR
  wendrel-agentsim bench --addr HOST:PORT [BENCH OPTIONS]
  wendrel-agentsim noop-server --addr HOST:PORT [FLEET OPTIONS]
  wendrel-agentsim --help

A scriptable agent: makes one call of the agent protocol against a running
centre and prints the reply.

CALL is RegisterHost, PullDesiredState, ReportStatus or ReportJobResult.
REQUEST is that call's request message in protobuf text format, for example
  'host_name:"hv7" fqdn:"hv7.lab.example"'
Left out or empty, the request is empty; "-" reads it from standard input.

Options come before CALL, as --opt VALUE or --opt=VALUE:
  --addr HOST:PORT     the centre's agent channel (required); [::1]:PORT for IPv6
  --ca FILE            PEM of the CA that signed the server's certificate;
                       turns TLS on and verifies the server (without it the
                       channel is plain, for a centre run with -tls=false)
  --cert FILE          client certificate (PEM); needs --key and --ca
  --key FILE           the client certificate's private key (PEM)
  --server-name NAME   name the server certificate must carry
                       (default wendrel-centre)
  --timeout SECONDS    deadline of the call (default 10)
  --gzip               send the request gzip-compressed
  --help               print this help

Results:
  success       the reply in protobuf text format on standard output; exit 0
  RPC failure   one line "CODE: message" on standard output; exit 1
  usage or input error
                a message on standard error; exit 2

Sub-commands:
  issue-cert   issue an agent client certificate from the CA root held in a
               centre's PostgreSQL store; writes DIR/ca.crt, DIR/HOST.crt and
               DIR/HOST.key
  bench        simulate a fleet of agents against a running centre and print
               throughput and latency percentiles per call (below)
  noop-server  serve the agent protocol as the bench's no-op server does, in a
               process of its own, until killed; prints "listening addr=..."
               once it serves. Takes --addr and the fleet options --hosts,
               --vms, --screen-bytes and --prefix (as the bench run that
               measures it), and --clustered for a bench run with --seed db

Bench options (--opt VALUE or --opt=VALUE):
  --addr HOST:PORT     the centre's agent channel (required)
  --hosts N            simulated hosts, PREFIX-0001 and on, in clusters of 8
                       (default 100)
  --vms V              VMs per host (default 20)
  --period P           seconds between one host's cycles of pull, status
                       report and job result (default 30)
  --duration D         measured seconds after one period of warm-up
                       (default 120)
  --screen-bytes B     size of each VM's screen picture (default 16384)
  --seed none|db:DSN   none: seed through the protocol only (default);
                       db:DSN: write clusters, hosts, VMs and jobs into the
                       centre's PostgreSQL database first
  --jobs J             finished jobs --seed db writes (default 0)
  --baseline           first run the same schedule against a no-op server in
                       this process, and print the ratio
  --baseline-addr HOST:PORT
                       run the baseline against the noop-server listening
                       there instead (plain channel; implies --baseline), so
                       that no process holds both ends of every connection
  --centre-pid PID     also report the resident memory of that process (the
                       centre), read from /proc: at the end of the run and the
                       most seen during it
  --mtls-db DSN        mutual TLS: issue every host a client certificate from
                       the CA in that database (needs WENDREL_SECRET_KEY)
  --prefix NAME        host name prefix (default simh)
Bench prints key=value lines on standard output; exit 0 when every measured
call succeeded, 1 when any failed, 2 for a usage error.
)";
}

}  // namespace wendrel::agentsim
