// Outgoing plain TCP connections with a dial time-out, for peers the centre
// speaks to byte by byte (guacd, a port probe).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::http {

// One connected TCP socket. Read and Write may run on two threads at once
// (one reader, one writer); Close may be called from any thread at any time
// and makes a Read blocked on another thread return. Destroying it closes
// the socket.
class TcpConn {
 public:
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads up to buf.size() bytes; 0 once the peer has closed or Close was
  // called.
  Result<size_t> Read(std::span<char> buf);
  // Writes all of bytes.
  Status Write(std::string_view bytes);
  // Ends the connection in both directions. Later reads give 0, later
  // writes an error. Calling it again does nothing.
  void Close();

  // The peer's address as dialled, "127.0.0.1:4822".
  const std::string& RemoteAddr() const { return remote_; }

 private:
  friend Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view, std::chrono::milliseconds);
  TcpConn(int fd, std::string remote);

  struct State;
  std::unique_ptr<State> st_;
  std::string remote_;
};

// Connects to addr, "host:port" or "[v6]:port", trying each address the
// name resolves to until one answers; the whole dial (name lookup aside)
// gives up after timeout. Errors read "dial tcp ADDR: <cause>", the cause
// "i/o timeout" when the time ran out.
Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view addr, std::chrono::milliseconds timeout);

}  // namespace wendrel::http
