/*
 * Renders log records to single lines of text and hands them to a FILE* or a callback. Log filters
 * by level, builds the complete line without holding a lock, then takes the mutex in Core for the
 * output alone. Copies of a Logger share one Core, while attributes given to With are rendered
 * once into the copy's own prefix_. A Logger without a Core discards what it is given.
 */
#include "base/log.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "base/quote.h"
#include "base/unicode.h"

namespace wendrel {

// The constructors fill this in and nothing here changes it afterwards, so Enabled can read min
// without the lock; mu serialises output. An empty clock means Time::Now.
struct Logger::Core {
  std::mutex mu;
  Sink sink;                  // used when file is null
  std::FILE* file = nullptr;  // not owned
  LogLevel min = LogLevel::Info;
  Clock clock;
};

namespace {

// Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read
// back as v, in exponent form below 1e-4 and from 1e6 on ("1e+06").
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  const size_t e = text.find('e');
  // from_chars does not accept a leading "+", so it is skipped, while a "-" is kept. For 1e6 the
  // text is "1e+06" and exp becomes 6.
  const char* expBegin = text.data() + e + (text[e + 1] == '+' ? 2 : 1);
  std::from_chars(expBegin, text.data() + text.size(), exp);
  // text points into buf, so it must be copied out before the fixed form overwrites it. 100000 has
  // exp 5 and goes on to "100000".
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void appendMaybeQuoted(std::string& line, std::string_view text) {
  if (LogValueNeedsQuoting(text)) {
    AppendGoQuote(line, text);
  } else {
    line += text;
  }
}

}  // namespace

std::string_view LogLevelText(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

Attr::Attr(std::string_view k, double v) : key(k), value(formatFloat(v)) {}

bool LogValueNeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  while (!value.empty()) {
    const auto b = static_cast<unsigned char>(value[0]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      value.remove_prefix(1);
      continue;
    }
    auto [r, n] = DecodeRune(value);
    // A real U+FFFD in the text takes three bytes, so n == 1 is what marks an invalid byte.
    if ((r == kRuneError && n == 1) || IsSpace(r) || !IsPrint(r)) return true;
    value.remove_prefix(n);
  }
  return false;
}

void AppendLogAttr(std::string& line, std::string_view key, std::string_view value) {
  line.push_back(' ');
  appendMaybeQuoted(line, key);
  line.push_back('=');
  appendMaybeQuoted(line, value);
}

Logger::Logger() : Logger(stdout) {}

Logger::Logger(std::FILE* out, LogLevel min) : core_(std::make_shared<Core>()) {
  core_->file = out;
  core_->min = min;
}

Logger::Logger(Sink sink, LogLevel min, Clock clock) : core_(std::make_shared<Core>()) {
  core_->sink = std::move(sink);
  core_->min = min;
  core_->clock = std::move(clock);
}

Logger Logger::Discard() {
  Logger l;
  l.core_.reset();
  return l;
}

bool Logger::Enabled(LogLevel level) const { return core_ && level >= core_->min; }

void Logger::Log(LogLevel level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  // Read before the lock is taken: a custom clock may run on several threads at once, and lines
  // can reach the sink slightly out of time order.
  const Time now = core_->clock ? core_->clock() : Time::Now();
  std::string line;
  line.reserve(64 + msg.size() + prefix_.size() + attrs.size() * 24);
  line += "time=";
  line += now.FormatLog();
  line += " level=";
  line += LogLevelText(level);
  line += " msg=";
  appendMaybeQuoted(line, msg);
  line += prefix_;
  for (const Attr& a : attrs) AppendLogAttr(line, a.key, a.value);
  line.push_back('\n');

  std::lock_guard lock(core_->mu);
  if (core_->file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), core_->file);
    std::fflush(core_->file);
  } else if (core_->sink) {
    // Runs with mu held, so a sink must not log through this logger or a copy of it.
    core_->sink(line);
  }
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  // Appends to the copied prefix, so inherited attributes come first and the parent keeps its own.
  for (const Attr& a : attrs) AppendLogAttr(l.prefix_, a.key, a.value);
  return l;
}

void Logger::Flush() const {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  if (core_->file != nullptr) std::fflush(core_->file);
}

}  // namespace wendrel
