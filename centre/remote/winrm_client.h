// A WS-Management client for one Windows host: NTLM sign-in, every later
// message sealed, and the cmd shell's Create, Command, Receive, Signal and
// Delete. Private to package remote.
//
// One client owns one libcurl handle and so one kept-alive connection; the
// NTLM session is bound to it. A request after sign-in that had to open a
// new connection is a transport error, never a silent re-send. Not safe for
// concurrent use: a run owns its client.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace wendrel::remote {

// What a transport failure was, so classification need not rely on the
// text alone. The texts follow the conventional wording ("connection
// refused", "i/o timeout", "context deadline exceeded", ...).
enum class TransportKind {
  Other,
  NameNotResolved,
  Refused,
  Timeout,
  InvalidContentType,
  Unauthorized,
};

struct TransportError {
  TransportKind kind = TransportKind::Other;
  std::string text;
};

// Resolves a host name to one address text; the failure is a
// NameNotResolved error. IP literals are never passed to it.
using Resolver = std::function<std::expected<std::string, TransportError>(const std::string&)>;

// The system resolver (getaddrinfo), preferring IPv4.
std::expected<std::string, TransportError> SystemResolve(const std::string& host);

struct ClientConfig {
  std::string host;
  int port = 5985;
  std::string user;  // "DOMAIN\user", or a user with no domain
  std::string password;
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
  Resolver resolve = SystemResolve;
};

struct CommandOutput {
  std::string stdoutText;
  std::string stderrText;
  int exitCode = 0;
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Outcome {
    CommandOutput output;  // what arrived before any failure
    std::optional<TransportError> error;
  };
  // Signs in on first use, then runs commandLine in a new shell and
  // collects its output until it is done. The shell is signalled and
  // deleted afterwards, also after a failure, as far as the connection
  // allows; those two steps' own failures are ignored.
  Outcome RunCommand(const Context& ctx, std::string_view commandLine);
  // "powershell.exe -EncodedCommand" with the script behind
  // "$ProgressPreference = 'SilentlyContinue';", UTF-16LE and base64.
  Outcome RunPowerShell(const Context& ctx, std::string_view script);

  // True once the connection or its NTLM session can no longer be used; a
  // further command needs a new client.
  bool Broken() const;
  // HTTP requests sent so far, sign-in included.
  int Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The command line RunPowerShell sends for script.
std::string EncodedPowerShell(std::string_view script);

}  // namespace wendrel::remote
