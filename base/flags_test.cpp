/*
 * Exercises FlagSet mostly through Centre, a struct that bundles a set with references to its
 * flags. A test parses a list of arguments and then reads the references, which shows that Parse
 * writes to the values handed out at definition. Tables cover the accepted forms and the error
 * texts; the paths that end the process run as GoogleTest death tests, in a child process.
 */
#include "base/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel {
namespace {

using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;

// The centre's shape of flags: texts and booleans with defaults.
struct Centre {
  // Must stay the first member: the references below are initialized in declaration order and
  // point into it.
  FlagSet fs{"wendrel-centre"};
  std::string& listen = fs.String("listen", "127.0.0.1:9443", "gRPC listen address (agents)");
  std::string& db = fs.String("db", "", "PostgreSQL `DSN`; empty uses the in-memory store");
  bool& tls = fs.Bool("tls", true, "require mutual TLS on the agent gRPC channel");
  bool& restTLS = fs.Bool("rest-tls", false, "serve the REST/UI listener over HTTPS");
  int64_t& n = fs.Int("n", 0, "a count");
  Duration& period = fs.Duration("period", seconds(15), "loop period");
};

// Each case lists the arguments, the three values expected afterwards and the arguments left over.
// A value that the case does not touch must still hold its default.
TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool tls;
    bool restTLS;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:9443", true, false, {}},
      {{"-listen", "0.0.0.0:1"}, "0.0.0.0:1", true, false, {}},
      {{"-listen=0.0.0.0:2"}, "0.0.0.0:2", true, false, {}},
      {{"--listen", "0.0.0.0:3"}, "0.0.0.0:3", true, false, {}},
      {{"--listen=0.0.0.0:4"}, "0.0.0.0:4", true, false, {}},
      {{"-listen="}, "", true, false, {}},
      {{"-listen=a=b"}, "a=b", true, false, {}},
      {{"-listen", "-tls"}, "-tls", true, false, {}},  // a text flag takes the next argument
      {{"-rest-tls"}, "127.0.0.1:9443", true, true, {}},
      {{"--rest-tls"}, "127.0.0.1:9443", true, true, {}},
      {{"-tls=false"}, "127.0.0.1:9443", false, false, {}},
      {{"-tls=0", "-rest-tls=T"}, "127.0.0.1:9443", false, true, {}},
      {{"-tls=FALSE", "-tls"}, "127.0.0.1:9443", true, false, {}},  // the last one wins
      // "-tls false": the boolean stays on and "false" is the first argument,
      // so the flags after it are not parsed.
      {{"-tls", "false", "-listen", "x"}, "127.0.0.1:9443", true, false, {"false", "-listen", "x"}},
      {{"-tls=false", "serve", "-rest-tls"},
       "127.0.0.1:9443",
       false,
       false,
       {"serve", "-rest-tls"}},
      {{"--", "-tls=false"}, "127.0.0.1:9443", true, false, {"-tls=false"}},
      {{"-rest-tls", "-", "-tls=false"}, "127.0.0.1:9443", true, true, {"-", "-tls=false"}},
      {{"-rest-tls", "--", "--"}, "127.0.0.1:9443", true, true, {"--"}},
  };
  for (const auto& c : cases) {
    // A new set for each case, since parsed values stay in the set.
    Centre f;
    FlagParseResult r = f.fs.Parse(c.args);
    ASSERT_TRUE(r.ok()) << testing::PrintToString(c.args) << ": " << r.error;
    EXPECT_EQ(f.listen, c.listen) << testing::PrintToString(c.args);
    EXPECT_EQ(f.tls, c.tls) << testing::PrintToString(c.args);
    EXPECT_EQ(f.restTLS, c.restTLS) << testing::PrintToString(c.args);
    EXPECT_EQ(r.args, c.rest) << testing::PrintToString(c.args);
  }
}

TEST(Flags, IntAndDuration) {
  Centre f;
  // "0x1f" is 1 * 16 + 15 = 31, and 1m30s is 60 + 30 = 90 seconds.
  ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{"-n", "0x1f", "-period=1m30s"}).ok());
  EXPECT_EQ(f.n, 31);
  EXPECT_EQ(f.period, seconds(90));
  Centre g;
  // The magnitude is 2^63, one more than the largest positive value, so this passes only with the
  // wider limit for negative numbers.
  ASSERT_TRUE(g.fs.Parse(std::vector<std::string>{"-n=-9223372036854775808"}).ok());
  EXPECT_EQ(g.n, INT64_MIN);
  EXPECT_EQ(g.period, seconds(15));
}

