// Test support for the consoles: fake-guacd as a child process with its
// JSON log, a REST handler served on a real loopback socket, and waiting
// for something to happen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "centre/http/server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace wendrel::rest::testing {

// Polls pred until it holds or timeout passes; its last answer.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// build/testing/fake-guacd in one mode, on a free loopback port, logging
// to a file of its own.
class GuacdProcess {
 public:
  explicit GuacdProcess(std::string mode = "ready")
      : dir_("guacd"), logPath_((dir_.path() / "guacd.log").string()) {
    child_ = std::make_unique<wendrel::testing::Child>(std::vector<std::string>{
        WENDREL_FAKE_GUACD_BIN, "--listen", "127.0.0.1:0", "--mode", mode, "--log", logPath_});
    EXPECT_TRUE(child_->WaitForOutput("\n")) << "fake-guacd did not start";
    std::string out = child_->Output();
    auto at = out.find("listening ");
    if (at != std::string::npos) {
      addr_ = out.substr(at + 10, out.find('\n', at) - at - 10);
    }
  }

  const std::string& addr() const { return addr_; }

  // The log lines written so far.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The first log line holding every one of parts, waiting for it; "".
  std::string waitLog(std::initializer_list<std::string_view> parts,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::string found;
    WaitFor(
        [&] {
          for (const auto& l : log()) {
            bool every = true;
            for (auto p : parts) every = every && l.find(p) != std::string::npos;
            if (every) {
              found = l;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  wendrel::testing::TempDir dir_;
  std::string logPath_;
  std::unique_ptr<wendrel::testing::Child> child_;
  std::string addr_;
};

// A handler served on a free loopback port.
class LiveHTTP {
 public:
  explicit LiveHTTP(http::Handler h) : server_(std::make_unique<http::Server>(std::move(h))) {
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LiveHTTP() {
    server_->Close();
    thread_.join();
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::string ws(std::string_view pathAndQuery) const {
    return "ws://" + hostPort() + std::string(pathAndQuery);
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace wendrel::rest::testing
