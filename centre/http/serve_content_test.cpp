/*
 * Runs ServeContent against a recorder and checks the status, header fields and body it leaves
 * there. The parameterised tests go through a Serve object, which builds the request, puts the
 * caller's header fields on the writer and then serves the same content either from memory or from
 * a temporary file, so both sources must behave alike. Multipart replies are taken apart before
 * comparison because their boundary is random. The two tests at the end open descriptors
 * themselves, since a directory and a huge sparse file cannot be expressed as a content string.
 */
#include "centre/http/serve_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "centre/http/httptest.h"
#include "testing/temp_dir.h"

namespace wendrel::http {
namespace {

using httptest::Recorder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each byte tells its own offset: digits sit at 0 to 9, "a" at 10 and "z" at 35. An expected slice
// can be checked by eye, so "bytes=10-12" must give "abc".
const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
const Time kMod = Time::FromUnix(1714557600);                         // 2024-05-01T10:00:00Z
// The same instant as kMod in header form; the two have to change together. The date rows in the
// table rely on it as well, with times such as 09:59:59 and 10:00:01 lying one second to either
// side.
constexpr std::string_view kModText = "Wed, 01 May 2024 10:00:00 GMT";

enum class Kind { Bytes, File };

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Kind. It makes messages show a word in place of a raw value.
void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::Bytes ? "bytes" : "file"); }

// Gives the last part of each test's name. GoogleTest wants these to be unique and made of
// letters, digits and underscores.
std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Bytes ? "bytes" : "file";
}

// Serves content from the kind of source under test: the bytes themselves,
// or a file holding them.
class Serve {
 public:
  // The directory is made for both kinds, though only the file kind writes into it, and it lasts
  // as long as this object.
  explicit Serve(Kind kind) : kind_(kind), dir_("serve-content") {}

  // Serves one request and returns the recorder holding the reply. preset stands for what a caller
  // set on the writer beforehand, such as ETag or Content-Type. The defaults for name and mod let
  // the table vary only the header fields.
  Recorder operator()(const std::string& content, std::string_view method, const Headers& req,
                      const Headers& preset = {}, std::string_view name = "file.txt",
                      Time mod = kMod) {
    auto r = httptest::NewRequest(method, "/download", {}, req);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r.has_value());
    Recorder w(*r);
    // This has to happen before the call: ServeContent reads the entity tag and any preset type
    // from the writer's own header.
    for (const auto& [k, v] : preset.fields()) w.header().add(k, v);
    if (kind_ == Kind::Bytes) {
      ServeContent(*r, w, name, mod, ContentSource::Bytes(content));
      return w;
    }
    // The counter gives each call a file of its own ("content-1", "content-2" and so on), so one
    // test can serve many contents without overwriting an earlier one.
    auto path = dir_.write("content-" + std::to_string(++files_), content);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // ServeContent only reads from the descriptor. Closing it stays with this function and must
    // wait until the call has returned.
    ServeContent(*r, w, name, mod, ContentSource::File(fd));
    ::close(fd);
    return w;
  }

 private:
  Kind kind_;
  wendrel::testing::TempDir dir_;
  int files_ = 0;
};

// One part of a multipart body. The header values are kept without their field names, as in "bytes
// 0-1/36"; a field the part lacks stays empty.
struct BodyPart {
  std::string contentRange;
  std::string contentType;
  std::string data;
};

