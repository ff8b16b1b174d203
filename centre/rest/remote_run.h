// The REST server's road to a host's PowerShell: a run's two streams merged
// into one text, behind a seam handlers call so that their tests can put a
// recording fake in place of WinRM.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "centre/remote/remote.h"

namespace wendrel::rest {

// What runRemote gives: the merged output and Run's failure unchanged (a
// classified remote::Error, or a plain error).
struct remoteOutput {
  std::string output;
  std::optional<remote::Error> error;
  std::optional<wendrel::Error> plain;

  bool ok() const { return !error && !plain; }
  std::string errorText() const;
};

// Standard output exactly as received when standard error is blank;
// otherwise standard output, a newline and standard error, trimmed whole.
std::string mergeRemoteOutput(std::string_view stdoutText, std::string_view stderrText);

// What a message quotes of a run's output: the text with white space
// trimmed, cut to its first 1500 bytes (never inside a UTF-8 character)
// and "…" when it was longer.
std::string trimmedOutput(std::string_view output);

// remote::Run with the streams merged.
remoteOutput runRemoteOverWinRM(const Context& ctx, const std::string& host,
                                const std::string& user, const std::string& password,
                                std::string_view script);

using RemoteRunner = std::function<remoteOutput(const Context& ctx, const std::string& host,
                                                const std::string& user,
                                                const std::string& password,
                                                std::string_view script)>;

// A user name and password to present to a host.
struct credentialPair {
  std::string username;
  std::string password;
};

}  // namespace wendrel::rest
