// The text functions of the runner: CLIXML decoding, the first meaningful
// line, line cutting and PowerShell quoting.
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/unicode.h"
#include "centre/remote/runner.h"

namespace wendrel::remote {
namespace {

// Compiled once; RE2 objects are safe to share between threads.
const RE2& stringElement() {
  // The lazy group stops at the nearest closing tag, so neighbouring elements stay apart. By RE2's
  // default the dot does not match a raw newline; line breaks inside an element are expected as
  // _x000A_.
  static const RE2 re(R"(<S(?:\s+S="[^"]*")?>(.*?)</S>)");
  return re;
}
const RE2& charEscape() {
  static const RE2 re(R"(_x[0-9A-Fa-f]{4}_)");
  return re;
}

// The views point into text, which must outlive them. A final newline yields one more empty line,
// and empty text yields a single empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// Works in two passes, the _xHHHH_ escapes first and the XML entities second.
std::string unescapeCLIXML(std::string_view text) {
  std::string step;
  step.reserve(text.size());
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (charEscape().Match(in, pos, in.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = size_t(m.data() - in.data());
    step.append(text.substr(pos, at - pos));
    std::string upper = ToUpper(std::string_view(m.data(), m.size()));
    // A line feed becomes a newline and a carriage return is dropped, so "_x000D__x000A_" gives
    // one newline. Any other escape is kept as written.
    if (upper == "_X000A_") {
      step.push_back('\n');
    } else if (upper != "_X000D_") {
      step.append(m.data(), m.size());
    }
    pos = at + m.size();
  }
  step.append(text.substr(pos));

  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''},
  };
  std::string out;
  out.reserve(step.size());
  // Output is never scanned again, so "&amp;lt;" gives "&lt;" and not "<". An entity outside the
  // table passes through unchanged.
  for (size_t i = 0; i < step.size();) {
    bool replaced = false;
    if (step[i] == '&') {
      for (const auto& [name, ch] : entities) {
        if (std::string_view(step).substr(i).starts_with(name)) {
          out.push_back(ch);
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(step[i++]);
  }
  return out;
}

std::string DecodeCLIXML(std::string_view text) {
  if (text.find("#< CLIXML") == std::string_view::npos) return std::string(text);
  std::string joined;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= in.size() && stringElement().Match(in, pos, in.size(), RE2::UNANCHORED, groups, 2)) {
    joined += unescapeCLIXML(std::string_view(groups[1].data(), groups[1].size()));
    size_t end = size_t(groups[0].data() - in.data()) + groups[0].size();
    // Always moves forward, so the loop ends.
    pos = end > pos ? end : pos + 1;
  }
  std::string_view trimmed = TrimSpace(joined);
  // If the string elements hold nothing, the raw text is returned so the caller still has
  // something to show.
  if (trimmed.empty()) return std::string(text);
  return std::string(trimmed);
}

std::string FirstMeaningfulLine(std::string_view text) {
  for (std::string_view raw : splitLines(text)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("+") || line.starts_with("At line:")) continue;
    auto sep = line.find(" : ");
    // Drops a short command prefix: in "Get-Big : it went wrong" the separator is at 7, leaving
    // "it went wrong". A separator beyond 39 is taken as part of the sentence.
    if (sep != std::string_view::npos && sep >= 1 && sep <= 39) {
      return std::string(TrimSpace(line.substr(sep + 3)));
    }
    return std::string(line);
  }
  // Reached when every line was skipped.
  return std::string(TrimSpace(text));
}

std::string firstLines(std::string_view text, int n) {
  auto lines = splitLines(text);
  if (lines.size() <= size_t(n)) return std::string(text);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out.push_back('\n');
    out.append(lines[size_t(i)]);
  }
  // With n = 2, "a\nb\nc" ends in "... (1 more lines)".
  out += fmt::format("\n... ({} more lines)", lines.size() - size_t(n));
  return out;
}

std::string PSQuote(std::string_view text) {
  std::string out = "'";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    auto [r, n] = DecodeRune(text);
    std::string_view one = text.substr(0, size_t(n));
    out.append(one);
    // PowerShell also accepts the curly quotes U+2018 to U+201B as single quotes, so these are
    // doubled too; otherwise one would end the string.
    if (r == U'\'' || (r >= 0x2018 && r <= 0x201B)) out.append(one);
    text.remove_prefix(size_t(n));
  }
  out.push_back('\'');
  return out;
}

}  // namespace wendrel::remote
