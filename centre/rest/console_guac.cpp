// The Guacamole codec, the handshake with guacd and the console relay.
#include "centre/rest/console_guac.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "base/quote.h"
#include "base/unicode.h"
#include "centre/http/tcp.h"
#include "centre/http/websocket.h"
#include "centre/rest/server.h"

namespace wendrel::rest {

namespace {

// The code points of s as Go counts them: each invalid byte is one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += static_cast<size_t>(DecodeRune(s.substr(i)).second);
    }
    ++n;
  }
  return n;
}

void appendElement(std::string& out, std::string_view e, bool first) {
  if (!first) out.push_back(',');
  out.append(std::to_string(runeCount(e)));
  out.push_back('.');
  out.append(e);
}

// Whether p begins with a whole UTF-8 sequence or with bytes that can never
// become one (those decode as one invalid byte): false only for the
// beginning of a valid sequence that needs more bytes.
bool fullRune(const unsigned char* p, size_t n) {
  if (n == 0) return false;
  const unsigned char b = p[0];
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b < 0xC2) return true;  // ASCII, or never valid as a first byte
  if (b < 0xE0) {
    need = 2;
  } else if (b < 0xF0) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b < 0xF5) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return true;
  }
  if (n >= need) return true;
  if (n > 1 && (p[1] < lo || p[1] > hi)) return true;
  if (n > 2 && (p[2] < 0x80 || p[2] > 0xBF)) return true;
  return false;
}

// Closes guacd when the handshake outruns its limit, and the browser's
// socket too should the handshake still be stuck writing to it 2 s later.
class handshakeGuard {
 public:
  handshakeGuard(http::TcpConn& guacd, http::WebSocket& ws, Duration limit)
      : thread_([this, &guacd, &ws, limit] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
          fired_ = true;
          guacd.Close();
          if (cv_.wait_for(lock, std::chrono::seconds(2), [&] { return done_; })) return;
          ws.Close();
        }) {}
  ~handshakeGuard() {
    disarm();
    thread_.join();
  }
  // Stops the guard; false when it had already fired.
  bool disarm() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
    return !fired_;
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace

http::WebSocketOptions consoleUpgradeOptions() {
  return http::WebSocketOptions{.subprotocols = {"guacamole"},
                                .readBufferSize = 16384,
                                .writeBufferSize = 16384};
}

// ---------------------------------------------------------------------------
// Codec.

std::string guacEncode(std::initializer_list<std::string_view> elements) {
  std::string out;
  bool first = true;
  for (std::string_view e : elements) {
    appendElement(out, e, first);
    first = false;
  }
  out.push_back(';');
  return out;
}

std::string guacEncode(std::span<const std::string> elements) {
  std::string out;
  bool first = true;
  for (const std::string& e : elements) {
    appendElement(out, e, first);
    first = false;
  }
  out.push_back(';');
  return out;
}

std::vector<std::string> guacInstruction::elements() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

guacBuffer::guacBuffer(Source src, size_t size) : src_(std::move(src)), buf_(std::max<size_t>(size, 4)) {}

guacBuffer::guacBuffer(http::TcpConn& conn)
    : guacBuffer([&conn](std::span<char> b) { return conn.Read(b); }) {}

void guacBuffer::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  auto got = src_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!got) {
    err_ = got.error();
  } else if (*got == 0) {
    err_ = Error("EOF");
  } else {
    end_ += *got;
  }
}

Status guacBuffer::readRune(char32_t& r, std::string& raw) {
  // A character cut between two reads waits for its remaining bytes.
  while (end_ - pos_ < 4 &&
         !fullRune(reinterpret_cast<const unsigned char*>(buf_.data() + pos_), end_ - pos_) &&
         !err_ && end_ - pos_ < buf_.size()) {
    fill();
  }
  if (pos_ == end_) return Fail(*err_);
  const auto b = static_cast<unsigned char>(buf_[pos_]);
  if (b < 0x80) {
    r = b;
    ++pos_;
    raw.push_back(static_cast<char>(b));
    return Ok();
  }
  auto [rune, width] = DecodeRune(std::string_view(buf_.data() + pos_, end_ - pos_));
  r = rune;
  pos_ += static_cast<size_t>(width);
  AppendRune(raw, rune);
  return Ok();
}

