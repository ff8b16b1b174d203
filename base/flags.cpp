/*
 * Defines, parses and describes command-line flags. Each definition stores a Flag in the map and
 * hands out a reference to its value slot; Parse later writes into that same slot, so callers see
 * the new value through the reference they hold. Definitions must therefore come before Parse,
 * which knows a flag by finding its name in the map. ParseOrExit wraps Parse for a main function,
 * and Usage renders the same Flags as help text.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/quote.h"

namespace wendrel {

struct FlagSet::Flag {
  std::string name;
  std::string help;
  Kind kind;
  std::string defText;  // the default as the usage shows it
  bool set = false;     // given on the command line

  // One slot for each Kind; kind says which of the four is in use.
  std::string text;
  bool boolean = false;
  int64_t integer = 0;
  wendrel::Duration duration{0};
};

namespace {

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// A signed integer with an optional base prefix; the error text on failure.
std::string parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A leading 0 with more text after it selects the base: "0x1f" is read as 1f in base 16, 1 * 16
  // + 15 = 31, and "010" as 10 in base 8, which is 8. A lone "0" stays decimal.
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16;
    else if (p == 'o' || p == 'O')
      base = 8;
    else if (p == 'b' || p == 'B')
      base = 2;
    if (base != 10) {
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Reached for an empty text, for a sign alone and for a bare prefix such as "0x".
  if (s.empty()) return "parse error";
  // Negative numbers reach one further, to 2^63, so that INT64_MIN can be read.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return "parse error";
    if (d >= base) return "parse error";
    // Tests before multiplying, so v cannot wrap. The scan goes on after an overflow, so a bad
    // digit further on is still reported as a parse error, not as a range error.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return "value out of range";
  // out is written only on success. Negating in unsigned arithmetic keeps 2^63 well defined, which
  // a signed negation would not.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return "";
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defined here, where Flag is complete: unique_ptr needs the full type to delete it.
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(std::string name, std::string help, Kind kind) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  // Copied, since name is still needed as the map key below.
  flag->name = name;
  flag->help = std::move(help);
  flag->kind = kind;
  // The Flag lives on the heap, so this reference stays valid when the pointer moves into the map
  // and as more flags are added.
  Flag& ref = *flag;
  flags_.emplace(std::move(name), std::move(flag));
  return ref;
}

std::string& FlagSet::String(std::string name, std::string def, std::string help) {
  Flag& f = define(std::move(name), std::move(help), Kind::String);
  f.defText = def;
  f.text = std::move(def);
  return f.text;
}

bool& FlagSet::Bool(std::string name, bool def, std::string help) {
  Flag& f = define(std::move(name), std::move(help), Kind::Bool);
  f.defText = def ? "true" : "false";
  f.boolean = def;
  return f.boolean;
}

int64_t& FlagSet::Int(std::string name, int64_t def, std::string help) {
  Flag& f = define(std::move(name), std::move(help), Kind::Int);
  f.defText = std::to_string(def);
  f.integer = def;
  return f.integer;
}

wendrel::Duration& FlagSet::Duration(std::string name, wendrel::Duration def, std::string help) {
  Flag& f = define(std::move(name), std::move(help), Kind::Duration);
  f.defText = FormatDuration(def);
  f.duration = def;
  return f.duration;
}

FlagParseResult FlagSet::Parse(std::span<const std::string> args) {
  FlagParseResult result;
  const auto fail = [&](std::string message) {
    result.outcome = FlagParseOutcome::Error;
    result.error = std::move(message);
    return result;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag, "-" included
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    // From here i points past the flag, at its possible value.
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=", so "-listen=a=b" has the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Asked after the lookup, so that a set with its own "h" or "help" keeps it.
      if (name == "help" || name == "h") {
        result.outcome = FlagParseOutcome::Help;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& f = *it->second;
    if (f.kind == Kind::Bool) {
      // A boolean never takes the next argument as its value.
      if (hasValue && !parseBool(value, f.boolean)) {
        return fail("invalid boolean value " + GoQuote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      if (!hasValue) f.boolean = true;
      f.set = true;
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Taken as it is, even when it starts with "-".
      value = args[i++];
    }
    std::string why;
    switch (f.kind) {
      case Kind::String:
        f.text = std::string(value);
        break;
      case Kind::Int:
        why = parseInt(value, f.integer);
        break;
      case Kind::Duration:
        if (auto d = ParseDuration(value)) {
          f.duration = *d;
        } else {
          why = "parse error";
        }
        break;
      case Kind::Bool:
        break;
    }
    if (!why.empty()) {
      return fail("invalid value " + GoQuote(value) + " for flag -" + std::string(name) + ": " +
                  why);
    }
    // Not reached when the value is refused, so a failed attempt does not count for IsSet.
    f.set = true;
  }
  result.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagParseResult r = Parse(args);
  switch (r.outcome) {
    case FlagParseOutcome::Ok:
      // r.args is a member, so without the move it would be copied.
      return std::move(r.args);
    case FlagParseOutcome::Help:
      std::fputs(Usage().c_str(), stderr);
      std::exit(0);
    case FlagParseOutcome::Error:
      std::fprintf(stderr, "%s\n%s", r.error.c_str(), Usage().c_str());
      std::exit(2);
  }
  std::exit(2);
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    const Flag& f = *flag;
    // A `word` in the help text names the flag's value; the quotes go.
    std::string help = f.help;
    std::string valueName;
    // Turns "PostgreSQL `DSN`" into the value name DSN and the text "PostgreSQL DSN". A lone
    // backquote stays in the text.
    if (const size_t open = help.find('`'); open != std::string::npos) {
      if (const size_t close = help.find('`', open + 1); close != std::string::npos) {
        valueName = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + valueName + help.substr(close + 1);
      }
    }
    if (valueName.empty()) {
      switch (f.kind) {
        case Kind::String:
          valueName = "string";
          break;
        case Kind::Int:
          valueName = "int";
          break;
        case Kind::Duration:
          valueName = "duration";
          break;
        case Kind::Bool:
          break;
      }
    }
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n')
        line += "\n    \t";
      else
        line.push_back(c);
    }
    // Compares texts, so each kind is tested against its zero value as defText spells it.
    const bool zero = f.kind == Kind::String ? f.defText.empty()
                      : f.kind == Kind::Bool ? f.defText == "false"
                      : f.kind == Kind::Int  ? f.defText == "0"
                                             : f.defText == "0s";
    if (!zero) {
      line += " (default ";
      line += f.kind == Kind::String ? GoQuote(f.defText) : f.defText;
      line += ")";
    }
    out += line;
    out += "\n";
  }
  return out;
}

// Also true when the given value equals the default; false for an undefined name.
bool FlagSet::IsSet(std::string_view name) const {
  const auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

}  // namespace wendrel