// Splits a multipart/byteranges body by the boundary its Content-Type
// names; nullopt when the body is not framed as it must be.
std::optional<std::vector<BodyPart>> parseMultipart(const std::string& ctype,
                                                    const std::string& body) {
  const std::string prefix = "multipart/byteranges; boundary=";
  if (!ctype.starts_with(prefix)) return std::nullopt;
  // In the body the boundary appears with two dashes in front, which the Content-Type parameter
  // does not include.
  std::string delim = "--" + ctype.substr(prefix.size());
  // The line break in front belongs to the delimiter and not to the data of the last part.
  std::string closing = "\r\n" + delim + "--\r\n";
  // The first delimiter has no line break before it, so the body must begin with the dashes
  // themselves.
  if (!body.starts_with(delim + "\r\n") || !body.ends_with(closing)) return std::nullopt;
  // With the closing delimiter cut off, the last part simply runs to the end of rest.
  std::string rest = body.substr(0, body.size() - closing.size());
  std::vector<BodyPart> parts;
  size_t pos = 0;
  // At the top of each turn pos stands on the first dash of a delimiter.
  while (pos < rest.size()) {
    // The extra 2 skips the line break that ends the delimiter line.
    size_t start = pos + delim.size() + 2;
    // Searching for the delimiter together with both line breaks keeps the break before it out of
    // the part's data. No hit means this is the last part.
    size_t next = rest.find("\r\n" + delim + "\r\n", start);
    std::string part = rest.substr(start, next == std::string::npos ? std::string::npos : next - start);
    size_t headEnd = part.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    BodyPart p;
    // Keeping the first line break of the blank line means that each header line in head ends with
    // one, so the search in the loop below always finds an end. For "Content-Range: bytes 0-1/36"
    // headEnd is 27, head takes 29 bytes and the data begins at 31.
    std::string head = part.substr(0, headEnd + 2);
    p.data = part.substr(headEnd + 4);
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      // 15 and 14 are the lengths of the two prefixes, including the colon and the space.
      if (line.starts_with("Content-Range: ")) p.contentRange = line.substr(15);
      if (line.starts_with("Content-Type: ")) p.contentType = line.substr(14);
      at = eol + 2;
    }
    parts.push_back(std::move(p));
    if (next == std::string::npos) break;
    // next points at the line break before the delimiter, so 2 more bring pos back to its dashes.
    pos = next + 2;
  }
  return parts;
}

// Holds no state of its own; the parameter alone picks the source.
class ServeContentTest : public ::testing::TestWithParam<Kind> {};