size_t guacBuffer::takeASCII(size_t n, std::string& raw) {
  const char* p = buf_.data() + pos_;
  const size_t avail = std::min(n, end_ - pos_);
  size_t k = 0;
  while (k < avail && static_cast<unsigned char>(p[k]) < 0x80) ++k;
  raw.append(p, k);
  pos_ += k;
  return k;
}

Status guacReadInstruction(guacBuffer& in, guacInstruction& out) {
  out.clear();
  auto fail = [&out](Error e) -> Status {
    out.clear();
    return Fail(std::move(e));
  };
  char32_t r = 0;
  while (true) {
    // The length, in decimal, up to the full stop.
    const size_t digitsAt = out.raw.size();
    uint64_t len = 0;
    bool overflow = false;
    while (true) {
      if (auto s = in.readRune(r, out.raw); !s) return fail(s.error());
      if (r == '.') break;
      if (r < '0' || r > '9') return fail(Error("invalid length byte " + GoQuoteRune(r)));
      if (len > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - (r - '0')) / 10) {
        overflow = true;
      } else {
        len = len * 10 + (r - '0');
      }
    }
    const std::string_view digits =
        std::string_view(out.raw).substr(digitsAt, out.raw.size() - 1 - digitsAt);
    if (digits.empty() || overflow) {
      return fail(Error("strconv.Atoi: parsing " + GoQuote(digits) + ": " +
                        (digits.empty() ? "invalid syntax" : "value out of range")));
    }

    // The value: exactly len code points, which grows only as they arrive.
    const size_t valueAt = out.raw.size();
    uint64_t left = len;
    while (left > 0) {
      size_t took = in.takeASCII(static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)), out.raw);
      left -= took;
      if (left == 0) break;
      if (took == 0) {
        if (auto s = in.readRune(r, out.raw); !s) return fail(s.error());
        --left;
      }
    }
    out.spans.emplace_back(valueAt, out.raw.size() - valueAt);

    if (auto s = in.readRune(r, out.raw); !s) return fail(s.error());
    if (r == ';') return Ok();
    if (r != ',') return fail(Error("invalid separator " + GoQuoteRune(r)));
  }
}

std::string guacQuoteList(const std::vector<std::string>& elems) {
  std::string out = "[";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendGoQuote(out, elems[i]);
  }
  out.push_back(']');
  return out;
}

std::string guacPlainList(std::span<const std::string> elems) {
  std::string out = "[";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(elems[i]);
  }
  out.push_back(']');
  return out;
}

// ---------------------------------------------------------------------------
// Handshake and relay.

Result<std::unique_ptr<guacBuffer>> guacHandshake(http::TcpConn& guacd, http::WebSocket& ws,
                                                  const guacParams& params,
                                                  std::string_view width, std::string_view height,
                                                  std::string_view dpi, Duration limit) {
  auto in = std::make_unique<guacBuffer>(guacd);
  handshakeGuard guard(guacd, ws, limit);
  // Once the limit has passed, whatever broke the handshake was the guard
  // closing guacd: say so instead of the read's own error.
  auto failed = [&](const Error& e) -> std::unexpected<Error> {
    if (guard.fired()) {
      return Fail("guacd did not finish the handshake within " + FormatDuration(limit));
    }
    return Fail(e);
  };

  if (auto s = guacd.Write(guacEncode({"select", "rdp"})); !s) return failed(s.error());
  guacInstruction ins;
  if (auto s = guacReadInstruction(*in, ins); !s) return failed(s.error());
  if (ins.size() < 2 || ins.opcode() != "args") {
    return Fail("expected args, got " + guacQuoteList(ins.elements()));
  }

  std::string out = guacEncode({"size", width, height, dpi});
  out += guacEncode({"audio"});
  out += guacEncode({"video"});
  out += guacEncode({"image", "image/png"});
  std::vector<std::string> connect{"connect", std::string(ins[1])};
  for (size_t i = 2; i < ins.size(); ++i) {
    auto it = params.find(std::string(ins[i]));
    connect.push_back(it == params.end() ? std::string() : it->second);
  }
  out += guacEncode(connect);
  if (auto s = guacd.Write(out); !s) return failed(s.error());

  // From connect on, the browser sees everything guacd says.
  while (true) {
    if (auto s = guacReadInstruction(*in, ins); !s) return failed(s.error());
    if (auto s = ws.WriteText(ins.raw); !s) return failed(s.error());
    if (ins.opcode() == "ready") {
      if (!guard.disarm()) return failed(Error("closed"));
      return in;
    }
    if (ins.opcode() == "error") {
      auto elems = ins.elements();
      return Fail("guacd error: " + guacPlainList(std::span<const std::string>(elems).subspan(1)));
    }
  }
}

