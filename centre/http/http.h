// The HTTP layer's own request and reply types. Handlers, middleware and
// their tests see only these: nothing here pulls in Beast, Asio or OpenSSL,
// so code above this layer compiles fast and tests without sockets.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrel::http {

// Header fields in the order they were added. Names compare without regard
// to letter case; a name may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value under name; empty when there is none.
  std::string get(std::string_view name) const;
  // The first value under name, or nullopt: tells a missing field from an
  // empty one. The view lives until the fields change.
  std::optional<std::string_view> find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  // Every value under name, in order.
  std::vector<std::string> values(std::string_view name) const;

  // Replaces every value under name with this one.
  void set(std::string_view name, std::string value);
  // Adds one more value under name.
  void add(std::string name, std::string value);
  // Removes every value under name.
  void del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// True when a and b are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The source of a request body: the connection, or a text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes of the body; 0 once the body has ended.
  // An error means the body cannot be read further (connection lost,
  // malformed chunking).
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// The message of a body refused for its size, as readBody gives it.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// One request as a handler sees it. A request belongs to the one task
// serving it: it is not safe for concurrent use.
class Request {
 public:
  // Builds a request from its head as received. target is an origin-form
  // path ("/a/b?x=1"), an absolute URL ("http://host/a/b") or "*". Fails with
  // kind Invalid on any other target, on control bytes or blanks in it, and
  // on a bad percent escape in its path: the server answers 400 to those.
  // contentLength is the declared length, -1 when unknown (chunked). A null
  // body reads as empty.
  static Result<Request> Make(std::string method, std::string target, Headers headers,
                              int64_t contentLength, std::unique_ptr<BodySource> body);

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& method() const { return method_; }
  // The request target exactly as received.
  const std::string& target() const { return target_; }
  // The path with percent escapes decoded: "/isos/a b.iso".
  const std::string& path() const { return path_; }
  // The path exactly as received, escapes kept: "/isos/a%20b.iso". The
  // router splits this one, so "%2F" stays inside a segment.
  const std::string& rawPath() const { return rawPath_; }
  // The text after "?", empty when there is none.
  const std::string& rawQuery() const { return rawQuery_; }

  // The first value of the query parameter name ("+" and escapes decoded);
  // empty when absent. Pairs with a bad escape or a ";" are skipped.
  std::string query(std::string_view name) const;
  std::vector<std::string> queryValues(std::string_view name) const;
  bool hasQuery(std::string_view name) const;

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  // Shorthand for headers().get(name).
  std::string header(std::string_view name) const { return headers_.get(name); }
  // The declared body length; -1 when unknown (chunked), 0 without a body.
  int64_t contentLength() const { return contentLength_; }

  // The value a wildcard of the matched route captured, decoded; empty when
  // the route has no wildcard of that name.
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Reads the whole body. More than limit bytes fail with kBodyTooLarge,
  // without reading a byte when the declared length already exceeds limit;
  // the server then closes the connection after the reply. Other failures
  // are the connection's.
  Result<std::string> readBody(size_t limit);
  // Reads the next part of the body, for uploads too large to hold: up to
  // buf.size() bytes, 0 once the body has ended.
  Result<size_t> readSome(std::span<char> buf);
  // True once readBody refused the body for its size.
  bool bodyTooLarge() const { return bodyTooLarge_; }

  // The peer's address, "1.2.3.4:5678" or "[::1]:5678".
  const std::string& remoteAddr() const { return remoteAddr_; }
  void setRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }
  // True when the request came over TLS.
  bool tls() const { return tls_; }
  void setTLS(bool on) { tls_ = on; }

  // The context store calls and background work of this request run under;
  // the middleware adds the acting user.
  const Context& context() const { return ctx_; }
  void setContext(Context ctx) { ctx_ = std::move(ctx); }
  // A slot for the caller's own per-request data (the signed-in session).
  std::any& session() { return session_; }
  const std::any& session() const { return session_; }

 private:
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawPath_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> queryPairs_;
  Headers headers_;
  int64_t contentLength_ = 0;
  std::unique_ptr<BodySource> body_;
  bool bodyEnded_ = false;
  bool bodyTooLarge_ = false;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::string remoteAddr_;
  bool tls_ = false;
  Context ctx_;
  std::any session_;
};

// A connection a handler took over: the raw byte stream, plain or TLS,
// after the request head. Destroying it closes the connection.
//
// One read and one write may run on two threads at once, over TLS too;
// close may be called from any thread to end a blocked read or write.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to buf.size() bytes; 0 once the peer has closed. Bytes the
  // server had already received past the request head come first.
  virtual Result<size_t> read(std::span<char> buf) = 0;
  // Writes all of bytes.
  virtual Status write(std::string_view bytes) = 0;
  // Ends the connection in both directions; later reads give 0 or an error.
  virtual void close() = 0;
  virtual bool tls() const = 0;
};

// Where a handler writes its reply.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header fields. Changes after the status is written are not
  // sent.
  virtual Headers& header() = 0;
  // Writes the status and the header fields. Only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends to the body, writing status 200 first when no status was
  // written. A reply to HEAD drops the bytes. Fails when the status allows
  // no body (1xx, 204, 304) or the connection is gone.
  virtual Status write(std::string_view bytes) = 0;
  // True once writeHeader or write was called.
  virtual bool statusWritten() const = 0;
  // Hands the connection to the handler and makes the server forget it: no
  // reply is framed, no time-out applies, nothing more is read. A status
  // written before is sent first, as it stands. Fails when the writer cannot
  // hand a connection over or part of a reply already went out.
  virtual Result<std::unique_ptr<Stream>> takeover() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of an HTTP status code ("Not Found"); empty
// for unknown codes.
std::string_view StatusText(int code);

// True when a reply with this status may carry a body.
bool StatusAllowsBody(int status);

// Answers a plain-text error: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then message and "\n".
void TextError(ResponseWriter& w, std::string_view message, int status);

// Decodes percent escapes; "+" stays "+". Fails on "%" not followed by two
// hex digits.
Result<std::string> PathUnescape(std::string_view s);
// Decodes a query component: escapes and "+" as a blank.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace wendrel::http
