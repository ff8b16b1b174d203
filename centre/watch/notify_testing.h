// The SMTP receivers scripts/test starts, seen from a test: their addresses
// and the messages they accepted.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/id.h"
#include "testing/servers.h"

namespace wendrel::watch::testing {

// The relay a variable names, or skips the test (fails it under CI=true).
#define WENDREL_SMTP_RELAY(var, name)                                          \
  std::string var;                                                             \
  do {                                                                         \
    auto wendrel_relay_ = ::wendrel::testing::ServerURL(name);                 \
    if (!wendrel_relay_) {                                                     \
      if (::wendrel::testing::InCI()) FAIL() << name " is not set under CI";   \
      GTEST_SKIP() << name " is not set";                                      \
    }                                                                          \
    var = *wendrel_relay_;                                                     \
  } while (0)

inline std::string Env(const char* name) {
  return ::wendrel::testing::ServerURL(name).value_or(std::string());
}

// A recipient no other case uses, so that each case finds its own messages
// in the shared spool.
inline std::string UniqueRecipient(const std::string& tag) {
  auto id = NewID();
  return tag + "-" + (id ? id->substr(0, 12) : std::string("x")) + "@example.test";
}

// The spooled messages (envelope lines first) holding needle.
inline std::vector<std::string> Spooled(const std::string& needle) {
  std::vector<std::string> out;
  const std::string dir = Env("WENDREL_TEST_SMTP_SPOOL");
  if (dir.empty()) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".eml") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

// The lines of one receiver's AUTH log.
inline std::vector<std::string> AuthLog(const std::string& receiver) {
  std::vector<std::string> out;
  std::ifstream in(Env("WENDREL_TEST_SMTP_SPOOL") + "/" + receiver + "-auth.log");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A listener that accepts connections into its backlog and never says a
// word: the relay that holds a client forever.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace wendrel::watch::testing
