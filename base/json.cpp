/*
 * Writes C++ values as JSON text and reads them back. The Writer appends to one string; the Reader
 * moves one position, pos_, through the input. Peek classifies the next value by its first
 * character, and the codecs use that to accept it, treat it as null or report a type mismatch.
 * Containers are walked with a Begin call followed by repeated Next calls, which share the stack
 * first_. Skip passes over a whole value without storing it, and Valid builds on it. Indent stands
 * apart and works on the text alone.
 */
#include "base/json.h"
#include "base/json_indent.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "base/unicode.h"

namespace wendrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Bytes that are written as they are: printable ASCII but for the quote, the
// backslash and the three HTML characters.
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    // Bytes from 0x80 up stay false, so that AppendQuoted stops at them and decodes them as UTF-8.
    // 0x7f is in the range and is written as it is.
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[int('"')] = safe[int('\\')] = safe[int('<')] = safe[int('>')] = safe[int('&')] = false;
  }
};
constexpr SafeTable kSafe;

constexpr bool SafeASCII(unsigned char c) { return kSafe.safe[c]; }

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Shows one byte, not one character, in an error message: a non-ASCII letter starting with the
// byte 0xC3 appears as '\xc3'.
std::string QuoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u == '"') return "'\"'";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  std::string s = "'\\x";
  s += kHex[u >> 4];
  s += kHex[u & 0xF];
  s += "'";
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && SafeASCII(static_cast<unsigned char>(*p))) ++p;
    if (p != run) out.append(run, p - run);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: AppendU(out, c); break;  // other controls and < > &
      }
      ++p;
      continue;
    }
    auto [r, width] = DecodeRune(std::string_view(p, end - p));
    // Width 1 marks a byte that is not valid UTF-8. A U+FFFD really present in the text takes
    // three bytes and is copied like other characters.
    if (r == 0xFFFD && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid in JSON strings, but line terminators in older JavaScript string literals.
      AppendU(out, r);
    } else {
      out.append(p, width);
    }
    p += width;
  }
  out += '"';
}

void Writer::String(std::string_view s) {
  Comma();
  AppendQuoted(out_, s);
}

void Writer::Key(std::string_view k) {
  Comma();
  AppendQuoted(out_, k);
  out_ += ':';
  // Set after Comma() has run for the key itself, so that it applies to the value that follows.
  afterKey_ = true;
}

void Writer::Int(int64_t v) {
  Comma();
  // The longest text, -9223372036854775808, has 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Comma();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Comma();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // Plain notation for ordinary magnitudes, exponent notation for very small
  // or very large ones, shortest text that reads back the same.
  double a = std::fabs(v);
  // Zero is kept out of exponent notation. 1e-6 itself is still written plainly, 1e21 itself is
  // not.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  if (sci) {
    // "1e-07" -> "1e-7"
    auto e = text.find('e');
    // Four characters from the "e" on mean a sign and two digits. For "1e-07" the first append
    // copies "1e-" and the second "7". "1e+21" has no zero there and stays.
    if (e != std::string_view::npos && e + 3 < text.size() + 1 && text.size() - e == 4 &&
        text[e + 2] == '0') {
      out_.append(text.substr(0, e + 2));
      out_.append(text.substr(e + 3));
      return;
    }
  }
  out_.append(text);
}

// ---------------------------------------------------------------------------
// Reader

void Reader::SkipSpace() {
  while (pos_ < in_.size() && JsonSpace(in_[pos_])) ++pos_;
}

// Uses context only when there is a character to blame; at the end of the input the message is
// fixed. The false result lets a caller fail with a single return.
bool Reader::SyntaxError(std::string_view context) {
  if (pos_ >= in_.size()) {
    Fail("unexpected end of JSON input");
  } else {
    Fail("invalid character " + QuoteChar(in_[pos_]) + " " + std::string(context));
  }
  return false;
}

bool Reader::Expect(char c) {
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == c) {
    ++pos_;
    return true;
  }
  std::string ctx = c == ':' ? "after object key" : "looking for beginning of value";
  return SyntaxError(ctx);
}

