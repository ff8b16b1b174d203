// Running the project's own executables from tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace wendrel::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

// Runs argv to completion (killed after timeout) with extra environment
// variables set (an empty value unsets one), capturing both outputs.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A child left running while the test talks to it; killed when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the child's standard output holds text (true), or until the
  // child ends or timeout passes (false).
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What the child has written to standard output so far.
  std::string Output();
  // Stops the child (SIGKILL) and collects its status; returns the output.
  std::string Kill();
  bool Running();

 private:
  void Drain(int waitMs);
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string out_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// Whether a TCP connection to 127.0.0.1:port succeeds.
bool CanConnect(int port);

}  // namespace wendrel::testing
