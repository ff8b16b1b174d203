#include "centre/http/serve_content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/id.h"
#include "centre/http/content_type.h"
#include "centre/http/date.h"

namespace wendrel::http {

namespace {

// The piece of content read and handed to the writer at a time.
constexpr size_t kChunk = 64 * 1024;

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- entity tags ----

// The first entity tag of s ("xyz" or W/"xyz") and what follows it; an
// empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// The answer a condition gives: not asked, true or false.
enum class Cond { None, True, False };

// Walks a list of entity tags: "*" gives star, each tag is put to match;
// the list stops at the first element that is no tag.
template <class Match>
Cond walkTags(std::string_view list, Cond star, Cond onMatch, Cond otherwise, Match match) {
  while (true) {
    list = trimOWS(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return star;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = rest;
  }
  return otherwise;
}

Cond checkIfMatch(const Request& r, const Headers& out) {
  auto im = r.headers().find("If-Match");
  if (!im || im->empty()) return Cond::None;
  std::string etag = out.get("ETag");
  return walkTags(*im, Cond::True, Cond::True, Cond::False,
                  [&](std::string_view tag) { return strongMatch(tag, etag); });
}

Cond checkIfNoneMatch(const Request& r, const Headers& out) {
  auto inm = r.headers().find("If-None-Match");
  if (!inm || inm->empty()) return Cond::None;
  std::string etag = out.get("ETag");
  return walkTags(*inm, Cond::False, Cond::False, Cond::True,
                  [&](std::string_view tag) { return weakMatch(tag, etag); });
}

bool getOrHead(const Request& r) { return r.method() == "GET" || r.method() == "HEAD"; }

// Dates compare to the second: that is all an HTTP-date holds.
Cond checkIfUnmodifiedSince(const Request& r, Time modTime) {
  auto ius = r.headers().find("If-Unmodified-Since");
  if (!ius || ius->empty() || modTime.IsZero()) return Cond::None;
  auto t = ParseHTTPDate(*ius);
  if (!t) return Cond::None;
  return modTime.Unix() <= t->Unix() ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& r, Time modTime) {
  if (!getOrHead(r)) return Cond::None;
  auto ims = r.headers().find("If-Modified-Since");
  if (!ims || ims->empty() || modTime.IsZero()) return Cond::None;
  auto t = ParseHTTPDate(*ims);
  if (!t) return Cond::None;
  return modTime.Unix() <= t->Unix() ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& r, const Headers& out, Time modTime) {
  if (!getOrHead(r)) return Cond::None;
  auto ir = r.headers().find("If-Range");
  if (!ir || ir->empty()) return Cond::None;
  auto [tag, rest] = scanETag(*ir);
  if (!tag.empty()) return strongMatch(tag, out.get("ETag")) ? Cond::True : Cond::False;
  if (modTime.IsZero()) return Cond::False;
  auto t = ParseHTTPDate(*ir);
  return t && t->Unix() == modTime.Unix() ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  // A 304 describes the representation the client holds: no body fields,
  // and the validator it already has.
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (h.has("ETag")) h.del("Last-Modified");
  w.writeHeader(304);
}

// Answers the request when a precondition decides it (true); otherwise
// gives the Range header still to honour, empty when none.
bool checkPreconditions(Request& r, ResponseWriter& w, Time modTime, std::string& range) {
  const Headers& out = w.header();
  Cond c = checkIfMatch(r, out);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, modTime);
  if (c == Cond::False) {
    w.writeHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(r, out)) {
    case Cond::False:
      if (getOrHead(r)) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, modTime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range.clear();
  if (!getOrHead(r)) return false;
  if (auto v = r.headers().find("Range")) range = std::string(*v);
  if (!range.empty() && checkIfRange(r, out, modTime) == Cond::False) range.clear();
  return false;
}

// ---- ranges ----

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  std::string contentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeResult { Ok, Malformed, NoOverlap };

// Digits only; nullopt on anything else. A number too large for 64 bits
// is still a number: it gives the largest value, which every caller reads
// as "past the end".
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  return v;
}

RangeResult parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !EqualFold(header.substr(0, kUnit.size()), kUnit)) {
    return RangeResult::Malformed;
  }
  header.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = trimOWS(header.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeResult::Malformed;
      std::string_view first = trimOWS(spec.substr(0, dash));
      std::string_view last = trimOWS(spec.substr(dash + 1));
      ByteRange br;
      if (first.empty()) {
        // The last n bytes; n = 0 selects nothing.
        auto n = parseDigits(last);
        if (!n) return RangeResult::Malformed;
        uint64_t take = std::min(*n, size);
        if (take == 0) {
          noOverlap = true;
        } else {
          out.push_back({size - take, take});
        }
      } else {
        auto start = parseDigits(first);
        if (!start) return RangeResult::Malformed;
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *end < *start) return RangeResult::Malformed;
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          out.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (out.empty()) return noOverlap ? RangeResult::NoOverlap : RangeResult::Malformed;
  return RangeResult::Ok;
}

// ---- the content ----

// Reads the content at an offset; a short or failed read ends the body.
class Reader {
 public:
  explicit Reader(const ContentSource& src) : src_(src) {}