// The whole behaviour over one content, name and modification time: the
// request's header fields (and those the caller set beforehand) against
// the status, the header fields (an empty value: must be absent) and the
// body.
TEST_P(ServeContentTest, Table) {
  // What the default name "file.txt" yields through its extension.
  const std::string text = "text/plain; charset=utf-8";
  const std::string whole = kContent;
  struct Case {
    std::string label;
    std::string method;
    Headers req;
    Headers preset;
    int status;
    // Fields not listed here go unchecked, so an empty map leaves the row to its status and body,
    // plus the general checks in the loop below.
    std::map<std::string, std::string> want;
    std::string body;
    std::vector<BodyPart> parts = {};  // a multipart body instead of body
  };
  // Some results traced through the range parser: "bytes=-6" starts at 36 - 6 = 30, and
  // "bytes=34-1000" has its end cut to 35. "bytes=--5" splits at the first dash and leaves "-5",
  // which is not all digits, so the header is ignored. The overlong start saturates at the largest
  // 64-bit value and counts as past the end, hence 416 and not 200. Two full ranges ask for 72
  // bytes of 36, so the content goes out once, whole.
  const std::vector<Case> cases = {
      {"plain GET", "GET", {}, {}, 200,
       {{"Content-Type", text}, {"Content-Length", "36"}, {"Accept-Ranges", "bytes"},
        {"Last-Modified", std::string(kModText)}, {"Content-Range", ""}},
       whole},
      {"HEAD: the same fields, no body", "HEAD", {}, {}, 200,
       {{"Content-Type", text}, {"Content-Length", "36"}, {"Accept-Ranges", "bytes"},
        {"Last-Modified", std::string(kModText)}},
       ""},
      {"caller's type kept", "GET", {}, {{"Content-Type", "application/x-wendrel"}}, 200,
       {{"Content-Type", "application/x-wendrel"}}, whole},

      // Ranges.
      {"first bytes", "GET", {{"Range", "bytes=0-4"}}, {}, 206,
       {{"Content-Range", "bytes 0-4/36"}, {"Content-Length", "5"}, {"Content-Type", text}},
       "01234"},
      {"open end", "GET", {{"Range", "bytes=30-"}}, {}, 206,
       {{"Content-Range", "bytes 30-35/36"}, {"Content-Length", "6"}}, "uvwxyz"},
      {"suffix", "GET", {{"Range", "bytes=-6"}}, {}, 206,
       {{"Content-Range", "bytes 30-35/36"}, {"Content-Length", "6"}}, "uvwxyz"},
      {"suffix longer than the content", "GET", {{"Range", "bytes=-100"}}, {}, 206,
       {{"Content-Range", "bytes 0-35/36"}, {"Content-Length", "36"}}, whole},
      {"end past the content", "GET", {{"Range", "bytes=34-1000"}}, {}, 206,
       {{"Content-Range", "bytes 34-35/36"}}, "yz"},
      {"last byte", "GET", {{"Range", "bytes=35-35"}}, {}, 206,
       {{"Content-Range", "bytes 35-35/36"}, {"Content-Length", "1"}}, "z"},
      {"unit in capitals, blanks around", "GET", {{"Range", "Bytes= 2 - 3 "}}, {}, 206,
       {{"Content-Range", "bytes 2-3/36"}}, "23"},
      {"unsatisfiable ranges dropped beside a good one", "GET", {{"Range", "bytes=50-60,1-2"}},
       {}, 206, {{"Content-Range", "bytes 1-2/36"}}, "12"},
      {"HEAD with a range", "HEAD", {{"Range", "bytes=0-4"}}, {}, 206,
       {{"Content-Range", "bytes 0-4/36"}, {"Content-Length", "5"}}, ""},
      {"starts past the end", "GET", {{"Range", "bytes=36-"}}, {}, 416,
       {{"Content-Range", "bytes */36"}, {"Content-Type", text}},
       "invalid range: failed to overlap\n"},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, {}, 416,
       {{"Content-Range", "bytes */36"}}, "invalid range: failed to overlap\n"},
      {"every range past the end", "GET", {{"Range", "bytes=40-50, 99-"}}, {}, 416,
       {{"Content-Range", "bytes */36"}}, "invalid range: failed to overlap\n"},
      {"start beyond 64 bits", "GET", {{"Range", "bytes=99999999999999999999999-"}}, {}, 416,
       {{"Content-Range", "bytes */36"}}, "invalid range: failed to overlap\n"},
      {"several ranges", "GET", {{"Range", "bytes=0-1, 10-12,-2"}}, {}, 206,
       {{"Content-Range", ""}},
       "",
       {{"bytes 0-1/36", text, "01"}, {"bytes 10-12/36", text, "abc"},
        {"bytes 34-35/36", text, "yz"}}},
      {"several ranges keep the caller's type", "GET", {{"Range", "bytes=0-0,35-"}},
       {{"Content-Type", "application/x-wendrel"}}, 206, {},
       "",
       {{"bytes 0-0/36", "application/x-wendrel", "0"},
        {"bytes 35-35/36", "application/x-wendrel", "z"}}},
      {"ranges adding up to more than the content", "GET", {{"Range", "bytes=0-35,0-35"}}, {},
       200, {{"Content-Range", ""}, {"Content-Length", "36"}}, whole},
      {"range on POST ignored", "POST", {{"Range", "bytes=0-4"}}, {}, 200,
       {{"Content-Range", ""}}, whole},

      // Malformed ranges are ignored.
      {"end before start", "GET", {{"Range", "bytes=5-2"}}, {}, 200, {{"Content-Range", ""}},
       whole},
      {"not a number", "GET", {{"Range", "bytes=a-b"}}, {}, 200, {{"Content-Range", ""}}, whole},
      {"other unit", "GET", {{"Range", "items=0-4"}}, {}, 200, {{"Content-Range", ""}}, whole},
      {"no ranges", "GET", {{"Range", "bytes="}}, {}, 200, {{"Content-Range", ""}}, whole},
      {"only commas", "GET", {{"Range", "bytes=, ,"}}, {}, 200, {{"Content-Range", ""}}, whole},
      {"no dash", "GET", {{"Range", "bytes=5"}}, {}, 200, {{"Content-Range", ""}}, whole},
      {"double dash", "GET", {{"Range", "bytes=--5"}}, {}, 200, {{"Content-Range", ""}}, whole},
      {"signed number", "GET", {{"Range", "bytes=+1-2"}}, {}, 200, {{"Content-Range", ""}},
       whole},
      {"one bad spec spoils the set", "GET", {{"Range", "bytes=0-1,x"}}, {}, 200,
       {{"Content-Range", ""}}, whole},

      // Dates.
      {"not modified since", "GET", {{"If-Modified-Since", std::string(kModText)}}, {}, 304,
       {{"Content-Type", ""}, {"Content-Length", ""}, {"Last-Modified", std::string(kModText)}},
       ""},
      {"not modified since a later date", "HEAD",
       {{"If-Modified-Since", "Thu, 02 May 2024 00:00:00 GMT"}}, {}, 304, {}, ""},
      {"modified since", "GET", {{"If-Modified-Since", "Wed, 01 May 2024 09:59:59 GMT"}}, {},
       200, {{"Content-Length", "36"}}, whole},
      {"bad date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, {}, 200, {}, whole},
      {"If-Modified-Since only for GET and HEAD", "POST",
       {{"If-Modified-Since", std::string(kModText)}}, {}, 200, {}, whole},
      {"unmodified since", "GET", {{"If-Unmodified-Since", std::string(kModText)}}, {}, 200, {},
       whole},
      {"modified after", "GET", {{"If-Unmodified-Since", "Wed, 01 May 2024 09:00:00 GMT"}}, {},
       412, {}, ""},
      {"bad unmodified date ignored", "PUT", {{"If-Unmodified-Since", "soon"}}, {}, 200, {},
       whole},

      // Entity tags, against the one the caller set.
      {"none match: same tag", "GET", {{"If-None-Match", "\"v1\""}}, {{"ETag", "\"v1\""}}, 304,
       {{"ETag", "\"v1\""}, {"Last-Modified", ""}, {"Content-Type", ""}}, ""},
      {"none match: weak form matches", "GET", {{"If-None-Match", "W/\"v1\""}},
       {{"ETag", "\"v1\""}}, 304, {}, ""},
      {"none match: in a list", "GET", {{"If-None-Match", "\"v0\", \"v1\""}},
       {{"ETag", "\"v1\""}}, 304, {}, ""},
      {"none match: star", "GET", {{"If-None-Match", "*"}}, {{"ETag", "\"v1\""}}, 304, {}, ""},
      {"none match: other tag", "GET", {{"If-None-Match", "\"v2\""}}, {{"ETag", "\"v1\""}}, 200,
       {{"ETag", "\"v1\""}}, whole},
      {"none match on PUT fails", "PUT", {{"If-None-Match", "\"v1\""}}, {{"ETag", "\"v1\""}},
       412, {}, ""},
      {"none match decides over a date", "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", std::string(kModText)}},
       {{"ETag", "\"v1\""}}, 200, {}, whole},
      {"match: same tag", "GET", {{"If-Match", "\"v1\""}}, {{"ETag", "\"v1\""}}, 200, {}, whole},
      {"match: star", "GET", {{"If-Match", "*"}}, {{"ETag", "\"v1\""}}, 200, {}, whole},
      {"match: other tag", "GET", {{"If-Match", "\"v2\""}}, {{"ETag", "\"v1\""}}, 412, {}, ""},
      {"match is strong", "GET", {{"If-Match", "W/\"v1\""}}, {{"ETag", "\"v1\""}}, 412, {}, ""},
      {"match against a weak tag fails", "GET", {{"If-Match", "W/\"v1\""}},
       {{"ETag", "W/\"v1\""}}, 412, {}, ""},
      {"match without a tag set", "GET", {{"If-Match", "\"v1\""}}, {}, 412, {}, ""},
      {"match decides over a date", "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", "Wed, 01 May 2024 09:00:00 GMT"}},
       {{"ETag", "\"v1\""}}, 200, {}, whole},

      // If-Range.
      {"if-range: same tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       {{"ETag", "\"v1\""}}, 206, {{"Content-Range", "bytes 0-1/36"}}, "01"},
      {"if-range: other tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}},
       {{"ETag", "\"v1\""}}, 200, {{"Content-Range", ""}}, whole},
      {"if-range: weak tag never matches", "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}, {{"ETag", "W/\"v1\""}}, 200,
       {{"Content-Range", ""}}, whole},
      {"if-range: same date", "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", std::string(kModText)}}, {}, 206,
       {{"Content-Range", "bytes 0-1/36"}}, "01"},
      {"if-range: other date", "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 01 May 2024 10:00:01 GMT"}}, {}, 200,
       {{"Content-Range", ""}}, whole},
      {"if-range: unsatisfiable range not even looked at", "GET",
       {{"Range", "bytes=99-"}, {"If-Range", "\"v2\""}}, {{"ETag", "\"v1\""}}, 200, {}, whole},
  };
  Serve serve(GetParam());
  for (const auto& c : cases) {
    // The rows share one loop, so the label is what tells a failing row from the others.
    SCOPED_TRACE(c.label);
    Recorder w = serve(kContent, c.method, c.req, c.preset);
    EXPECT_EQ(w.code(), c.status);
    for (const auto& [name, value] : c.want) {
      // An empty value in want stands for a field that must be missing, so presence is tested and
      // not the text.
      if (value.empty()) {
        EXPECT_FALSE(w.headers().has(name)) << name << ": " << w.headers().get(name);
      } else {
        EXPECT_EQ(w.headers().get(name), value) << name;
      }
    }
    // For 304 and 412 the row pins only the fields it lists. A 416 is held to this check as well,
    // because Accept-Ranges is set before the range is parsed.
    if (c.status != 304 && c.status != 412) {
      EXPECT_EQ(w.headers().get("Accept-Ranges"), "bytes");
    }
    // The random boundary rules out comparing a multipart body as one string, so those rows
    // compare it part by part.
    if (c.parts.empty()) {
      EXPECT_EQ(w.body(), c.body);
    } else {
      auto parts = parseMultipart(w.headers().get("Content-Type"), w.body());
      ASSERT_TRUE(parts.has_value()) << w.headers().get("Content-Type") << "\n" << w.body();
      // The loop indexes both vectors by the same i, so a difference in length has to stop the
      // test first.
      ASSERT_EQ(parts->size(), c.parts.size());
      for (size_t i = 0; i < parts->size(); ++i) {
        EXPECT_EQ((*parts)[i].contentRange, c.parts[i].contentRange) << i;
        EXPECT_EQ((*parts)[i].contentType, c.parts[i].contentType) << i;
        EXPECT_EQ((*parts)[i].data, c.parts[i].data) << i;
      }
    }
    // The declared length is what was (or, for HEAD, would have been) sent.
    if (c.method != "HEAD" && w.headers().has("Content-Length")) {
      EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(w.body().size()));
    }
  }
}