// Skips white space but leaves the value itself in place. Judges by the first character, so "txt"
// counts as True here and is refused later by ReadBool. Invalid stands both for a bad character
// and for a reader that has already failed.
Reader::Token Reader::Peek() {
  if (!ok()) return Token::Invalid;
  SkipSpace();
  if (pos_ >= in_.size()) return Token::End;
  switch (in_[pos_]) {
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '"': return Token::String;
    case 't': return Token::True;
    case 'f': return Token::False;
    case 'n': return Token::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Token::Number;
    default: return Token::Invalid;
  }
}

std::string Reader::DescribeNext() {
  switch (Peek()) {
    case Token::Object: return "object";
    case Token::Array: return "array";
    case Token::String: return "string";
    case Token::True:
    case Token::False: return "bool";
    case Token::Null: return "null";
    case Token::Number: {
      // ReadNumberText moves the position and may record an error, so both are put back:
      // describing a value must not change the reader.
      size_t save = pos_;
      std::string_view text;
      std::string err = error_;
      ReadNumberText(text);
      pos_ = save;
      error_ = err;
      return "number " + std::string(text);
    }
    default: return "value";
  }
}

// The record's name is stored for the outermost field alone; deeper calls add just their field,
// which gives a path such as Host.Disk.Size.
void Reader::PushField(std::string_view record, std::string_view field) {
  if (path_.empty()) path_.emplace_back(record);
  path_.emplace_back(field);
}

void Reader::PopField() {
  if (!path_.empty()) path_.pop_back();
  // A path of one holds just the outermost record's name. Clearing it lets the next PushField
  // start with its own record.
  if (path_.size() == 1) path_.clear();
}

void Reader::TypeError(std::string_view what, std::string_view type) {
  std::string msg = "json: cannot unmarshal " + std::string(what);
  if (path_.empty()) {
    msg += " into value of type " + std::string(type);
  } else {
    msg += " into field ";
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) msg += '.';
      msg += path_[i];
    }
    msg += " of type " + std::string(type);
  }
  Fail(std::move(msg));
}

bool Reader::ReadNull() {
  SkipSpace();
  if (in_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return SyntaxError("looking for beginning of value");
}

bool Reader::ReadBool(bool& v) {
  SkipSpace();
  if (in_.substr(pos_, 4) == "true") {
    pos_ += 4;
    v = true;
    return true;
  }
  if (in_.substr(pos_, 5) == "false") {
    pos_ += 5;
    v = false;
    return true;
  }
  return SyntaxError("looking for beginning of value");
}

bool Reader::ReadString(std::string& v) {
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return SyntaxError("looking for beginning of value");
  ++pos_;
  // From here on a failure leaves v with the part read so far.
  v.clear();
  while (true) {
    size_t start = pos_;
    // Collects plain ASCII in one go and stops at a byte that needs attention: the closing quote,
    // an escape, a control character or non-ASCII.
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    v.append(in_.data() + start, pos_ - start);
    if (pos_ >= in_.size()) return SyntaxError("in string literal");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return SyntaxError("in string literal");
    if (c >= 0x80) {
      auto [r, width] = DecodeRune(in_.substr(pos_));
      // An invalid byte becomes U+FFFD instead of an error, and reading resumes at the next byte.
      if (r == 0xFFFD && width == 1) {
        v += "\xEF\xBF\xBD";
      } else {
        v.append(in_.data() + pos_, width);
      }
      pos_ += width;
      continue;
    }
    // Escape.
    ++pos_;
    if (pos_ >= in_.size()) return SyntaxError("in string literal");
    char e = in_[pos_++];
    switch (e) {
      case '"': v += '"'; break;
      case '\\': v += '\\'; break;
      case '/': v += '/'; break;
      case 'b': v += '\b'; break;
      case 'f': v += '\f'; break;
      case 'n': v += '\n'; break;
      case 'r': v += '\r'; break;
      case 't': v += '\t'; break;
      case 'u': {
        // Moves pos_ only after four valid digits, so a failure leaves it where the digits should
        // start.
        auto hex4 = [&](char32_t& out) {
          if (pos_ + 4 > in_.size()) return false;
          out = 0;
          for (int i = 0; i < 4; ++i) {
            int h = HexVal(in_[pos_ + i]);
            if (h < 0) return false;
            out = out * 16 + h;
          }
          pos_ += 4;
          return true;
        };
        char32_t r;
        if (!hex4(r)) return SyntaxError("in \\u hexadecimal character escape");
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate: a low one must follow, else U+FFFD.
          size_t save = pos_;
          char32_t lo;
          if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
            pos_ += 2;
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              // D83D followed by DE00: 0x3D << 10 is 0xF400 and DE00 - DC00 is 0x200, so r =
              // 0x10000 + 0xF400 + 0x200 = 0x1F600.
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // Goes back to the second escape, which the main loop reads on its own: D83D
              // followed by 0041 gives U+FFFD and then "A".
              pos_ = save;
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        AppendRune(v, r);
        break;
      }
      default:
        // Back to the letter after the backslash, so that the message names it.
        --pos_;
        return SyntaxError("in string escape code");
    }
  }
}

bool Reader::ReadNumberText(std::string_view& text) {
  SkipSpace();
  size_t start = pos_;
  auto digit = [&](size_t p) { return p < in_.size() && in_[p] >= '0' && in_[p] <= '9'; };
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  if (!digit(pos_)) return SyntaxError("in numeric literal");
  // Nothing may follow a leading zero but a fraction or an exponent. For "012" the text is "0",
  // and the caller meets the "1" where it expects a separator or the end.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) return SyntaxError("after decimal point in numeric literal");
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return SyntaxError("in exponent of numeric literal");
    while (digit(pos_)) ++pos_;
  }
  text = in_.substr(start, pos_ - start);
  return true;
}

