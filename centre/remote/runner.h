// The runner's internals, shared by remote.cpp, large.cpp and the tests.
// Private to package remote.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "centre/remote/remote.h"
#include "centre/remote/winrm_client.h"

namespace wendrel::remote {

// Scripts longer than this many bytes are staged in a file on the host.
inline constexpr size_t kDirectLimit = 2000;
// Characters of the base64 payload written per staging command.
inline constexpr size_t kStagePart = 1800;
// The removal after a failure has a deadline of its own.
inline constexpr std::chrono::seconds kCleanupTimeout{30};

// One connection to a host that runs PowerShell: the WinRM client, or a
// test's double.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual Client::Outcome RunPowerShell(const Context& ctx, std::string_view script) = 0;
  // True when the connection cannot carry another command.
  virtual bool Broken() const = 0;
};
// Opens a new connection (signing in on first use).
using Connect = std::function<std::unique_ptr<Shell>()>;
// Bytes from the cryptographic random source.
using RandomSource = std::function<Result<std::string>(size_t)>;

// Everything of Run after the argument checks and the deadline: ctx is the
// run's own context.
Outcome runWith(const Context& ctx, const std::string& host, const std::string& user,
                std::string_view script, const Connect& connect, const RandomSource& random);

// The staged run of a script over kDirectLimit bytes.
Outcome runLarge(const Context& ctx, const std::string& host, const std::string& user,
                 std::string_view script, const Connect& connect, const RandomSource& random);

// The scripts of the staged run, path filled in.
std::string createStagedScript(std::string_view path);
std::string appendStagedScript(std::string_view path, std::string_view part);
std::string removeStagedScript(std::string_view path);
std::string runnerScript(std::string_view path);

// Removes a staged file on shell, or on a new connection when shell is
// broken, under its own deadline; the result is ignored.
void cleanupStaged(Shell* shell, const Connect& connect, std::string_view path);

// "wendrel-" tag: 8 random bytes as 16 lower-case hexadecimal characters.
Result<std::string> randomTag(const RandomSource& random);

// The Error for a transport failure: by its kind first, then by its text.
Error classify(const std::string& host, const std::string& user, const TransportError& err,
               std::string_view stderrText);

// The Error for a non-zero exit code; lines caps the detail.
Error scriptFailure(const std::string& host, std::string_view stdoutText,
                    std::string_view stderrText, int exitCode, int lines);

// The first n lines of text, then "\n... (N more lines)" when there were more.
std::string firstLines(std::string_view text, int n);

// Undoes CLIXML's escapes: _x000A_ is a newline, _x000D_ is dropped, then
// the five XML entities in one pass.
std::string unescapeCLIXML(std::string_view text);

}  // namespace wendrel::remote
