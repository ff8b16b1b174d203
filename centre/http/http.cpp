/*
 * Turns a received request head into a Request, serves its parts and body to handlers, and
 * supplies status phrases and a plain-text error reply. Request::Make parses once: it checks the
 * target, splits path from query, decodes both and stores the results, so the accessors only
 * search small vectors in order. Body bytes come from the BodySource through readSome, which
 * readBody calls in a loop, so both share bodyEnded_ and the body can be consumed just once.
 */
#include "centre/http/http.h"

#include <algorithm>

namespace wendrel::http {

namespace {

// ASCII only and independent of the locale; bytes from 0x80 up come back unchanged, so UTF-8 text
// in a name compares byte for byte.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and does not look at its output again, so "%2541" gives "%41" and not "A".
// The first bad escape fails the whole string.
Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2, so at i = 0 the test 2 < 2 fails and the
      // escape is refused without reading past the end.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail("invalid URL escape \"" + std::string(bad) + "\"", ErrorKind::Invalid);
      }
      // "%41" gives 4 * 16 + 1 = 65, "A". Skipping two here plus the loop's own step passes all
      // three bytes.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits a raw query into decoded pairs: "&" separates, a pair holding ";"
// or a bad escape is dropped (a ";" separator is ambiguous between parsers,
// so it is never guessed at), a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  // Splitting comes before decoding, so an escaped separator stays data: "a=1%262" is one pair
  // with the value "1&2".
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Advances q before the continue statements below; otherwise a skipped pair would loop
    // forever.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" has the key "a" and the value "b=c".
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Make puts this in place of a null body, so readSome can call body_ without a null test.
class EmptyBody final : public BodySource {
 public:
  Result<size_t> read(std::span<char>) override { return 0; }
};

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

// ---- Headers ----

std::string Headers::get(std::string_view name) const {
  auto v = find(name);
  return v ? std::string(*v) : std::string();
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  // An existing field keeps its position and its spelling: setting "X-MULTI" over "X-Multi"
  // changes the value alone.
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Drop the later repeats, keeping the first field's position.
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// ---- Request ----

Request::Request(Request&&) noexcept = default;
// The body source moves along, leaving body_ null in the object moved from: do not read the body
// of a moved-from request.
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Result<Request> Request::Make(std::string method, std::string target, Headers headers,
                              int64_t contentLength, std::unique_ptr<BodySource> body) {
  // unsigned char matters: as signed char, UTF-8 bytes would be negative and caught by the 0x20
  // test. Only raw bytes are checked; "%20" passes and becomes a blank in path().
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) {
      return Fail("invalid control character or blank in request target", ErrorKind::Invalid);
    }
  }
  Request r;
  // rest views target's bytes, so target may be moved from only after the last use of rest.
  std::string_view rest = target;
  if (target == "*") {
    r.rawPath_ = "*";
    r.path_ = "*";
  } else {
    if (rest.empty()) return Fail("empty request target", ErrorKind::Invalid);
    if (rest.front() != '/') {
      // Absolute form: scheme "://" authority, then the path.
      size_t sep = rest.find("://");
      bool schemeOK =
          sep != std::string_view::npos && sep > 0 &&
          std::all_of(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(sep), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == '-' || c == '.';
          });
      if (!schemeOK) return Fail("invalid request target", ErrorKind::Invalid);
      rest.remove_prefix(sep + 3);
      size_t pathStart = rest.find_first_of("/?");
      rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    }
    size_t q = rest.find('?');
    std::string_view rawPath = rest.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery_ = std::string(rest.substr(q + 1));
    r.rawPath_ = rawPath.empty() ? "/" : std::string(rawPath);
    // A bad escape here fails the request, while one in the query drops just its pair: "/a%zz" is
    // refused, "/q?a=%zz" is accepted.
    auto decoded = PathUnescape(r.rawPath_);
    if (!decoded) return Fail(std::move(decoded).error());
    r.path_ = std::move(*decoded);
    r.queryPairs_ = parseQuery(r.rawQuery_);
  }
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  r.contentLength_ = contentLength;
  r.body_ = body ? std::move(body) : std::make_unique<EmptyBody>();
  return r;
}

std::string Request::query(std::string_view name) const {
  // Compares decoded names exactly, letter case included, unlike header names.
  for (const auto& [k, v] : queryPairs_) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : queryPairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  return std::any_of(queryPairs_.begin(), queryPairs_.end(),
                     [&](const auto& p) { return p.first == name; });
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  // Overwriting keeps each name once, so pathValue's first match is the latest value set.
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

Result<size_t> Request::readSome(std::span<char> buf) {
  // An empty buffer also gives 0 but does not mark the end. Once the source has reported 0, the
  // mark spares it further reads.
  if (bodyEnded_ || buf.empty()) return 0;
  auto n = body_->read(buf);
  if (!n) return n;
  if (*n == 0) bodyEnded_ = true;
  return n;
}

Result<std::string> Request::readBody(size_t limit) {
  // A refusal sticks: once set, bodyTooLarge_ fails each later call, even with a larger limit. The
  // sign test comes first because -1 cast to unsigned would exceed nearly any limit.
  if (bodyTooLarge_ || (contentLength_ > 0 && static_cast<uint64_t>(contentLength_) > limit)) {
    bodyTooLarge_ = true;
    return Fail(std::string(kBodyTooLarge));
  }
  std::string out;
  // Bounded by the check above: the declared length is at most limit here.
  if (contentLength_ > 0) out.reserve(static_cast<size_t>(contentLength_));
  // Read one byte past the limit, so a body of exactly limit bytes passes
  // and one more fails.
  constexpr size_t kChunk = 64 * 1024;
  while (true) {
    // With limit 10, the first pass has room 10 and asks for 11 bytes; if 10 arrive, the next has
    // room 0 and asks for 1, which must bring 0 to succeed.
    const size_t room = limit - std::min(limit, out.size());
    size_t want = room >= kChunk ? kChunk : room + 1;  // no overflow for a limit of SIZE_MAX
    size_t old = out.size();
    out.resize(old + want);
    auto n = readSome(std::span<char>(out.data() + old, want));
    if (!n) return Fail(std::move(n).error());
    out.resize(old + *n);
    if (*n == 0) break;
    if (out.size() > limit) {
      bodyTooLarge_ = true;
      return Fail(std::string(kBodyTooLarge));
    }
  }
  return out;
}

// ---- replies ----

std::string_view StatusText(int code) {
  // The views point at string literals, so they stay valid for the whole run. Codes without a
  // case, 306 and 599 among them, give an empty view.
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

bool StatusAllowsBody(int status) {
  // In HTTP these replies end with their head, so on a kept connection bytes after it would be
  // taken for the start of the next reply.
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

void TextError(ResponseWriter& w, std::string_view message, int status) {
  // The header changes must precede writeHeader, which fixes what is sent. A Content-Length set
  // earlier for another body would be wrong for this one: say 99 against the 5 bytes of "nope\n".
  Headers& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);
}

}  // namespace wendrel::http