bool Reader::BeginObject() {
  if (!Expect('{')) return false;
  // One entry per open container, true until its first member is seen. NextKey takes it off at the
  // closing brace, so a caller keeps calling NextKey until it returns false.
  first_.push_back(true);
  return true;
}

// False means either the end of the object or a failure; ok() tells them apart. On true the colon
// has been read and the value is next, which the caller must consume before the next call.
bool Reader::NextKey(std::string& key) {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ >= in_.size()) return SyntaxError("");
  if (first_.back()) {
    if (in_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    first_.back() = false;
  } else {
    if (in_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    if (in_[pos_] != ',') return SyntaxError("after object key:value pair");
    ++pos_;
    SkipSpace();
  }
  // Also refuses a comma before the closing brace, since "}" is not a quote.
  if (pos_ >= in_.size() || in_[pos_] != '"')
    return SyntaxError("looking for beginning of object key string");
  if (!ReadString(key)) return false;
  return Expect(':');
}

bool Reader::BeginArray() {
  if (!Expect('[')) return false;
  first_.push_back(true);
  return true;
}

bool Reader::NextElement() {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ >= in_.size()) return SyntaxError("");
  if (in_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (in_[pos_] != ',') return SyntaxError("after array element");
  // Does not look at what follows. In "[1,]" the caller then finds "]" where a value should start
  // and fails there.
  ++pos_;
  return true;
}

bool Reader::DepthError() {
  Fail("json: exceeded max depth of " + std::to_string(kMaxDepth));
  return false;
}

bool Reader::Skip(std::string_view* raw) {
  SkipSpace();
  size_t start = pos_;
  // Iterative, so that deep nesting cannot exhaust the stack.
  std::vector<char> stack;
  std::string scratch;
  // Tells two states apart: a value must start here, or one has just ended and a comma or closing
  // bracket is due. For {"a":[1]} the stack grows to } ] and the two closing brackets empty it
  // again.
  bool needValue = true;
  while (true) {
    if (needValue) {
      switch (Peek()) {
        case Token::Object:
          ++pos_;
          SkipSpace();
          if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            needValue = false;
            break;
          }
          if (pos_ >= in_.size() || in_[pos_] != '"')
            return SyntaxError("looking for beginning of object key string");
          if (!ReadString(scratch) || !Expect(':')) return false;
          // Checked before the push, so at most kMaxDepth containers are open. Empty ones were
          // dealt with above and do not count.
          if (stack.size() >= kMaxDepth) return DepthError();
          stack.push_back('}');
          continue;
        case Token::Array:
          ++pos_;
          SkipSpace();
          if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            needValue = false;
            break;
          }
          if (stack.size() >= kMaxDepth) return DepthError();
          stack.push_back(']');
          continue;
        case Token::String:
          if (!ReadString(scratch)) return false;
          break;
        case Token::Number: {
          std::string_view t;
          if (!ReadNumberText(t)) return false;
          break;
        }
        case Token::True:
        case Token::False: {
          bool b;
          if (!ReadBool(b)) return false;
          break;
        }
        case Token::Null:
          if (!ReadNull()) return false;
          break;
        default:
          return SyntaxError("looking for beginning of value");
      }
      needValue = false;
    }
    if (stack.empty()) break;
    SkipSpace();
    if (pos_ >= in_.size()) return SyntaxError("");
    char c = in_[pos_];
    // The container just closed is itself a finished value, so needValue stays false and the loop
    // looks at the next level out.
    if (c == stack.back()) {
      ++pos_;
      stack.pop_back();
      continue;
    }
    if (c != ',')
      return SyntaxError(stack.back() == '}' ? "after object key:value pair" : "after array element");
    ++pos_;
    // In an object, the next key and its colon are read here, so that the top of the loop deals
    // with values alone.
    if (stack.back() == '}') {
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '"')
        return SyntaxError("looking for beginning of object key string");
      if (!ReadString(scratch) || !Expect(':')) return false;
    }
    needValue = true;
  }
  if (raw) *raw = in_.substr(start, pos_ - start);
  return true;
}