// A multipart reply to HEAD declares the length GET would send.
TEST_P(ServeContentTest, MultipartLengthMatchesForHead) {
  Serve serve(GetParam());
  // Two ranges of 2 and 5 bytes. The declared length also covers the boundary lines, the part
  // headers and the closing line, which ServeContent adds up before it returns early for HEAD.
  Headers req{{"Range", "bytes=0-1,5-9"}};
  Recorder get = serve(kContent, "GET", req);
  Recorder head = serve(kContent, "HEAD", req);
  ASSERT_EQ(get.code(), 206);
  ASSERT_EQ(head.code(), 206);
  EXPECT_EQ(get.headers().get("Content-Length"), std::to_string(get.body().size()));
  // Boundaries are random but of one length.
  EXPECT_EQ(head.headers().get("Content-Length"), get.headers().get("Content-Length"));
  // The two types differ in their boundary, which shows that each reply drew its own and that the
  // equal lengths above do not come from a repeated one.
  EXPECT_NE(head.headers().get("Content-Type"), get.headers().get("Content-Type"));
  EXPECT_EQ(head.body(), "");
}

// No Content-Type is preset here, because a preset one would win over both the name and the bytes.
TEST_P(ServeContentTest, TypeByNameThenBySniffing) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::string html = "<!DOCTYPE html><html><body>hi</body></html>";
  // The strings with zero bytes are given explicit lengths: built as a plain C string,
  // "\x00\x01\x02" would end at its first byte and be empty. The 600 zeros after the PNG signature
  // make that content longer than the 512 bytes looked at for sniffing. "PAGE.HTM" and "boot.ISO"
  // show that the case of an extension does not matter.
  const Case cases[] = {
      {"page.html", html, "text/html; charset=utf-8"},
      {"PAGE.HTM", html, "text/html; charset=utf-8"},
      {"boot.ISO", kContent, "application/x-iso9660-image"},
      {"noextension", html, "text/html; charset=utf-8"},
      {"noextension", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(600, '\0'), "image/png"},
      {"blob.unknown", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"blob.unknown", "", "text/plain; charset=utf-8"},
      // The extension decides even when the bytes say otherwise.
      {"script.js", html, "text/javascript; charset=utf-8"},
  };
  Serve serve(GetParam());
  for (const auto& c : cases) {
    Recorder w = serve(c.content, "GET", {}, {}, c.name);
    EXPECT_EQ(w.code(), 200) << c.name;
    EXPECT_EQ(w.headers().get("Content-Type"), c.want) << c.name;
    // Sniffing reads the start of the content first; this shows that those bytes are still sent
    // and sent once.
    EXPECT_EQ(w.body(), c.content) << c.name;
  }
}

