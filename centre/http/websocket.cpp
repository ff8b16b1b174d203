// WebSocket framing over a taken-over Stream. Written here rather than with
// Beast's stream because the console needs a close frame from any thread
// while one task reads and another writes, over TLS as well as plain TCP:
// the Stream allows a read and a write at once, and writes are serialised
// here under one lock that a close waits for only until its deadline.
#include "centre/http/websocket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/unicode.h"

namespace wendrel::http {

namespace {

// Appended to the client's key before hashing. The client does the same sum to check the reply, so
// one changed byte makes it reject the upgrade.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Values as they stand in the low four bits of a frame's first byte. Control frames have bit 0x8
// set, which is how Read tells them from data frames.
enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kCloseFrame = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Codes Read passes to fault when the peer breaks the framing rules or sends text that is not
// UTF-8.
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseInvalidPayload = 1007;

// The items of every comma-separated value of header name, trimmed, in
// order; empty items are left out.
std::vector<std::string> headerList(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& value : r.headers().values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // Without a comma the item is the whole remainder, and emptying rest ends the loop.
      // "keep-alive, Upgrade" gives "keep-alive" and then "Upgrade".
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
    }
  }
  return out;
}

// Whether header name lists token, ignoring case.
bool headerListHas(const Request& r, std::string_view name, std::string_view token) {
  for (const std::string& item : headerList(r, name)) {
    if (EqualFold(item, token)) return true;
  }
  return false;
}

// The host[:port] of an origin URL, as a URL parser gives its host part;
// nullopt when the text is not a URL at all.
std::optional<std::string> originHost(std::string_view origin) {
  for (char c : origin) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  }
  size_t scheme = origin.find("://");
  // The empty host then fails the comparison with a Host header that names one.
  if (scheme == std::string_view::npos) return std::string();  // "null": no host
  std::string_view rest = origin.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return std::string(authority);
}

void refuse(ResponseWriter& w, int status, std::string_view why) {
  // Tells a client that asked for another version which one is spoken here.
  if (status == 400) w.header().set("Sec-WebSocket-Version", "13");
  TextError(w, why, status);
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty result means the digest could not be computed. Normally the 20 bytes of SHA-1 become
  // 28 Base64 characters.
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr) != 1) return "";
  return EncodeStdBase64(std::string_view(reinterpret_cast<const char*>(digest), n));
}

bool WebSocketSameOrigin(const Request& r) {
  auto origin = r.headers().find("Origin");
  // Browsers send Origin with a WebSocket handshake, so a request without one is taken to come
  // from another kind of client and is let through.
  if (!origin) return true;
  auto host = originHost(*origin);
  if (!host) return false;
  return EqualFold(*host, r.header("Host"));
}

// ---------------------------------------------------------------------------

struct WebSocket::Impl {
  // Null until UpgradeWebSocket has taken the connection over; a WebSocket is built around the
  // Impl only after that.
  std::unique_ptr<Stream> stream;
  std::string subprotocol;

  // Reading: only the reading task touches these.
  std::vector<char> rbuf;
  // Bytes rpos up to rend of rbuf have been received but not yet consumed.
  size_t rpos = 0;
  size_t rend = 0;
  // Once set, later Reads fail at once: after an error the place in the byte stream can no longer
  // be trusted to be a frame boundary.
  bool readFailed = false;

  // Writing.
  std::timed_mutex writeMu;
  std::string wbuf;       // under writeMu
  bool closeSent = false;  // under writeMu
  // Set without writeMu, so that a closer need not wait for a writer. Read looks at it before each
  // frame, and writers look at it once they hold the lock.
  std::atomic<bool> closing = false;