bool Reader::Finish() {
  SkipSpace();
  if (pos_ < in_.size() && !opts_.allowTrailing) {
    Fail("invalid character " + QuoteChar(in_[pos_]) + " after top-level value");
    return false;
  }
  return ok();
}

// ---------------------------------------------------------------------------
// Codecs

bool Codec<std::string>::Read(Reader& r, std::string& v) {
  auto t = r.Peek();
  // A null is consumed and v keeps its old value.
  if (t == Reader::Token::Null) return r.ReadNull();
  if (t != Reader::Token::String) {
    // No value starts here. Skip stops at the same spot and so records the syntax error.
    if (t == Reader::Token::Invalid || t == Reader::Token::End) return r.Skip();
    r.TypeError(r.DescribeNext(), "string");
    return false;
  }
  return r.ReadString(v);
}

bool Codec<bool>::Read(Reader& r, bool& v) {
  auto t = r.Peek();
  if (t == Reader::Token::Null) return r.ReadNull();
  if (t != Reader::Token::True && t != Reader::Token::False) {
    if (t == Reader::Token::Invalid || t == Reader::Token::End) return r.Skip();
    r.TypeError(r.DescribeNext(), "bool");
    return false;
  }
  return r.ReadBool(v);
}

namespace {
// Reads a number's text, or leaves a null alone (null leaves a value as it
// was). Returns false when there is nothing more to do.
bool NumberOrNull(Reader& r, std::string_view& text, std::string_view type, bool& isNull) {
  auto t = r.Peek();
  isNull = false;
  if (t == Reader::Token::Null) {
    isNull = true;
    return r.ReadNull();
  }
  if (t != Reader::Token::Number) {
    if (t == Reader::Token::Invalid || t == Reader::Token::End) return r.Skip();
    r.TypeError(r.DescribeNext(), type);
    return false;
  }
  return r.ReadNumberText(text);
}
}  // namespace

bool ReadSigned(Reader& r, int64_t& v, int64_t min, int64_t max, std::string_view type) {
  std::string_view text;
  bool isNull;
  // After a null, ok() is true and v is left alone; after a failure it is false.
  if (!NumberOrNull(r, text, type, isNull) || isNull) return r.ok();
  int64_t x = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), x);
  // from_chars stops at a "." or "e", so "1.5" and "1e3" are refused for an integer because text
  // is left over. Range errors take the same path.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || x < min || x > max) {
    r.TypeError("number " + std::string(text), type);
    return false;
  }
  v = x;
  return true;
}

bool ReadUnsigned(Reader& r, uint64_t& v, uint64_t max, std::string_view type) {
  std::string_view text;
  bool isNull;
  if (!NumberOrNull(r, text, type, isNull) || isNull) return r.ok();
  uint64_t x = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), x);
  if (text.starts_with('-') || res.ec != std::errc() || res.ptr != text.data() + text.size() ||
      x > max) {
    r.TypeError("number " + std::string(text), type);
    return false;
  }
  v = x;
  return true;
}

