// Command-line flags in the conventional single-dash form:
//   -name value   -name=value   --name   --name=value
// A boolean flag alone means true and is switched off only by "-name=false"
// ("-name false" leaves it true and "false" becomes the first argument).
// Parsing stops at the first argument that is not a flag ("-" alone is not
// one) or after "--". "-h" and "-help" ask for the usage unless defined.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace wendrel {

enum class FlagParseOutcome {
  Ok,     // flags set; args holds what follows them
  Help,   // -h or -help: print Usage() and end with status 0
  Error,  // error holds the complaint: print it and Usage(), end with status 2
};

struct FlagParseResult {
  FlagParseOutcome outcome = FlagParseOutcome::Ok;
  std::string error;
  std::vector<std::string> args;

  bool ok() const { return outcome == FlagParseOutcome::Ok; }
};

// A set of defined flags. Each definition returns a reference to the flag's
// value, which holds the default until Parse sets it and stays valid for the
// life of the set. Defining a name twice is a programming error and aborts.
// Not copyable; not safe for concurrent use while parsing.
class FlagSet {
 public:
  // name is the program name shown as "Usage of <name>:".
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string& String(std::string name, std::string def, std::string help);
  bool& Bool(std::string name, bool def, std::string help);
  // Decimal, or with a 0x, 0o, 0b or leading 0 prefix.
  int64_t& Int(std::string name, int64_t def, std::string help);
  // A Go duration text such as "15s" or "1h30m".
  wendrel::Duration& Duration(std::string name, wendrel::Duration def, std::string help);

  // Parses args (without the program name). On Error or Help, flags parsed
  // before the failing argument keep the values they were given.
  FlagParseResult Parse(std::span<const std::string> args);

  // Parses argv[1..]. On a complaint prints it and the usage to standard
  // error and exits with status 2; on -h/-help prints the usage there and
  // exits with status 0. Otherwise returns the arguments after the flags.
  std::vector<std::string> ParseOrExit(int argc, const char* const* argv);

  // "Usage of <name>:" and then each flag in alphabetical order:
  //   "  -name string\n    \thelp text (default \"x\")\n"
  // A `quoted` word in the help text names the value ("  -db dsn"); booleans
  // show no value name. Defaults are shown unless they are the zero value.
  std::string Usage() const;

  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;

 private:
  struct Flag;
  enum class Kind { String, Bool, Int, Duration };
  Flag& define(std::string name, std::string help, Kind kind);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
};

}  // namespace wendrel
