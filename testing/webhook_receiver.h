// A webhook receiver for tests: an HTTP/1.1 server on 127.0.0.1 that records
// every request and answers 200, answers 500, or never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendrel::testing {

class WebhookReceiver {
 public:
  enum class Mode { Ok, Fail500, Stall };
  struct Request {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
  };

  explicit WebhookReceiver(Mode mode = Mode::Ok);
  // Stops listening and ends every connection, stalled ones included.
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  // "http://127.0.0.1:<port>/hook"
  std::string url() const;
  std::vector<Request> requests() const;
  // Waits up to the limit for at least n requests; true when they came.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void acceptLoop();
  void serve(int fd);

  Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace wendrel::testing
