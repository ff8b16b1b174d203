// An in-memory request and reply pair, so handlers and middleware test
// without sockets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "centre/http/http.h"

namespace wendrel::http::httptest {

// A request built as the server builds one from the same head: it fails on
// the targets the server answers 400. Its body is body, its declared length
// body's size (-1 when headers carry Transfer-Encoding), its peer
// "192.0.2.1:1234".
Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body = {},
                           Headers headers = {});

struct TakeoverPipe;

// A ResponseWriter that records the reply the server would send.
class Recorder final : public ResponseWriter {
 public:
  // head: answer as to a HEAD request, dropping the body as the server does.
  explicit Recorder(bool head = false);
  explicit Recorder(const Request& r) : Recorder(r.method() == "HEAD") {}
  ~Recorder() override;
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;

  Headers& header() override { return live_; }
  void writeHeader(int status) override;
  Status write(std::string_view bytes) override;
  bool statusWritten() const override { return status_ != 0; }
  // Fails as a writer without a connection would, unless allowTakeover was
  // called; then the stream reads that input and records what is written.
  Result<std::unique_ptr<Stream>> takeover() override;

  // The status sent: the one written, else 200.
  int code() const { return status_ ? status_ : 200; }
  // The header fields as sent with the status; the live ones before that.
  const Headers& headers() const { return status_ ? sent_ : live_; }
  const std::string& body() const { return body_; }

  void allowTakeover(std::string input = {});
  bool takenOver() const;
  // What the handler wrote to the taken-over stream.
  std::string streamOutput() const;
  bool streamClosed() const;

 private:
  bool head_;
  int status_ = 0;
  Headers live_;
  Headers sent_;
  std::string body_;
  std::shared_ptr<TakeoverPipe> pipe_;  // set by allowTakeover
};

// Serves one request through h and returns what it answered. A target the
// server refuses gives the server's own reply: 400 "400 Bad Request".
Recorder Do(const Handler& h, std::string_view method, std::string_view target,
            std::string body = {}, Headers headers = {});

}  // namespace wendrel::http::httptest
