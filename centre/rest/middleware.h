// What the request log needs to see of a reply.
#pragma once

#include "centre/http/http.h"

namespace wendrel::rest {

// The writer the route table writes to: passes everything through to the
// wrapped writer and notes the status that went out, 200 until a handler
// sets another. No flushing or anything else beyond ResponseWriter.
class statusRecorder final : public http::ResponseWriter {
 public:
  explicit statusRecorder(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& header() override { return inner_.header(); }
  // Notes code only when it is the status that goes out: a repeated call
  // changes nothing on the wire, so it changes nothing in the log either,
  // and an informational 1xx leaves the final status open.
  void writeHeader(int code) override {
    bool before = inner_.statusWritten();
    inner_.writeHeader(code);
    if (!before && inner_.statusWritten()) status = code;
  }
  Status write(std::string_view bytes) override { return inner_.write(bytes); }
  bool statusWritten() const override { return inner_.statusWritten(); }
  // Hands over the wrapped writer's connection, or fails as it does.
  Result<std::unique_ptr<http::Stream>> takeover() override { return inner_.takeover(); }

  int status = 200;

 private:
  http::ResponseWriter& inner_;
};

}  // namespace wendrel::rest
