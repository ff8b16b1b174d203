// The Guacamole protocol as the consoles speak it with guacd: the
// instruction codec, the handshake the centre performs on the browser's
// behalf, and the batching of guacd's output towards the browser. The
// relay itself is Server::runConsoleSession.
//
// An instruction travels as elements "LEN.TEXT" joined by "," and ended by
// ";", LEN counting code points; bytes that are not UTF-8 count one each
// and are read as U+FFFD, so what reaches the browser is always UTF-8.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "centre/http/websocket.h"

namespace wendrel::http {
class TcpConn;
}  // namespace wendrel::http

namespace wendrel::rest {

// The buffered reader over guacd holds this many bytes.
inline constexpr size_t kGuacBufferSize = 4096;
// A batch for the browser is sent once it reaches this size.
inline constexpr size_t kGuacBatchLimit = 65536;
// guacd must finish the handshake within this long after select.
inline constexpr Duration kGuacHandshakeLimit = std::chrono::seconds(30);
// How long a console waits for guacd to accept its connection.
inline constexpr std::chrono::seconds kGuacdDialTimeout{10};

// The WebSocket settings both console routes upgrade with: subprotocol
// "guacamole", 16 KiB buffers.
http::WebSocketOptions consoleUpgradeOptions();

// The wire text of one instruction, opcode first. Lengths count code
// points; the texts are written as they are.
std::string guacEncode(std::initializer_list<std::string_view> elements);
std::string guacEncode(std::span<const std::string> elements);

// A buffered reader of kGuacBufferSize bytes over a byte source. Not safe
// for concurrent use: one task reads at a time.
class guacBuffer {
 public:
  // Reads up to buf.size() bytes; 0 at the end of the stream.
  using Source = std::function<Result<size_t>(std::span<char> buf)>;

  explicit guacBuffer(Source src, size_t size = kGuacBufferSize);
  // Over a guacd connection, which must outlive the buffer.
  explicit guacBuffer(http::TcpConn& conn);

  // Bytes received and not yet read.
  size_t Buffered() const { return end_ - pos_; }

 private:
  friend Status guacReadInstruction(guacBuffer& in, struct guacInstruction& out);

  // Reads one code point, appending its UTF-8 (U+FFFD for an invalid
  // byte) to raw; an incomplete character waits for the rest. At the end
  // of the stream, or on a read error, gives that error.
  Status readRune(char32_t& r, std::string& raw);
  // Appends up to n ASCII bytes straight from the buffer to raw; returns
  // how many it took (stops at the first other byte or at the buffer's
  // end).
  size_t takeASCII(size_t n, std::string& raw);
  // One read from the source into the free space.
  void fill();

  Source src_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::optional<Error> err_;  // the source's error, handed out once the buffer is drained
};

// One instruction as read: its raw text and the elements, opcode first.
// Meant to be reused, so that reading allocates nothing once it has grown.
struct guacInstruction {
  std::string raw;
  // Each element as (offset, length) into raw.
  std::vector<std::pair<size_t, size_t>> spans;

  size_t size() const { return spans.size(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(raw).substr(spans[i].first, spans[i].second);
  }
  std::string_view opcode() const { return size() == 0 ? std::string_view() : (*this)[0]; }
  std::vector<std::string> elements() const;
  void clear() {
    raw.clear();
    spans.clear();
  }
};

// Reads exactly one instruction. On an error out is left empty: "invalid
// length byte '\n'", "invalid separator '.'", a bad number, or the reader's
// own error ("EOF" at the end of the stream) unchanged.
Status guacReadInstruction(guacBuffer& in, guacInstruction& out);

// The connection arguments of a console: guacd's argument names to values.
using guacParams = std::map<std::string, std::string>;

// Selects RDP on guacd, answers its args with size, audio, video, image and
// connect (the version echoed, then each announced name's value from params,
// empty when absent), and forwards every instruction from then on to the
// browser until "ready". Returns the reader over guacd, holding whatever
// arrived with "ready". guacd must finish within limit of select, or the
// connection is closed and the handshake fails with "guacd did not finish
// the handshake within 30s".
Result<std::unique_ptr<guacBuffer>> guacHandshake(http::TcpConn& guacd, http::WebSocket& ws,
                                                  const guacParams& params,
                                                  std::string_view width, std::string_view height,
                                                  std::string_view dpi,
                                                  Duration limit = kGuacHandshakeLimit);

// Moves guacd's instructions to send until reading fails or a send fails,
// batching while more bytes are already buffered and cutting a batch once
// it reaches kGuacBatchLimit. onError sees each "error" instruction of two
// elements or more before it is batched. After a read error a last batch is
// sent (its failure ignored); after a failed send nothing more is.
void guacForward(guacBuffer& in, const std::function<Status(std::string_view)>& send,
                 const std::function<void(const guacInstruction&)>& onError);

// Go's %q of a list of texts: ["a" "b"]; and %v: [a b].
std::string guacQuoteList(const std::vector<std::string>& elems);
std::string guacPlainList(std::span<const std::string> elems);

}  // namespace wendrel::rest