void guacForward(guacBuffer& in, const std::function<Status(std::string_view)>& send,
                 const std::function<void(const guacInstruction&)>& onError) {
  guacInstruction ins;
  std::string batch;
  batch.reserve(kGuacBatchLimit + kGuacBufferSize);
  while (true) {
    if (!guacReadInstruction(in, ins)) {
      if (!batch.empty()) (void)send(batch);
      return;
    }
    if (ins.size() >= 2 && ins.opcode() == "error") onError(ins);
    batch.append(ins.raw);
    // Coalesce while guacd's next bytes are already here: a drawing burst
    // travels in few messages, a lone instruction at once.
    if (in.Buffered() == 0 || batch.size() >= kGuacBatchLimit) {
      if (!send(batch)) return;
      batch.clear();
    }
  }
}

Status Server::runConsoleSession(http::WebSocket& ws, http::TcpConn& guacd,
                                 const guacParams& params, const std::string& width,
                                 const std::string& height, const std::string& dpi,
                                 const std::string& target, const std::string& addr,
                                 const std::function<std::string(const Error&)>& wording) {
  auto in = guacHandshake(guacd, ws, params, width, height, dpi, consoleHandshakeLimit);
  if (!in) {
    // "512" is the protocol's server-error status; the page shows the text.
    (void)ws.WriteText(guacEncode({"error", wording(in.error()), "512"}));
    return Fail(in.error());
  }
  log.Info("console opened", {{"target", target}, {"addr", addr}});

  std::thread toBrowser([&] {
    guacForward(
        **in, [&ws](std::string_view batch) { return ws.WriteText(batch); },
        [&](const guacInstruction& ins) {
          auto elems = ins.elements();
          log.Warn("console: guacd ended the session",
                   {{"target", target},
                    {"addr", addr},
                    {"reason", guacPlainList(std::span<const std::string>(elems).subspan(1))}});
        });
    // guacd is gone or the browser is: either way the session is over, and
    // the browser must hear it now rather than at its next keystroke, so
    // that the page can reconnect. The client library reads a close reason
    // as a status number: none, and a normal close, is a plain end.
    ws.CloseWith(http::kCloseNormal, "", std::chrono::steady_clock::now() + std::chrono::seconds(2));
  });

  // Browser to guacd, on the request's own task: every message's bytes as
  // they came, guacd judges them.
  constexpr int kMouseTraceLimit = 40;
  int traced = 0;
  while (true) {
    auto msg = ws.Read();
    if (!msg) break;
    if (traced < kMouseTraceLimit && std::string_view(msg->data).starts_with("5.mouse,")) {
      ++traced;
      log.Debug("console mouse", {{"target", target}, {"instr", msg->data}});
    }
    if (!guacd.Write(msg->data)) break;
  }
  // Closing guacd ends the other task's read.
  guacd.Close();
  toBrowser.join();
  return Ok();
}

}  // namespace wendrel::rest