  Result<uint64_t> size() const {
    if (!src_.isFile()) return src_.bytes().size();
    struct stat st {};
    if (::fstat(src_.fd(), &st) != 0) return Fail(std::string("stat: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
    return static_cast<uint64_t>(st.st_size);
  }

  // Up to n bytes at off; fewer only at the end or on a failed read. The
  // view lives until the next call.
  std::string_view at(uint64_t off, size_t n) {
    if (!src_.isFile()) {
      std::string_view b = src_.bytes();
      if (off >= b.size()) return {};
      return b.substr(static_cast<size_t>(off), n);
    }
    if (!buf_) buf_ = std::make_unique<char[]>(kChunk);
    n = std::min(n, kChunk);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(src_.fd(), buf_.get() + got, n - got, static_cast<off_t>(off + got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    return {buf_.get(), got};
  }

  // Writes length bytes from start to w; false once the content or the
  // connection fails.
  bool copy(ResponseWriter& w, uint64_t start, uint64_t length) {
    while (length > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(length, kChunk));
      std::string_view piece = at(start, want);
      if (piece.empty() || !w.write(piece)) return false;
      start += piece.size();
      length -= piece.size();
      if (piece.size() < want) return false;
    }
    return true;
  }

 private:
  const ContentSource& src_;
  std::unique_ptr<char[]> buf_;
};

struct Part {
  ByteRange range;
  std::string head;  // the boundary line and the part's header fields
};

}  // namespace

void ServeContent(Request& r, ResponseWriter& w, std::string_view name, Time modTime,
                  const ContentSource& source) {
  Headers& h = w.header();
  if (!modTime.IsZero()) h.set("Last-Modified", FormatHTTPDate(modTime));
  h.set("Accept-Ranges", "bytes");
  std::string range;
  if (checkPreconditions(r, w, modTime, range)) return;

  Reader reader(source);
  auto size = reader.size();
  if (!size) {
    TextError(w, "500 Internal Server Error", 500);
    return;
  }

  std::string ctype;
  if (auto preset = h.find("Content-Type")) {
    ctype = std::string(*preset);
  } else {
    ctype = std::string(TypeByExtension(name));
    if (ctype.empty()) ctype = std::string(DetectContentType(reader.at(0, kSniffLen)));
    h.set("Content-Type", ctype);
  }

  int code = 200;
  uint64_t sendStart = 0;
  uint64_t sendSize = *size;
  std::vector<Part> parts;
  std::string closing;
  std::vector<ByteRange> ranges;
  RangeResult rr = range.empty() ? RangeResult::Malformed : parseRange(range, *size, ranges);
  if (rr == RangeResult::NoOverlap) {
    h.set("Content-Range", "bytes */" + std::to_string(*size));
    TextError(w, "invalid range: failed to overlap", 416);
    return;
  }
  if (rr == RangeResult::Ok) {
    uint64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    // More bytes asked for than the content holds is an attack or a broken
    // client: it gets the content once, whole.
    if (total > *size) ranges.clear();
  } else {
    ranges.clear();
  }
  if (ranges.size() == 1) {
    code = 206;
    sendStart = ranges[0].start;
    sendSize = ranges[0].length;
    h.set("Content-Range", ranges[0].contentRange(*size));
  } else if (ranges.size() > 1) {
    auto boundary = NewID();
    if (!boundary) {
      TextError(w, "500 Internal Server Error", 500);
      return;
    }
    code = 206;
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      Part p{ranges[i], i == 0 ? "--" : "\r\n--"};
      p.head += *boundary + "\r\nContent-Range: " + ranges[i].contentRange(*size) + "\r\n";
      if (!ctype.empty()) p.head += "Content-Type: " + ctype + "\r\n";
      p.head += "\r\n";
      sendSize += p.head.size() + ranges[i].length;
      parts.push_back(std::move(p));
    }
    closing = "\r\n--" + *boundary + "--\r\n";
    sendSize += closing.size();
    h.set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
    h.del("Content-Range");
  }

  h.set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  if (r.method() == "HEAD") return;

  if (parts.empty()) {
    reader.copy(w, sendStart, sendSize);
    return;
  }
  for (const Part& p : parts) {
    if (!w.write(p.head) || !reader.copy(w, p.range.start, p.range.length)) return;
  }
  (void)w.write(closing);
}

}  // namespace wendrel::http
