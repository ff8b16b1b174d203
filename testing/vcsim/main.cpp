// wendrel-vcsim: the loopback vCenter of the vSphere client's tests, as a
// process that scripts/test starts once for every test to share. It prints
// one line, WENDREL_TEST_VCSIM=127.0.0.1:<port>, once it answers, and ends
// on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "base/flags.h"
#include "testing/vcsim/vcenter.h"

int main(int argc, char** argv) {
  namespace vc = wendrel::testing::vcsim;
  vc::Options o;
  wendrel::FlagSet flags("wendrel-vcsim");
  auto& listen = flags.String("listen", o.listen, "`address` to listen on");
  auto& user = flags.String("username", o.username, "the one user name that logs in");
  auto& password = flags.String("password", o.password, "its password");
  auto& esx = flags.Bool("esx", false, "answer as a single ESXi host, without the fixtures");
  auto& fixtures = flags.Bool("fixtures", true, "add the VMs the client's tests read");
  auto& pageSize = flags.Int("page-size", 0, "objects per property answer; 0 sends all at once");
  auto& prefix = flags.String("type-prefix", o.typePrefix, "prefix of the XML Schema instance namespace");
  flags.ParseOrExit(argc, argv);
  o.listen = listen;
  o.username = user;
  o.password = password;
  o.esx = esx;
  o.fixtures = fixtures && !esx;
  o.pageSize = static_cast<int>(pageSize);
  o.typePrefix = prefix;

  // The signals are taken by sigwait below, never by a handler: block them
  // before any thread starts so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = vc::Server::Start(o);
  if (!server) {
    std::cerr << "wendrel-vcsim: " << server.error().message() << "\n";
    return 1;
  }
  std::cout << "WENDREL_TEST_VCSIM=" << (*server)->address()
            << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  return 0;
}