// The whole message is compared. It names the flag with one dash and no value, so "--nosuch=1" is
// reported as -nosuch, while a syntax error shows the argument as given.
TEST(Flags, Complaints) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "15" has no unit and so is no duration, and 9223372036854775808 is one more than INT64_MAX.
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-tls=x"}, "invalid boolean value \"x\" for -tls: parse error"},
      {{"-tls="}, "invalid boolean value \"\" for -tls: parse error"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-n", "ten"}, "invalid value \"ten\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-period", "15"}, "invalid value \"15\" for flag -period: parse error"},
      {{"---tls"}, "bad flag syntax: ---tls"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Centre f;
    FlagParseResult r = f.fs.Parse(c.args);
    EXPECT_EQ(r.outcome, FlagParseOutcome::Error) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Flags, Help) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    Centre f;
    // The undefined "-nosuch" comes after the help request and so must not turn the outcome into
    // an error.
    FlagParseResult r = f.fs.Parse(std::vector<std::string>{"-tls=false", arg, "-nosuch"});
    EXPECT_EQ(r.outcome, FlagParseOutcome::Help) << arg;
    EXPECT_FALSE(f.tls) << "flags before the request are applied";
  }
  // A set that defines "h" itself gets the flag, not the usage.
  FlagSet fs("x");
  bool& h = fs.Bool("h", false, "human-readable sizes");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h"}).ok());
  EXPECT_TRUE(h);
}

// Compares the full text, which fixes order, indentation and defaults. "-db", "-n" and "-rest-tls"
// show no default because theirs are zero values.
TEST(Flags, UsageIsAlphabeticalWithDefaults) {
  Centre f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of wendrel-centre:\n"
            "  -db DSN\n"
            "    \tPostgreSQL DSN; empty uses the in-memory store\n"
            "  -listen string\n"
            "    \tgRPC listen address (agents) (default \"127.0.0.1:9443\")\n"
            "  -n int\n"
            "    \ta count\n"
            "  -period duration\n"
            "    \tloop period (default 15s)\n"
            "  -rest-tls\n"
            "    \tserve the REST/UI listener over HTTPS\n"
            "  -tls\n"
            "    \trequire mutual TLS on the agent gRPC channel (default true)\n");

  // An empty name shortens the heading to "Usage:". "  -v" is four characters long, so its help
  // follows a tab on the same line, and the line break inside the help is indented.
  FlagSet small("");
  small.Bool("v", false, "verbose\noutput");
  small.String("q", "say \"x\"", "quoted default");
  EXPECT_EQ(small.Usage(),
            "Usage:\n"
            "  -q string\n"
            "    \tquoted default (default \"say \\\"x\\\"\")\n"
            "  -v\tverbose\n"
            "    \toutput\n");
}

TEST(Flags, IsSet) {
  Centre f;
  // tls is given its default, true: IsSet must report that it was given, not that it changed.
  ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{"-tls=true", "-listen", "x"}).ok());
  EXPECT_TRUE(f.fs.IsSet("tls"));
  EXPECT_TRUE(f.fs.IsSet("listen"));
  EXPECT_FALSE(f.fs.IsSet("rest-tls"));
  EXPECT_FALSE(f.fs.IsSet("nosuch"));
}

TEST(Flags, ParseOrExit) {
  const auto run = [](std::vector<const char*> argv) {
    Centre f;
    argv.insert(argv.begin(), "wendrel-centre");
    f.fs.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    // The two codes show that parsing came back and what tls became; they differ from 0 and 2,
    // with which ParseOrExit itself exits.
    std::exit(f.tls ? 10 : 11);
  };
  EXPECT_EXIT(run({"-nosuch"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -nosuch\nUsage of wendrel-centre:\n  -db DSN\n");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of wendrel-centre:\n");
  // The pattern ^$ demands an empty standard error.
  EXPECT_EXIT(run({"-tls=false", "rest"}), testing::ExitedWithCode(11), "^$");

  Centre f;
  const char* argv[] = {"prog", "-listen", "y", "a", "b"};
  EXPECT_THAT(f.fs.ParseOrExit(5, argv), ElementsAre("a", "b"));
  EXPECT_EQ(f.listen, "y");
  const char* none[] = {"prog"};
  EXPECT_THAT(f.fs.ParseOrExit(1, none), IsEmpty());
}

// The second definition has another kind, yet the name alone decides. GoogleTest runs suites whose
// names end in DeathTest before the others.
TEST(FlagsDeathTest, RedefinitionAborts) {
  EXPECT_DEATH(
      {
        FlagSet fs("p");
        fs.String("a", "", "");
        fs.Bool("a", false, "");
      },
      "flag redefined: a");
}

}  // namespace
}  // namespace wendrel
