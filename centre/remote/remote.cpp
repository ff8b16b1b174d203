/*
 * Carries out a PowerShell run on a Windows host and words its failures for an operator. Run
 * checks its arguments, puts a deadline on the context, builds a client configuration and hands a
 * connection factory to runWith. That either sends a short script as one command or passes a
 * longer one to runLarge. A transport failure then goes through classify and a non-zero exit code
 * through scriptFailure, so a caller gets the same Error shape from both. Connections come only
 * from the factory, which lets the tests drive the same decisions with a scripted host.
 */
#include "centre/remote/remote.h"

#include <fmt/format.h>

#include "base/id.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/remote/runner.h"

namespace wendrel::remote {
namespace {

// One budget for the whole run: the context made from it covers signing in and, for a staged
// script, the commands that follow one another.
constexpr auto kRunTimeout = std::chrono::seconds(300);
constexpr int kDirectDetailLines = 12;

constexpr std::string_view kAuthRemedy =
    "A domain account must be in the DOMAIN\\user form for this to work — "
    "svc-wendrel@corp.example.com is taken as an account name with no domain and will always "
    "be refused. The account also has to be a local administrator on the host.";

// Case-sensitive substring search, so classify passes text it has already lowered and lists its
// words in lower case.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Adapts the WinRM client to the Shell interface. Each shell owns its client, so a broken
// connection is replaced by building another shell, not by resetting this one.
class ClientShell : public Shell {
 public:
  explicit ClientShell(ClientConfig cfg) : client_(std::move(cfg)) {}
  Client::Outcome RunPowerShell(const Context& ctx, std::string_view script) override {
    return client_.RunPowerShell(ctx, script);
  }
  bool Broken() const override { return client_.Broken(); }

