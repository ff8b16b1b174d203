// A fake guacd for tests and manual checks: the guacd side of the
// Guacamole handshake as the centre must speak it, then a tiny remote
// screen. It never reaches a desktop.
//
// Each connection: select rdp → args (version VERSION_1_5_0 and the names
// in kFakeGuacdArgs) → size, audio, video, image, connect. A connect that
// does not echo the version or lacks arguments is answered by closing.
// What follows depends on the mode:
//   ready   "nop", then in one write "ready", a size, a red rect and a sync;
//           a sync every second after that
//   error   "5.error,7.Aborted,3.519;" to the connect, then close
//   noargs  "4.args;" to the select
//   hang    never writes
//   burst   about 1 MB of img/blob/end/sync after ready, then close
//   split   as ready, then a "name" instruction whose "é" is written in two
//           writes 200 ms apart
// The log (JSON lines, flushed as written): {"event":"size","args":[…]},
// {"event":"connect","version":…,"params":{name:value,…}}, and then
// {"event":"in","opcode":…,"args":[…]} for every later instruction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrel::testing {

// The argument names announced in args, in order.
extern const std::vector<std::string> kFakeGuacdArgs;

struct FakeGuacdOptions {
  std::string mode = "ready";
  std::string logPath;  // appended to; empty: kept in memory only
};

class FakeGuacd {
 public:
  // Listens on addr ("127.0.0.1:0" picks a port) and serves any number of
  // connections, each on its own thread. An unknown mode fails.
  static Result<std::unique_ptr<FakeGuacd>> Start(std::string_view addr, FakeGuacdOptions opts);
  // Stops listening, ends every connection and waits for their threads.
  ~FakeGuacd();
  FakeGuacd(const FakeGuacd&) = delete;
  FakeGuacd& operator=(const FakeGuacd&) = delete;

  // "127.0.0.1:PORT".
  std::string Addr() const;
  // Every log line so far, without its newline.
  std::vector<std::string> Log() const;
  // Connections accepted so far, and those still open.
  int Accepted() const;
  int Open() const;

  struct Impl;

 private:
  explicit FakeGuacd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::testing
