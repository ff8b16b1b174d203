// fake-redfish: a management controller's Redfish endpoint for tests and
// manual checks. Prints "listening ADDR:PORT" once bound; runs until killed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/flags.h"
#include "testing/fake_redfish/fake_redfish.h"

using namespace wendrel;

// Exits with 2 when the error body file cannot be read and 1 when the fake cannot start.
int main(int argc, char** argv) {
  FlagSet flags("fake-redfish");
  // The flag calls return references, so the variables hold their final values after ParseOrExit.
  auto& listen = flags.String("listen", "127.0.0.1:0", "`address` to listen on (port 0 picks one)");
  auto& tls = flags.Bool("tls", false, "serve HTTPS with a self-signed certificate for 127.0.0.1");
  auto& state = flags.String("state", "On", "the power `state` each system reports; none leaves it out");
  auto& members = flags.Int("members", 1, "how many computer systems the collection lists");
  auto& memberPath = flags.String("member-path", "", "`text` put, as given, in the first member's @odata.id");
  auto& getStatus = flags.Int("get-status", 0, "answer every GET with this status and the error body");
  auto& resetStatus = flags.Int("reset-status", 204, "the reset's status");
  auto& errorBody = flags.String("error-body", "", "`file` sent with -get-status or a failing reset");
  auto& delayMs = flags.Int("delay-ms", 0, "wait this many milliseconds before every answer");
  auto& lowercase = flags.Bool("lowercase", false, "write member names in lower case");
  auto& trailingSlash = flags.Bool("trailing-slash", false, "end each member's path in /");
  auto& logPath = flags.String("log", "", "`file` the JSON log lines are appended to");
  flags.ParseOrExit(argc, argv);

  testing::redfish::FakeOptions opts;
  opts.tls = tls;
  opts.state = state;
  opts.members = members;
  // IsSet tells an empty text given on purpose from a flag left out, which keeps the numbered
  // path.
  if (flags.IsSet("member-path")) opts.memberPath = memberPath;
  opts.getStatus = getStatus;
  opts.resetStatus = resetStatus;
  opts.delayMs = delayMs;
  opts.lowercase = lowercase;
  opts.trailingSlash = trailingSlash;
  opts.logPath = logPath;
  // Read once at start, so later edits to the file have no effect. Binary mode keeps its bytes as
  // they are.
  if (!errorBody.empty()) {
    std::ifstream in(errorBody, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fake-redfish: cannot read %s\n", errorBody.c_str());
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    opts.errorBody = text.str();
  }
  auto fake = testing::redfish::FakeRedfish::Start(listen, std::move(opts));
  if (!fake) {
    std::fprintf(stderr, "fake-redfish: %s\n", fake.error().message().c_str());
    return 1;
  }
  // Start has already bound the socket, so a script can connect once it sees this line.
  std::printf("listening %s\n", (*fake)->Addr().c_str());
  // stdout is block-buffered into a pipe; without the flush a waiting script would not see the
  // line.
  std::fflush(stdout);
  // Requests are served on another thread; main has to stay alive because returning would destroy
  // the fake.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