  // Ensures at least n bytes are buffered.
  Status fill(size_t n) {
    // n must not exceed rbuf.size(), or the loop below would run out of room. The largest request
    // is a 14-byte frame head, and the buffer is made at least 16 bytes long.
    if (rend - rpos >= n) return Ok();
    // Moving the unread bytes to the front makes room for n of them: with rpos 10 and rend 13,
    // three bytes move and rend becomes 3.
    if (rpos > 0) {
      std::memmove(rbuf.data(), rbuf.data() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
    while (rend < n) {
      auto got = stream->read(std::span<char>(rbuf.data() + rend, rbuf.size() - rend));
      if (!got) return Fail("websocket: read: " + got.error().message());
      // The stream gives 0 at its end. A peer that leaves properly sends a close frame first, so
      // this counts as abnormal.
      if (*got == 0) return Fail("websocket: close 1006 (abnormal closure): unexpected EOF");
      rend += *got;
    }
    return Ok();
  }

  // Appends len payload bytes, unmasked, to out.
  Status readPayload(uint64_t len, const unsigned char mask[4], std::string& out) {
    uint64_t done = 0;
    while (done < len) {
      if (rend == rpos) {
        if (auto s = fill(1); !s) return s;
      }
      // Takes what is buffered but no more than this frame's share, as the next frame may already
      // follow in rbuf.
      size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, rend - rpos));
      size_t at = out.size();
      out.append(rbuf.data() + rpos, n);
      // The mask position runs on over the whole payload, not per chunk: if the first chunk held 5
      // bytes, the next starts at mask[1].
      for (size_t i = 0; i < n; ++i) out[at + i] ^= static_cast<char>(mask[(done + i) & 3]);
      rpos += n;
      done += n;
    }
    return Ok();
  }