// Time() is the zero time, which ServeContent takes as no modification time at all.
TEST_P(ServeContentTest, EmptyContentAndNoModificationTime) {
  Serve serve(GetParam());
  Recorder whole = serve("", "GET", {}, {}, "empty.txt", Time());
  EXPECT_EQ(whole.code(), 200);
  EXPECT_EQ(whole.headers().get("Content-Length"), "0");
  EXPECT_FALSE(whole.headers().has("Last-Modified"));
  // Without a modification time the date conditions have nothing to judge.
  Recorder since = serve(kContent, "GET", {{"If-Modified-Since", std::string(kModText)}}, {},
                         "file.txt", Time());
  // The same request gets 304 in the table, where kMod is given.
  EXPECT_EQ(since.code(), 200);
  EXPECT_FALSE(since.headers().has("Last-Modified"));
  Recorder ifRange = serve(kContent, "GET",
                           {{"Range", "bytes=0-0"}, {"If-Range", std::string(kModText)}}, {},
                           "file.txt", Time());
  // A date in If-Range cannot be confirmed without a modification time, so it counts as a mismatch
  // and the Range is dropped. That differs from If-Modified-Since, which is merely ignored.
  EXPECT_EQ(ifRange.code(), 200);
  // Nothing of an empty content can be selected.
  Recorder range = serve("", "GET", {{"Range", "bytes=0-"}}, {}, "empty.txt", Time());
  // With a size of 0 even offset 0 is past the end, so the range is well formed but selects
  // nothing.
  EXPECT_EQ(range.code(), 416);
  EXPECT_EQ(range.headers().get("Content-Range"), "bytes */0");
  Recorder suffix = serve("", "GET", {{"Range", "bytes=-5"}}, {}, "empty.txt", Time());
  // A suffix is cut to the size, and the smaller of 5 and 0 leaves no bytes to send.
  EXPECT_EQ(suffix.code(), 416);
}