bool ReadDouble(Reader& r, double& v) {
  std::string_view text;
  bool isNull;
  if (!NumberOrNull(r, text, "float64", isNull) || isNull) return r.ok();
  double x = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), x);
  // A number too large for a double, such as 1e400, is refused here.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    r.TypeError("number " + std::string(text), "float64");
    return false;
  }
  v = x;
  return true;
}

void Codec<Time>::Write(Writer& w, const Time& v) { w.String(v.Format()); }

bool Codec<Time>::Read(Reader& r, Time& v) {
  auto t = r.Peek();
  if (t == Reader::Token::Null) return r.ReadNull();
  if (t != Reader::Token::String) {
    if (t == Reader::Token::Invalid || t == Reader::Token::End) return r.Skip();
    r.TypeError(r.DescribeNext(), "time.Time");
    return false;
  }
  std::string text;
  if (!r.ReadString(text)) return false;
  auto parsed = Time::Parse(text);
  if (!parsed) {
    r.Fail(parsed.error().message());
    return false;
  }
  v = *parsed;
  return true;
}

void Codec<Bytes>::Write(Writer& w, const Bytes& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.String(EncodeStdBase64(v.str()));
}

bool Codec<Bytes>::Read(Reader& r, Bytes& v) {
  auto t = r.Peek();
  if (t == Reader::Token::Null) {
    // Unlike the codecs above, null here replaces the old value. It matches Write, which turns an
    // empty value into null.
    v = Bytes();
    return r.ReadNull();
  }
  if (t != Reader::Token::String) {
    if (t == Reader::Token::Invalid || t == Reader::Token::End) return r.Skip();
    r.TypeError(r.DescribeNext(), "[]uint8");
    return false;
  }
  std::string text;
  if (!r.ReadString(text)) return false;
  auto decoded = DecodeStdBase64(text);
  if (!decoded) {
    r.Fail("illegal base64 data in JSON string");
    return false;
  }
  v = Bytes(std::move(*decoded));
  return true;
}

// True only when the wanted token is next, still unread. A null is consumed and also gives false,
// so a caller needs ok() to tell it from a failure.
bool ExpectKind(Reader& r, Reader::Token want, std::string_view type) {
  auto t = r.Peek();
  if (t == want) return true;
  if (t == Reader::Token::Null) {
    r.ReadNull();
    return false;
  }
  if (t == Reader::Token::Invalid || t == Reader::Token::End) {
    r.Skip();
  } else {
    r.TypeError(r.DescribeNext(), type);
  }
  return false;
}

bool KeyMatches(std::string_view name, std::string_view key) {
  if (name.size() == key.size()) {
    bool ascii = true;
    for (size_t i = 0; i < name.size(); ++i) {
      unsigned char a = name[i], b = key[i];
      if ((a | b) >= 0x80) {
        ascii = false;
        break;
      }
      if (a != b && (a | 0x20) != (b | 0x20)) return false;
      // Setting bit 0x20 lowers letters, but it also makes "[" (0x5B) equal to "{" (0x7B), so a
      // difference is accepted only between letters.
      if (a != b && !((a | 0x20) >= 'a' && (a | 0x20) <= 'z')) return false;
    }
    if (ascii) return true;
  }
  // Unequal sizes get here too: case variants can differ in UTF-8 length, as the one-byte "k" and
  // the three-byte Kelvin sign U+212A do.
  return EqualFold(name, key);
}

bool Valid(std::string_view text) {
  Reader r(text, DecodeOptions{.strict = false, .allowTrailing = false});
  if (r.Peek() == Reader::Token::End) return false;
  return r.Skip() && r.Finish();
}

// Rearranges white space without checking the text, so the input should be valid JSON.
std::string Indent(std::string_view in, std::string_view indent) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    for (size_t i = 0; i < depth; ++i) out += indent;
  };
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString) {
      out += c;
      // Copies the escaped character along with its backslash, so that an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < in.size() && in[i + 1] == close) {
          out += c;
          out += close;
          ++i;
          break;
        }
        out += c;
        // Raised before newline() here and lowered before it at the closing bracket, so the
        // contents sit one level deeper than the brackets' own lines.
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // An unmatched closing bracket must not wrap the unsigned depth.
        if (depth > 0) --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace wendrel::json
