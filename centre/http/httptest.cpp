/*
 * Builds requests from strings and runs handlers on them against an in-memory writer. Do ties this
 * together: NewRequest wraps the body in a StringBody, the handler writes to a Recorder, and the
 * Recorder is returned for the test to inspect. If allowTakeover was called before the handler
 * runs, takeover hands out a PipeStream, and the recorder reads what became of it through the pipe
 * they share.
 */
#include "centre/http/httptest.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace wendrel::http::httptest {

namespace {

// Hands out the string piece by piece: with 5 bytes held and a 3-byte buffer, read returns 3, then
// 2, then 0.
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

// What a taken-over recorder's stream reads and writes; shared with the
// recorder so a test can look at it after the stream has gone.
struct TakeoverPipe {
  // Guards the fields below, since a stream may be used on another thread than its recorder. It is
  // not recursive, so code holding it must not call takenOver, which locks it too.
  std::mutex mu;
  std::string input;
  size_t pos = 0;
  std::string output;
  bool taken = false;
  bool closed = false;
};

namespace {

class PipeStream final : public Stream {
 public:
  explicit PipeStream(std::shared_ptr<TakeoverPipe> p) : p_(std::move(p)) {}
  // Dropping the stream counts as closing it, so streamClosed turns true even if the handler never
  // calls close.
  ~PipeStream() override { close(); }

  Result<size_t> read(std::span<char> buf) override {
    std::lock_guard lock(p_->mu);
    if (p_->closed) return 0;
    // Never waits for more: drained input gives 0, the same as a closed stream.
    size_t n = std::min(buf.size(), p_->input.size() - p_->pos);
    std::memcpy(buf.data(), p_->input.data() + p_->pos, n);
    p_->pos += n;
    return n;
  }
  Status write(std::string_view bytes) override {
    std::lock_guard lock(p_->mu);
    if (p_->closed) return Fail("write on a closed stream");
    p_->output.append(bytes);
    return Ok();
  }
  void close() override {
    std::lock_guard lock(p_->mu);
    p_->closed = true;
  }
  bool tls() const override { return false; }

 private:
  std::shared_ptr<TakeoverPipe> p_;
};

}  // namespace

Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body,
                           Headers headers) {
  // Taken before body is moved into the StringBody below, which would leave its size unspecified.
  int64_t length = headers.has("Transfer-Encoding") ? -1 : static_cast<int64_t>(body.size());
  WASSIGN(Request r, Request::Make(std::string(method), std::string(target), std::move(headers),
                                   length, std::make_unique<StringBody>(std::move(body))));
  r.setRemoteAddr("192.0.2.1:1234");
  return r;
}

Recorder::Recorder(bool head) : head_(head) {}
Recorder::~Recorder() = default;
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&&) noexcept = default;

void Recorder::writeHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  // The first status wins and freezes the headers: later calls are ignored, though a status
  // outside 100 to 999 still throws. Changes made through header() afterwards reach live_ but not
  // sent_.
  if (status_ != 0) return;
  status_ = status;
  sent_ = live_;
}

Status Recorder::write(std::string_view bytes) {
  if (pipe_ && takenOver()) return Fail("http: connection has been taken over");
  if (status_ == 0) writeHeader(200);
  if (!StatusAllowsBody(status_)) {
    return Fail("http: request method or response status code does not allow body");
  }
  if (!head_) body_.append(bytes);
  return Ok();
}

Result<std::unique_ptr<Stream>> Recorder::takeover() {
  if (!pipe_) return Fail("http: this ResponseWriter cannot hand over its connection");
  std::lock_guard lock(pipe_->mu);
  if (pipe_->taken) return Fail("http: connection already taken over");
  pipe_->taken = true;
  // A status written before the takeover goes out first, as the server
  // sends it.
  if (status_ != 0) {
    pipe_->output +=
        "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
    for (const auto& [k, v] : sent_.fields()) pipe_->output += k + ": " + v + "\r\n";
    pipe_->output += "\r\n" + body_;
  }
  return std::make_unique<PipeStream>(pipe_);
}

void Recorder::allowTakeover(std::string input) {
  // Each call makes a fresh pipe; a stream from an earlier takeover keeps the old one.
  pipe_ = std::make_shared<TakeoverPipe>();
  pipe_->input = std::move(input);
}

bool Recorder::takenOver() const {
  if (!pipe_) return false;
  std::lock_guard lock(pipe_->mu);
  return pipe_->taken;
}

std::string Recorder::streamOutput() const {
  if (!pipe_) return {};
  std::lock_guard lock(pipe_->mu);
  return pipe_->output;
}

bool Recorder::streamClosed() const {
  if (!pipe_) return false;
  std::lock_guard lock(pipe_->mu);
  return pipe_->closed;
}

Recorder Do(const Handler& h, std::string_view method, std::string_view target, std::string body,
            Headers headers) {
  auto req = NewRequest(method, target, std::move(body), std::move(headers));
  Recorder rec(method == "HEAD");
  // The handler does not run when the request cannot be built.
  if (!req) {
    TextError(rec, "400 Bad Request", 400);
    return rec;
  }
  h(rec, *req);
  return rec;
}

}  // namespace wendrel::http::httptest