 private:
  Client client_;
};

}  // namespace

std::string Error::Text() const {
  if (!Remedy.empty()) return Summary + " " + Remedy;
  if (!Detail.empty()) return Summary + " " + Detail;
  return Summary;
}

std::string Outcome::ErrorText() const {
  if (error) return error->Text();
  if (plain) return plain->message();
  return "";
}

// Settles on a kind first, then words the Error from that kind alone. The original text is kept in
// both Detail and cause, so the wording chosen here never hides what the transport reported.
Error classify(const std::string& host, const std::string& user, const TransportError& err,
               std::string_view stderrText) {
  Error e;
  e.Host = host;
  e.Detail = err.text;
  e.cause = wendrel::Error(err.text);

  TransportKind kind = err.kind;
  // The text is consulted only when the transport gave no kind of its own; a specific kind is
  // never overridden by wording.
  if (kind == TransportKind::Other) {
    std::string lower = ToLower(err.text);
    if (lower.find("no such host") != std::string::npos) {
      kind = TransportKind::NameNotResolved;
    } else if (containsAny(lower, {"connection refused", "no connection could be made"})) {
      kind = TransportKind::Refused;
    } else if (containsAny(lower, {"i/o timeout", "context deadline exceeded", "timeout"})) {
      // The order of these tests matters when a text matches several: "timeout while unauthorized"
      // stops here as a timeout and never reaches the credential test below.
      kind = TransportKind::Timeout;
    } else if (lower.find("invalid content type") != std::string::npos) {
      kind = TransportKind::InvalidContentType;
    } else if (containsAny(lower, {"unauthorized", "authentication failed", "logon failure"})) {
      kind = TransportKind::Unauthorized;
    }
  }
  switch (kind) {
    case TransportKind::NameNotResolved:
      e.Fault = kFaultNameNotResolved;
      e.Summary = host + " does not resolve from the centre.";
      e.Remedy =
          "Correct the address, or add the record. If the centre and the host use different DNS, "
          "that is the thing to reconcile.";
      break;
    case TransportKind::Refused:
      e.Fault = kFaultUnreachable;
      e.Summary = fmt::format(
          "nothing is listening on {}:{}, so WinRM is not enabled or is not running on {}.", host,
          kWinRMPort, host);
      e.Remedy =
          "Run 'Enable-PSRemoting -Force' on the host, or open the port if a firewall is blocking "
          "it.";
      break;
    case TransportKind::Timeout:
      e.Fault = kFaultTimedOut;
      e.Summary = fmt::format("{} did not answer on {} within the time allowed.", host, kWinRMPort);
      e.Remedy =
          "The address resolves, so this is a firewall dropping the connection, or a host too busy "
          "to answer. Check that the WinRM port is reachable from the centre.";
      break;
    // Remedy stays empty because the cause is ambiguous, so Text() appends Detail instead.
    case TransportKind::InvalidContentType:
      e.Fault = kFaultUnrecognised;
      e.Summary = host +
                  " answered 401 and the reply was not in the form this connection expected, so "
                  "Wendrel cannot tell whether the credential was refused or the encrypted session "
                  "was never established.";
      break;
    case TransportKind::Unauthorized:
      e.Fault = kFaultAuthFailed;
      // GoQuote escapes the backslash, so TESTDOM\alice is shown as "TESTDOM\\alice".
      e.Summary = host + " refused the credential presented as " + GoQuote(user) + ".";
      e.Remedy = std::string(kAuthRemedy);
      break;
    case TransportKind::Other:
      e.Fault = kFaultUnrecognised;
      e.Summary = "the connection to " + host + " failed and Wendrel does not recognise the reason.";
      // Only here does stderr join the detail. Trimming applies to the joined text, so an empty
      // stderr leaves no trailing newline.
      e.Detail = std::string(TrimSpace(err.text + "\n" + std::string(stderrText)));
      break;
  }
  return e;
}

Error scriptFailure(const std::string& host, std::string_view stdoutText,
                    std::string_view stderrText, int exitCode, int lines) {
  std::string_view so = TrimSpace(stdoutText);
  std::string_view se = TrimSpace(stderrText);
  std::string text;
  if (so.empty()) {
    text = std::string(se);
  } else if (se.empty()) {
    text = std::string(so);
  } else {
    // Stderr goes first so that the summary line below is taken from it when both streams have
    // text.
    text = std::string(se) + "\n" + std::string(so);
  }
  // Decoding has to come before a line is picked; otherwise the summary could be CLIXML markup.
  std::string decoded = DecodeCLIXML(text);
  std::string line = FirstMeaningfulLine(decoded);
  Error e;
  e.Host = host;
  e.Fault = kFaultScriptFailed;
  // With nothing worth quoting, the exit code is the only fact left to report.
  e.Summary = line.empty() ? fmt::format("the command on {} exited {}.", host, exitCode)
                           : fmt::format("on {}: {}", host, line);
  e.Detail = firstLines(decoded, lines);
  return e;
}

Outcome runWith(const Context& ctx, const std::string& host, const std::string& user,
                std::string_view script, const Connect& connect, const RandomSource& random) {
  // The size is in bytes, not characters, and exactly kDirectLimit still goes direct.
  if (script.size() > kDirectLimit) return runLarge(ctx, host, user, script, connect, random);
  auto shell = connect();
  Client::Outcome r = shell->RunPowerShell(ctx, script);
  Outcome out{r.output.stdoutText, r.output.stderrText, r.output.exitCode, std::nullopt, std::nullopt};
  // A transport error wins over the exit code, which says nothing reliable once the connection has
  // failed. The outputs are already in out either way.
  if (r.error) {
    out.error = classify(host, user, *r.error, r.output.stderrText);
  } else if (r.output.exitCode != 0) {
    out.error = scriptFailure(host, r.output.stdoutText, r.output.stderrText, r.output.exitCode,
                              kDirectDetailLines);
  }
  return out;
}

Outcome Run(const Context& ctx, const std::string& host, const std::string& user,
            const std::string& password, std::string_view script, const Options& options) {
  Outcome out;
  // Both checks return before a client exists. The host is tested first, so a call missing both
  // arguments reports the address.
  if (host.empty()) {
    out.error = Error{"", std::string(kFaultNameNotResolved), "no address was given for the host.",
                      "", "", std::nullopt};
    return out;
  }
  if (user.empty()) {
    out.error = Error{host, std::string(kFaultAuthFailed), "no credential was given for " + host + ".",
                      "", "", std::nullopt};
    return out;
  }
  const Context run = ctx.WithTimeout(kRunTimeout);
  ClientConfig cfg;
  cfg.host = host;
  cfg.port = kWinRMPort;
  cfg.user = user;
  cfg.password = password;
  if (options.resolve) {
    cfg.resolve = [resolve = options.resolve](const std::string& name)
        -> std::expected<std::string, TransportError> {
      auto a = resolve(name);
      // No value and an empty address are treated alike. The explicit kind means classify needs no
      // text matching for this case.
      if (!a || a->empty()) {
        return std::unexpected(
            TransportError{TransportKind::NameNotResolved, "dial tcp: lookup " + name + ": no such host"});
      }
      return *a;
    };
  }
  // The configuration is captured by value, so the factory can be called again for a fresh,
  // identically configured connection.
  Connect connect = [cfg] { return std::make_unique<ClientShell>(cfg); };
  return runWith(run, host, user, script, connect, RandomBytes);
}

}  // namespace wendrel::remote
