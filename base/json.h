// The JSON codec every record goes through.
//
// A record is a plain struct declared once with its members, in order, and a
// per-member option:
//
//   struct Site { std::string name, location, description; };
//   WENDREL_JSON(Site,
//     F("name", &R::name),
//     F("location", &R::location, OmitEmpty),
//     F("description", &R::description, OmitEmpty))
//
// The declaration must sit in the record's namespace (it is found by
// argument-dependent lookup). From it come Encode, lenient and strict Decode,
// and Equal. The rules:
//  - members are written in declaration order, map keys in ascending byte
//    order, compactly; EncodeLine adds one trailing newline;
//  - "<", ">", "&", U+2028 and U+2029 are written as \u escapes; invalid
//    UTF-8 becomes U+FFFD; encoding never fails;
//  - a plain list or map that is empty writes null; std::optional of a list
//    or map keeps never-set (null) apart from set-empty ([] / {});
//  - OmitEmpty leaves out false, 0, "", empty lists and maps and absent
//    optionals; records and times are always written;
//  - Times are RFC 3339 (Time::Format); Bytes are standard base64;
//  - decoding matches a member name exactly, else ignoring case; a later
//    duplicate wins; unknown members are ignored, or refused in strict mode
//    naming the member; integers refuse fractions, exponents and values out
//    of range;
//  - Raw keeps the member's bytes exactly as received.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace wendrel {

// Binary data, written as standard base64 with padding. The bytes are
// immutable and shared: a copy of a Bytes shares one buffer with the
// original, so records that carry a picture (a VM's screen) are copied
// without copying the picture, while no holder can change what another sees.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data)
      : data_(data.empty() ? nullptr : std::make_shared<const std::string>(std::move(data))) {}

  const std::string& str() const { return data_ ? *data_ : empty_; }
  size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.data_ == b.data_ || a.str() == b.str();
  }

 private:
  static inline const std::string empty_;
  std::shared_ptr<const std::string> data_;
};

namespace json {

// A member kept as the exact JSON text received. Empty means unset and is
// written as null.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

enum Option : unsigned {
  Default = 0,
  OmitEmpty = 1u << 0,  // left out when the zero value of its kind
  Never = 1u << 1,      // neither written nor read (kept in code only)
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  unsigned options;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view name, M R::*member, unsigned options = Default) {
  return {name, member, options};
}

// ---------------------------------------------------------------------------
// Writer: appends compact JSON to one buffer.

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Values; each writes the comma that separates it from the one before.
  void Null() { Comma(); out_ += "null"; }
  void Bool(bool v) { Comma(); out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);   // NaN and infinities, which JSON lacks, write null
  void String(std::string_view s);  // escaped and quoted
  void RawText(std::string_view text) { Comma(); out_ += text; }  // JSON text as it is

  void Key(std::string_view k);
  void BeginObject() { Comma(); out_ += '{'; first_ = true; }
  void EndObject() { out_ += '}'; first_ = false; }
  void BeginArray() { Comma(); out_ += '['; first_ = true; }
  void EndArray() { out_ += ']'; first_ = false; }

  std::string& out() { return out_; }

 private:
  void Comma() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;     // the next value is the first in its container
  bool afterKey_ = false; // a key was just written: its value needs no comma
};

// ---------------------------------------------------------------------------
// Reader: a pull parser over the input text. It builds no tree.

struct DecodeOptions {
  bool strict = false;         // refuse members a record does not define
  bool allowTrailing = true;   // text after the first value is ignored (else refused)
};

class Reader {
 public:
  Reader(std::string_view in, DecodeOptions opts) : in_(in), opts_(opts) {}

  enum class Token { Object, Array, String, Number, True, False, Null, End, Invalid };

