/*
 * Starts executables with fork and execv, their output redirected into pipes, and gathers what
 * they write. Spawn is the common start: RunProcess then reads both pipes until they end or time
 * runs out, while Child keeps standard output only and adds to out_ whenever Drain runs. Two
 * socket helpers pick and probe loopback ports.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace wendrel::testing {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int* outFd, int* errFd) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. It does no PATH search, so
    // argv[0] must be a path.
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit leaves the stdio buffers copied from the parent
    // unflushed, and RunProcess reports the failure as exit code 127.
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes would never report end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  *outFd = out[0];
  *errFd = err[0];
  return pid;
}

bool ReadSome(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, n);
  return true;
}

int StatusToCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  ProcessResult r;
  int outFd, errFd;
  pid_t pid = Spawn(argv, env, &outFd, &errFd);
  if (pid < 0) return r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores a negative descriptor, so a stream that has ended no longer wakes the loop.
    pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // kill.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    // POLLHUP may come without POLLIN; the read then returns 0 and marks the stream as ended.
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = ReadSome(outFd, r.out);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = ReadSome(errFd, r.err);
  }
  close(outFd);
  close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = StatusToCode(status);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int errFd;
  pid_ = Spawn(argv, env, &outFd_, &errFd);
  if (pid_ > 0) close(errFd);
}

Child::~Child() { Kill(); }

void Child::Drain(int waitMs) {
  if (outFd_ < 0) return;
  pollfd p{outFd_, POLLIN, 0};
  while (poll(&p, 1, waitMs) > 0) {
    if (!ReadSome(outFd_, out_)) {
      close(outFd_);
      outFd_ = -1;
      return;
    }
    // Only the first poll waits; later rounds take what is already in the pipe.
    waitMs = 0;
  }
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole of out_ is searched each round, so text split over two reads is found, as is text
  // that arrived just before the pipe closed.
  while (out_.find(text) == std::string::npos) {
    if (outFd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    Drain(50);
  }
  return true;
}

std::string Child::Output() {
  Drain(0);
  return out_;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

std::string Child::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    // Makes a second call, such as the destructor's, skip the signal and the wait.
    pid_ = -1;
  }
  Drain(100);
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
  }
  return out_;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace wendrel::testing
