// The structured text logger: one line per record,
//   time=2026-12-17T18:38:16.123+01:00 level=INFO msg="centre listening" addr=127.0.0.1:9443
// Values (and the message) are Go-quoted only when they are empty or hold a
// blank, "=", a quote, a control or another unprintable character.
#pragma once

#include <concepts>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace wendrel {

enum class LogLevel { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LogLevelText(LogLevel level);

// Integers logged in decimal; char is left out so that a character is not
// taken for a number by mistake.
template <class T>
concept LogInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// One key=value pair of a record. The value is rendered to text when the
// Attr is built: integers in decimal, bools as true/false, doubles in Go's
// shortest form, times as the log's time form, durations as "1.5s", errors
// as their message. The key must outlive the call that logs it (a literal).
struct Attr {
  std::string_view key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <LogInteger T>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const Time& v) : key(k), value(v.FormatLog()) {}
  Attr(std::string_view k, Duration v) : key(k), value(FormatDuration(v)) {}
  Attr(std::string_view k, const Error& v) : key(k), value(v.message()) {}
};

// Writes records at or above its level to a sink. Safe for concurrent use
// from any number of threads: each line is built first and then handed to
// the sink whole under one lock, so lines never interleave. Copies are cheap
// and share the sink.
class Logger {
 public:
  // Receives one complete line, ending in "\n".
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<Time()>;

  // Standard output at INFO and above.
  Logger();
  // A FILE* (not owned), flushed after every line so that nothing waits in
  // a buffer when the process is killed.
  explicit Logger(std::FILE* out, LogLevel min = LogLevel::Info);
  // Any sink, for tests and for routing other libraries' logs; clock defaults
  // to Time::Now.
  explicit Logger(Sink sink, LogLevel min = LogLevel::Info, Clock clock = nullptr);

  // A logger that writes nothing.
  static Logger Discard();

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Debug, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Info, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Warn, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Error, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // One record; attrs follow the logger's own (With) attributes, in order.
  void Log(LogLevel level, std::string_view msg, std::span<const Attr> attrs) const;

  // True when a record at this level would be written.
  bool Enabled(LogLevel level) const;

  // A logger that writes attrs after the message of every record, before
  // the record's own attributes.
  Logger With(std::initializer_list<Attr> attrs) const;

  // Flushes a FILE* sink; other sinks are not buffered here.
  void Flush() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;  // null: discard
  std::string prefix_;          // " key=value" pairs rendered by With
};

// Appends " key=value" to line, quoting key and value as the log line does.
void AppendLogAttr(std::string& line, std::string_view key, std::string_view value);

// True when a log value must be quoted: it is empty or holds a blank, "=",
// a quote, a control byte, invalid UTF-8 or an unprintable rune.
bool LogValueNeedsQuoting(std::string_view value);

}  // namespace wendrel