  // The kind of the next value, after white space; does not consume it.
  Token Peek();
  // Consumers: each returns false and records an error when the input is
  // not what is asked for.
  bool ReadNull();
  bool ReadBool(bool& v);
  bool ReadString(std::string& v);
  bool ReadNumberText(std::string_view& text);  // the number's literal text
  // Objects: BeginObject, then NextKey until it returns false (end or
  // error: check ok()), each followed by exactly one value read or Skip.
  bool BeginObject();
  bool NextKey(std::string& key);
  bool BeginArray();
  bool NextElement();  // true while another element follows
  // Skips one value; returns its exact text through raw when given. Values
  // nested deeper than kMaxDepth are refused, so no input can make the
  // decoder's work or memory grow without bound per byte.
  static constexpr size_t kMaxDepth = 512;
  bool Skip(std::string_view* raw = nullptr);
  // After the top value: checks the trailing text per the options.
  bool Finish();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const DecodeOptions& options() const { return opts_; }

  // Records the first error only.
  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  // A type mismatch: "json: cannot unmarshal <what> into field <path> of type <type>".
  void TypeError(std::string_view what, std::string_view type);
  // The path of record fields being decoded, for messages.
  void PushField(std::string_view record, std::string_view field);
  void PopField();
  // The name of the current value's kind for messages ("number 1.5", "string").
  std::string DescribeNext();

 private:
  void SkipSpace();
  bool Expect(char c);
  bool SyntaxError(std::string_view context);
  bool DepthError();

  std::string_view in_;
  size_t pos_ = 0;
  DecodeOptions opts_;
  std::string error_;
  std::vector<std::string> path_;
  // Object/array state: whether the next key/element is the first.
  std::vector<bool> first_;
};

// ---------------------------------------------------------------------------
// Codec<T>: how one kind of value is written and read. Specialise it for a
// new kind of member.

template <class T, class = void>
struct Codec;

template <class T>
concept JsonRecord = requires(const T* p) { jsonFields(p); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsContainer : std::false_type {};
template <class T, class A>
struct IsContainer<std::vector<T, A>> : std::true_type {};
template <class V, class C, class A>
struct IsContainer<std::map<std::string, V, C, A>> : std::true_type {};

// Empty as OmitEmpty understands it.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsContainer<T>::value ||
                       std::is_same_v<T, Bytes> || std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) return true;
    if constexpr (IsContainer<typename T::value_type>::value) return v->empty();
    return false;
  } else {
    return false;  // records and times are always written
  }
}

// Before reading a container: true when the next value is of the wanted
// kind. A null is consumed (leaving the value as it is) and anything else is
// a type or syntax error; both return false, and r.ok() tells them apart.
bool ExpectKind(Reader& r, Reader::Token want, std::string_view type);

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool Read(Reader& r, std::string& v);
  static constexpr std::string_view kType = "string";
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool Read(Reader& r, bool& v);
};

bool ReadSigned(Reader& r, int64_t& v, int64_t min, int64_t max, std::string_view type);
bool ReadUnsigned(Reader& r, uint64_t& v, uint64_t max, std::string_view type);
bool ReadDouble(Reader& r, double& v);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.Int(v); else w.Uint(v);
  }
  static bool Read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      if (!ReadSigned(r, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), TypeName()))
        return false;
      v = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      if (!ReadUnsigned(r, x, std::numeric_limits<T>::max(), TypeName())) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
  static constexpr std::string_view TypeName() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 8) return "int64";
      else if constexpr (sizeof(T) == 4) return "int32";
      else if constexpr (sizeof(T) == 2) return "int16";
      else return "int8";
    } else {
      if constexpr (sizeof(T) == 8) return "uint64";
      else if constexpr (sizeof(T) == 4) return "uint32";
      else if constexpr (sizeof(T) == 2) return "uint16";
      else return "uint8";
    }
  }
};

template <>
struct Codec<double> {
  static void Write(Writer& w, double v) { w.Double(v); }
  static bool Read(Reader& r, double& v) { return ReadDouble(r, v); }
};