// Content larger than one piece goes out whole and in order, from either
// source, also in a range that starts and ends inside pieces.
TEST_P(ServeContentTest, LargeContentAcrossPieces) {
  // 307207 bytes, which makes four full pieces of 64 KiB and a last one of 45063.
  std::string big(300 * 1024 + 7, '\0');
  // The first term alone repeats after 256 bytes, so swapped or repeated pieces would look the
  // same. The slow second term shifts the pattern and makes them differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  Serve serve(GetParam());
  Recorder whole = serve(big, "GET", {}, {}, "big.bin");
  EXPECT_EQ(whole.code(), 200);
  EXPECT_EQ(whole.headers().get("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes.
  EXPECT_TRUE(whole.body() == big);
  // Starts on the last byte of the content's first 64 KiB and covers 134466 bytes. Pieces are
  // counted from the start of the range, so this one takes two full pieces and 3394 bytes more.
  Recorder part = serve(big, "GET", {{"Range", "bytes=65535-200000"}}, {}, "big.bin");
  EXPECT_EQ(part.code(), 206);
  EXPECT_TRUE(part.body() == big.substr(65535, 200000 - 65535 + 1));
}

// Runs each TEST_P above once for either source, under names such as
// "Sources/ServeContentTest.Table/file".
INSTANTIATE_TEST_SUITE_P(Sources, ServeContentTest, ::testing::Values(Kind::Bytes, Kind::File),
                         kindName);

// A directory can be opened and fstat succeeds on it, but it is not a regular file. Finding the
// size therefore fails before a status has been sent, which is what still leaves room for a 500.
TEST(ServeContent, UnreadableFileIsAServerError) {
  wendrel::testing::TempDir dir("serve-content");
  ASSERT_FALSE(dir.path().empty());
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = httptest::NewRequest("GET", "/x");
  ASSERT_TRUE(r.has_value());
  Recorder w(*r);
  ServeContent(*r, w, "x.txt", kMod, ContentSource::File(fd));
  ::close(fd);
  EXPECT_EQ(w.code(), 500);
}

// A file far larger than memory allows, served in a range near its end:
// only that range is read, and the numbers past 32 bits come out right.
TEST(ServeContent, RangeNearTheEndOfAHugeSparseFile) {
  wendrel::testing::TempDir dir("serve-content-huge");
  ASSERT_FALSE(dir.path().empty());
  // The shift is done in 64 bits, since 6 << 30 does not fit an int. The odd remainder keeps the
  // size from being a multiple of the piece size.
  const uint64_t size = (uint64_t{6} << 30) + 12345;  // 6 GiB and a bit
  const std::string marker = "the end of a very sparse file";
  std::string path = (dir.path() / "huge.iso").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extending the file this way stores no data; the gap takes up little disk space and reads back
  // as zeros.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // Placed so that the last byte of the marker is the last byte of the file.
  ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(size - marker.size())),
            static_cast<ssize_t>(marker.size()));

  // Resident memory in bytes. The second number in /proc/self/statm counts resident pages, hence
  // the multiplication by the page size; this works on Linux only.
  auto rss = [] {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  };
  // The limit at the end applies to growth from this point, so memory already in use before the
  // request does not count.
  const uint64_t before = rss();
  const uint64_t tail = 1 << 20;
  // 6442463289 - 1048576 = 6441414713, well beyond what 32 bits can hold.
  const uint64_t first = size - tail;

  auto r = httptest::NewRequest("GET", "/huge.iso", {},
                                {{"Range", "bytes=" + std::to_string(first) + "-"}});
  ASSERT_TRUE(r.has_value());
  Recorder w(*r);
  // The type comes from the ".iso" extension, so the start of the file is not read for sniffing
  // either.
  ServeContent(*r, w, "huge.iso", kMod, ContentSource::File(fd));
  EXPECT_EQ(w.code(), 206);
  EXPECT_EQ(w.headers().get("Content-Range"), "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(size - 1) + "/" +
                                                  std::to_string(size));
  EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(tail));
  EXPECT_EQ(w.headers().get("Content-Type"), "application/x-iso9660-image");
  ASSERT_EQ(w.body().size(), tail);
  EXPECT_TRUE(w.body().ends_with(marker));
  // Everything before the marker comes from the gap and must be zero. A read at a wrong offset
  // would move the marker or lose it.
  EXPECT_EQ(w.body().find_first_not_of('\0'), tail - marker.size());

  // Without a range the whole size is declared, and HEAD returns before any of the body is read.
  // The same descriptor can be used again because pread leaves its offset alone.
  auto head = httptest::NewRequest("HEAD", "/huge.iso");
  ASSERT_TRUE(head.has_value());
  Recorder hw(*head);
  ServeContent(*head, hw, "huge.iso", kMod, ContentSource::File(fd));
  EXPECT_EQ(hw.code(), 200);
  EXPECT_EQ(hw.headers().get("Content-Length"), std::to_string(size));
  ::close(fd);

  // The reply holds 1 MiB; reading the file whole would take gigabytes.
  EXPECT_LT(rss() - std::min(rss(), before), uint64_t{64} << 20);
}

}  // namespace
}  // namespace wendrel::http
