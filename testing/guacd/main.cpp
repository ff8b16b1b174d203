// fake-guacd: a stand-in for guacd in tests and manual checks. Prints
// "listening ADDR:PORT" once bound and serves until killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/flags.h"
#include "testing/guacd/fake_guacd.h"

using namespace wendrel;

int main(int argc, char** argv) {
  FlagSet flags("fake-guacd");
  auto& listen = flags.String("listen", "127.0.0.1:4822", "`address` to listen on");
  auto& mode = flags.String("mode", "ready", "ready, error, noargs, hang, burst or split");
  auto& logPath = flags.String("log", "", "`file` the JSON log lines are appended to");
  flags.ParseOrExit(argc, argv);

  auto fake = testing::FakeGuacd::Start(listen, {.mode = mode, .logPath = logPath});
  if (!fake) {
    std::fprintf(stderr, "%s\n", fake.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*fake)->Addr().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