template <>
struct Codec<Time> {
  static void Write(Writer& w, const Time& v);
  static bool Read(Reader& r, Time& v);
};

template <>
struct Codec<Bytes> {
  static void Write(Writer& w, const Bytes& v);
  static bool Read(Reader& r, Bytes& v);
};

template <>
struct Codec<Raw> {
  static void Write(Writer& w, const Raw& v) {
    if (v.text.empty()) w.Null(); else w.RawText(v.text);
  }
  static bool Read(Reader& r, Raw& v) {
    std::string_view raw;
    if (!r.Skip(&raw)) return false;
    v.text.assign(raw);
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (!v) { w.Null(); return; }
    Codec<T>::Write(w, *v);
  }
  static bool Read(Reader& r, std::optional<T>& v) {
    if (r.Peek() == Reader::Token::Null) { r.ReadNull(); v.reset(); return true; }
    if (!v) v.emplace();
    return Codec<T>::Read(r, *v);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void Write(Writer& w, const std::vector<T, A>& v) {
    if (v.empty()) { w.Null(); return; }
    WriteElements(w, v);
  }
  static void WriteElements(Writer& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static bool Read(Reader& r, std::vector<T, A>& v) {
    v.clear();
    if (!ExpectKind(r, Reader::Token::Array, "array")) return r.ok();
    if (!r.BeginArray()) return false;
    while (r.NextElement()) {
      v.emplace_back();
      if (!Codec<T>::Read(r, v.back())) return false;
    }
    return r.ok();
  }
};

template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> {
  using M = std::map<std::string, V, C, A>;
  static void Write(Writer& w, const M& m) {
    if (m.empty()) { w.Null(); return; }
    WriteElements(w, m);
  }
  static void WriteElements(Writer& w, const M& m) {
    w.BeginObject();
    for (const auto& [k, e] : m) {
      w.Key(k);
      Codec<V>::Write(w, e);
    }
    w.EndObject();
  }
  static bool Read(Reader& r, M& m) {
    m.clear();
    if (!ExpectKind(r, Reader::Token::Object, "map")) return r.ok();
    if (!r.BeginObject()) return false;
    std::string key;
    while (r.NextKey(key)) {
      V e{};
      if (!Codec<V>::Read(r, e)) return false;
      m.insert_or_assign(std::move(key), std::move(e));
    }
    return r.ok();
  }
};

// An optional list or map writes [] / {} when set empty.
template <class T, class A>
struct Codec<std::optional<std::vector<T, A>>> {
  static void Write(Writer& w, const std::optional<std::vector<T, A>>& v) {
    if (!v) { w.Null(); return; }
    Codec<std::vector<T, A>>::WriteElements(w, *v);
  }
  static bool Read(Reader& r, std::optional<std::vector<T, A>>& v) {
    if (r.Peek() == Reader::Token::Null) { r.ReadNull(); v.reset(); return true; }
    v.emplace();
    return Codec<std::vector<T, A>>::Read(r, *v);
  }
};
template <class V, class C, class A>
struct Codec<std::optional<std::map<std::string, V, C, A>>> {
  using M = std::map<std::string, V, C, A>;
  static void Write(Writer& w, const std::optional<M>& v) {
    if (!v) { w.Null(); return; }
    Codec<M>::WriteElements(w, *v);
  }
  static bool Read(Reader& r, std::optional<M>& v) {
    if (r.Peek() == Reader::Token::Null) { r.ReadNull(); v.reset(); return true; }
    v.emplace();
    return Codec<M>::Read(r, *v);
  }
};

// Whether a member name matches a key: exactly, else ignoring (ASCII and
// Unicode) letter case.
bool KeyMatches(std::string_view name, std::string_view key);

template <JsonRecord T>
struct Codec<T> {
  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, v, f), ...); }, jsonFields(&v));
    w.EndObject();
  }

  static bool Read(Reader& r, T& v) {
    if (!ExpectKind(r, Reader::Token::Object, RecordName())) return r.ok();
    if (!r.BeginObject()) return false;
    const auto& fields = jsonFields(&v);
    std::string key;
    while (r.NextKey(key)) {
      bool handled = false;
      // Exact match first, so that "a" and "A" members of one record stay apart.
      std::apply([&](const auto&... f) { ((handled = handled || ReadFieldIf(r, v, f, key, true)), ...); },
                 fields);
      if (!handled)
        std::apply([&](const auto&... f) { ((handled = handled || ReadFieldIf(r, v, f, key, false)), ...); },
                   fields);
      if (!r.ok()) return false;
      if (!handled) {
        if (r.options().strict) {
          r.Fail("json: unknown field \"" + key + "\"");
          return false;
        }
        if (!r.Skip()) return false;
      }
    }
    return r.ok();
  }

  static std::string_view RecordName() { return jsonRecordName(static_cast<const T*>(nullptr)); }

 private:
  template <class M>
  static void WriteField(Writer& w, const T& v, const Field<T, M>& f) {
    if (f.options & Never) return;
    const M& m = v.*(f.member);
    if ((f.options & OmitEmpty) && IsEmptyValue(m)) return;
    w.Key(f.name);
    Codec<M>::Write(w, m);
  }
  template <class M>
  static bool ReadFieldIf(Reader& r, T& v, const Field<T, M>& f, const std::string& key, bool exact) {
    if (f.options & Never) return false;
    if (exact ? f.name != key : !KeyMatches(f.name, key)) return false;
    r.PushField(RecordName(), f.name);
    Codec<M>::Read(r, v.*(f.member));
    r.PopField();
    return true;
  }
};