  // Writes one frame; writeMu must be held.
  Status writeFrameLocked(uint8_t opcode, std::string_view payload) {
    // The buffer is reused from frame to frame, which is one reason writeMu must be held.
    wbuf.clear();
    // 0x80 marks the frame as final, since messages are not split here. The length byte leaves its
    // top bit clear because server frames go unmasked: text "hi" becomes 0x81 0x02 'h' 'i'.
    wbuf.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      wbuf.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      // 126 announces a two-byte length, high byte first: 200 bytes are written as 126, 0, 200.
      wbuf.push_back(static_cast<char>(126));
      wbuf.push_back(static_cast<char>(payload.size() >> 8));
      wbuf.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      // 127 announces an eight-byte length, high byte first: 200000 ends in 0x03 0x0D 0x40 after
      // five zero bytes.
      wbuf.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) {
        wbuf.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF));
      }
    }
    // One write per frame: a header on its own would cost a packet (or a
    // TLS record) of its own.
    wbuf.append(payload);
    return stream->write(wbuf);
  }

  static std::string closePayload(uint16_t code, std::string_view reason) {
    std::string p;
    // The code goes high byte first: 1000 is sent as 0x03 0xE8.
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xFF));
    p.append(reason);
    return p;
  }

  // Answers a protocol fault with a close frame and ends the connection.
  Error fault(uint16_t code, std::string why) {
    // CloseWithImpl takes writeMu, which is not recursive, so fault must not be called with it
    // held. The peer gets the code alone; the explanation stays in the returned Error.
    CloseWithImpl(code, "", std::chrono::steady_clock::now() + std::chrono::seconds(2));
    readFailed = true;
    return Error("websocket: " + std::move(why));
  }

  void CloseWithImpl(uint16_t code, std::string_view reason,
                     std::chrono::steady_clock::time_point deadline) {
    // Set before waiting for the lock, so writers queued on writeMu give up when they get it
    // instead of sending ahead of the close frame.
    closing = true;
    // Whatever is blocked on the connection (our own close frame included)
    // gives up at the deadline: the connection is ended then.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // A write stuck on a peer that does not read would hold writeMu, or block our close frame,
    // without limit. Ending the stream from this thread makes it fail. If done is set in time, the
    // thread leaves the stream alone.
    std::thread guard([&] {
      std::unique_lock lock(m);
      if (!cv.wait_until(lock, deadline, [&] { return done; })) stream->close();
    });
    if (writeMu.try_lock_until(deadline)) {
      if (!closeSent && reason.size() <= kMaxCloseReason) {
        // Marked before the write, so a failed attempt is not repeated by a later close or by
        // Read's answer to the peer's close.
        closeSent = true;
        (void)writeFrameLocked(kCloseFrame, closePayload(code, reason));
      }
      writeMu.unlock();
    }
    {
      // done changes under m, so the guard cannot miss the wake-up between testing it and going to
      // sleep.
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    // The guard uses m, cv and done on this stack frame, so it has to finish before the function
    // returns.
    guard.join();
    stream->close();
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends the connection without a close frame. Threads still using the socket must have finished,
// since impl_ goes next.
WebSocket::~WebSocket() { impl_->stream->close(); }

const std::string& WebSocket::Subprotocol() const { return impl_->subprotocol; }

Result<WebSocketMessage> WebSocket::Read() {
  Impl& s = *impl_;
  if (s.readFailed) return Fail("websocket: read after the connection ended");
  WebSocketMessage msg;
  bool inMessage = false;
  while (true) {
    // Checked for each frame, so frames already buffered are not delivered after a local close.
    if (s.closing) {
      s.readFailed = true;
      return Fail("websocket: connection closed");
    }
    if (auto f = s.fill(2); !f) {
      s.readFailed = true;
      return Fail(f.error());
    }
    const auto b0 = static_cast<unsigned char>(s.rbuf[s.rpos]);
    const auto b1 = static_cast<unsigned char>(s.rbuf[s.rpos + 1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    uint64_t len = b1 & 0x7F;
    // Two fixed bytes, the extended length if there is one, and four mask bytes: 6, 8 or 14 in
    // all.
    size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
    // These bits belong to extensions, and none is negotiated.
    if ((b0 & 0x70) != 0) return Fail(s.fault(kCloseProtocolError, "reserved bits set"));
    // Tested before the full head is awaited: an unmasked frame has no mask bytes, so an empty one
    // would leave fill waiting for data that may not come.
    if (!masked) return Fail(s.fault(kCloseProtocolError, "client frame not masked"));
    if (auto f = s.fill(head); !f) {
      s.readFailed = true;
      return Fail(f.error());
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.rbuf.data() + s.rpos + 2);
    if (len == 126) {
      len = (uint64_t{p[0]} << 8) | p[1];
      p += 2;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[i];
      p += 8;
      if (len >> 63) return Fail(s.fault(kCloseProtocolError, "frame length too large"));
    }
    unsigned char mask[4];
    std::memcpy(mask, p, 4);
    s.rpos += head;

    const bool control = (opcode & 0x8) != 0;
    // Control frames may arrive between the fragments of a message, but may not be fragmented
    // themselves.
    if (control && (len > 125 || !fin)) {
      return Fail(s.fault(kCloseProtocolError, "invalid control frame"));
    }
    switch (opcode) {
      case kContinuation:
        if (!inMessage) return Fail(s.fault(kCloseProtocolError, "continuation out of a message"));
        break;
      case kText:
      case kBinary:
        if (inMessage) return Fail(s.fault(kCloseProtocolError, "new message inside a message"));
        inMessage = true;
        msg.type = opcode == kText ? WebSocketFrame::Text : WebSocketFrame::Binary;
        break;
      case kCloseFrame:
      case kPing:
      case kPong:
        break;
      default:
        return Fail(s.fault(kCloseProtocolError, "unknown opcode " + std::to_string(opcode)));
    }

    if (control) {
      std::string payload;
      if (auto r = s.readPayload(len, mask, payload); !r) {
        s.readFailed = true;
        return Fail(r.error());
      }
      if (opcode == kPing) {
        std::unique_lock lock(s.writeMu);
        // The lock keeps the pong from landing inside another thread's frame. Nothing may follow a
        // close frame, so the pong is dropped once closing has begun.
        if (!s.closeSent && !s.closing) (void)s.writeFrameLocked(kPong, payload);
        continue;
      }
      if (opcode == kPong) continue;
      // A close frame: answer it with the same code, then end.
      uint16_t code = 1005;
      std::string reason;
      // A code takes two bytes, so a single byte cannot be one.
      if (payload.size() == 1) return Fail(s.fault(kCloseProtocolError, "invalid close frame"));
      if (payload.size() >= 2) {
        code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                     static_cast<unsigned char>(payload[1]));
        reason = payload.substr(2);
      }
      {
        std::unique_lock lock(s.writeMu);
        // If our own close frame went out first, the peer's is the answer to it and needs no
        // other.
        if (!s.closeSent) {
          s.closeSent = true;
          (void)s.writeFrameLocked(kCloseFrame, code == 1005 ? std::string()
                                                             : Impl::closePayload(code, ""));
        }
      }
      s.readFailed = true;
      s.stream->close();
      std::string text = "websocket: close " + std::to_string(code);
      if (!reason.empty()) text += ": " + reason;
      return Fail(text);
    }

    // Appending to msg.data joins the fragments, while a control frame in between goes to a string
    // of its own.
    if (auto r = s.readPayload(len, mask, msg.data); !r) {
      s.readFailed = true;
      return Fail(r.error());
    }
    if (fin) {
      // Checked on the whole message, because a fragment may end in the middle of a multi-byte
      // character.
      if (msg.type == WebSocketFrame::Text && !ValidUTF8(msg.data)) {
        return Fail(s.fault(kCloseInvalidPayload, "invalid UTF-8 in text message"));
      }
      return msg;
    }
  }
}

Status WebSocket::WriteText(std::string_view bytes) {
  Impl& s = *impl_;
  std::unique_lock lock(s.writeMu);
  // Tested under the lock, as a close may have begun while this call waited for it.
  if (s.closeSent || s.closing) return Fail("websocket: close sent");
  return s.writeFrameLocked(kText, bytes);
}

void WebSocket::CloseWith(uint16_t code, std::string_view reason,
                          std::chrono::steady_clock::time_point deadline) {
  impl_->CloseWithImpl(code, reason, deadline);
}

void WebSocket::Close() {
  // Neither step takes writeMu, so a stuck write does not delay Close; closing the stream is what
  // ends it.
  impl_->closing = true;
  impl_->stream->close();
}

Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(Request& r, ResponseWriter& w,
                                                    const WebSocketOptions& opts) {
  auto refuseWith = [&](int status, std::string why) -> Result<std::unique_ptr<WebSocket>> {
    // The reply goes out before why is moved into the error, so both carry the same text.
    refuse(w, status, why);
    return Fail(std::move(why));
  };
  if (!headerListHas(r, "Connection", "upgrade")) {
    return refuseWith(400, "websocket: the client is not using the websocket protocol: 'upgrade' "
                           "token not found in 'Connection' header");
  }
  if (!headerListHas(r, "Upgrade", "websocket")) {
    return refuseWith(400, "websocket: the client is not using the websocket protocol: "
                           "'websocket' token not found in 'Upgrade' header");
  }
  if (r.method() != "GET") return refuseWith(400, "websocket: request method is not GET");
  if (!headerListHas(r, "Sec-WebSocket-Version", "13")) {
    return refuseWith(400, "websocket: unsupported version: 13 not found in "
                           "'Sec-Websocket-Version' header");
  }
  if (!WebSocketSameOrigin(r)) {
    return refuseWith(403, "websocket: request origin not allowed");
  }
  const std::string key = std::string(TrimSpace(r.header("Sec-WebSocket-Key")));
  auto decoded = DecodeStdBase64(key);
  if (key.empty() || !decoded || decoded->size() != 16) {
    return refuseWith(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header "
                           "must be Base64 encoded value of 16-byte in length");
  }

  auto impl = std::make_unique<WebSocket::Impl>();
  for (const std::string& offered : headerList(r, "Sec-WebSocket-Protocol")) {
    if (std::find(opts.subprotocols.begin(), opts.subprotocols.end(), offered) !=
        opts.subprotocols.end()) {
      // The client's order decides, not the server's list: an offer of "b, a" against {a, b} picks
      // b.
      impl->subprotocol = offered;
      break;
    }
  }

  Headers& h = w.header();
  // A 101 reply has no body, so headers describing one that were set earlier must go.
  for (const auto& name : std::vector<std::string>{"Content-Type", "Content-Length"}) h.del(name);
  h.set("Upgrade", "websocket");
  h.set("Connection", "Upgrade");
  h.set("Sec-WebSocket-Accept", WebSocketAccept(key));
  if (!impl->subprotocol.empty()) h.set("Sec-WebSocket-Protocol", impl->subprotocol);
  w.writeHeader(101);
  auto stream = w.takeover();
  if (!stream) return Fail(stream.error().Wrap("websocket: hijack"));
  impl->stream = std::move(*stream);
  // At least 16 so that the longest frame head, 14 bytes, fits whatever size the options give.
  impl->rbuf.resize(std::max<size_t>(opts.readBufferSize, 16));
  impl->wbuf.reserve(opts.writeBufferSize);
  // Built last because the destructor uses the stream, which a failed takeover would have left
  // null.
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

}  // namespace wendrel::http