// ---------------------------------------------------------------------------
// Entry points.

template <class T>
void EncodeTo(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::Write(w, v);
}

template <class T>
std::string Encode(const T& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

// Encode plus one trailing newline, as replies and files are written.
template <class T>
std::string EncodeLine(const T& v) {
  std::string out = Encode(v);
  out += '\n';
  return out;
}

template <class T>
Status Decode(std::string_view in, T& v, DecodeOptions opts = {}) {
  Reader r(in, opts);
  if (r.Peek() == Reader::Token::End) return Fail("EOF", ErrorKind::Invalid);
  Codec<T>::Read(r, v);
  if (r.ok()) r.Finish();
  if (!r.ok()) return Fail(r.error(), ErrorKind::Invalid);
  return {};
}

// Decoding that refuses unknown members and any text after the value: a
// whole stored document or a desired-state body.
template <class T>
Status DecodeStrict(std::string_view in, T& v, bool allowTrailing = false) {
  return Decode(in, v, DecodeOptions{.strict = true, .allowTrailing = allowTrailing});
}

template <class T>
Result<T> Parse(std::string_view in, DecodeOptions opts = {}) {
  T v{};
  WTRY(Decode(in, v, opts));
  return v;
}

// Equality by canonical encoding.
template <class T>
bool Equal(const T& a, const T& b) {
  return Encode(a) == Encode(b);
}

// Appends s as a quoted JSON string with the codec's escaping.
void AppendQuoted(std::string& out, std::string_view s);
// Whether text is one well-formed JSON value (white space around allowed).
bool Valid(std::string_view text);

}  // namespace json
}  // namespace wendrel

// Declares the members of a record; see the top of this file. Inside the
// list, R names the record and F/OmitEmpty/Never are in scope.
#define WENDREL_JSON(Type, ...)                                              \
  [[maybe_unused]] inline std::string_view jsonRecordName(const Type*) { return #Type; } \
  [[maybe_unused]] inline const auto& jsonFields(const Type*) {              \
    using R = Type;                                                          \
    using ::wendrel::json::F;                                                \
    using ::wendrel::json::OmitEmpty;                                        \
    using ::wendrel::json::Never;                                            \
    static const auto fields = std::make_tuple(__VA_ARGS__);                 \
    return fields;                                                           \
  }
