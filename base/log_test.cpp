/*
 * Checks the text logger by comparing complete lines, from the timestamp to the closing newline.
 * Most tests log through Capture, whose fixed clock makes the whole line predictable and whose
 * sink stores what it receives. The rest use a sink that writes slowly to provoke interleaving, or
 * a temporary FILE* with the real clock, where only the shape of the time can be matched.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

using std::chrono::milliseconds;

// Collects lines; the clock is fixed so lines compare exactly.
struct Capture {
  // Guards lines inside the sink; the tests read lines without it, once their logging calls have
  // returned.
  std::mutex mu;
  std::vector<std::string> lines;

  // The sink captures this, so the Capture must outlive the loggers it hands out.
  Logger logger(LogLevel min = LogLevel::Info) {
    return Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
        },
        min, [] { return Time::FromUnix(1797529096, 123456789, 3600); });
  }
};

// The time Capture's clock gives: 123456789 ns is cut to .123, and the offset of 3600 seconds
// shows as +01:00.
constexpr std::string_view kTime = "time=2026-12-17T18:38:16.123+01:00";

TEST(Log, LineForm) {
  Capture cap;
  Logger log = cap.logger();
  log.Info("centre listening",
           {{"addr", "127.0.0.1:9443"}, {"versionTag", "wendrel-version:1.0.1;"}});
  log.Warn("startup sweep removed unreachable records", {{"count", 1}});
  log.Error("listen failed", {{"addr", std::string("127.0.0.1:9443")},
                              {"err", Error("bind: address already in use")}});
  log.Info("ready");
  // An assertion rather than an expectation, because the indexing below would run out of bounds if
  // a line were missing.
  ASSERT_EQ(cap.lines.size(), 4u);
  EXPECT_EQ(cap.lines[0], std::string(kTime) +
                              " level=INFO msg=\"centre listening\" addr=127.0.0.1:9443 "
                              "versionTag=wendrel-version:1.0.1;\n");
  EXPECT_EQ(cap.lines[1], std::string(kTime) +
                              " level=WARN msg=\"startup sweep removed unreachable records\" "
                              "count=1\n");
  EXPECT_EQ(cap.lines[2], std::string(kTime) +
                              " level=ERROR msg=\"listen failed\" addr=127.0.0.1:9443 "
                              "err=\"bind: address already in use\"\n");
  EXPECT_EQ(cap.lines[3], std::string(kTime) + " level=INFO msg=ready\n");
}

TEST(Log, ValueQuoting) {
  struct Case {
    std::string_view value;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say\"hi", R"("say\"hi")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"back\\slash", R"(back\slash)"},  // a lone backslash needs no quotes
      {"caf\u00e9", "caf\u00e9"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"ideographic\u3000space", R"("ideographic\u3000space")"},
      {"zw\u200bsp", R"("zw\u200bsp")"},
      {"https://h/x?y=1", R"("https://h/x?y=1")"},
      {"10.0.0.21/24", "10.0.0.21/24"},
  };
  for (const auto& c : cases) {
    Capture cap;
    cap.logger().Info("m", {{"k", c.value}});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0],
              std::string(kTime) + " level=INFO msg=m k=" + std::string(c.written) + "\n")
        << testing::PrintToString(c.value);
  }
  // Messages and keys follow the same rule.
  Capture cap;
  // The key contains a blank, so it is quoted on its own, separately from its value.
  cap.logger().Info("a=b", {{"odd key", "v"}});
  EXPECT_EQ(cap.lines.at(0), std::string(kTime) + R"( level=INFO msg="a=b" "odd key"=v)"
                                                  "\n");
}

TEST(Log, AttrValueKinds) {
  struct Case {
    Attr attr;
    std::string_view text;
  };
  // The argument's type picks the constructor, and a null const char* must give empty text. The
  // doubles straddle the switch to exponents: 100000 and 0.0001 stay plain, 1e6 and 0.00001 do
  // not. 18446744073709551615 would come out negative if it passed through a signed type.
  const Case cases[] = {
      {{"k", true}, "true"},
      {{"k", false}, "false"},
      {{"k", 0}, "0"},
      {{"k", -42}, "-42"},
      {{"k", int64_t{9223372036854775807}}, "9223372036854775807"},
      {{"k", uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {{"k", size_t{7}}, "7"},
      {{"k", 1.5}, "1.5"},
      {{"k", 100000.0}, "100000"},
      {{"k", 1e6}, "1e+06"},
      {{"k", 0.0001}, "0.0001"},
      {{"k", 0.00001}, "1e-05"},
      {{"k", 123456789.0}, "1.23456789e+08"},
      {{"k", 0.0}, "0"},
      {{"k", milliseconds(1500)}, "1.5s"},
      {{"k", Time::FromUnix(0, 5'000'000, 0)}, "1970-01-01T00:00:00.005+00:00"},
      {{"k", Error("boom")}, "boom"},
      {{"k", "lit"}, "lit"},
      {{"k", static_cast<const char*>(nullptr)}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.attr.value, c.text);
}

TEST(Log, LevelFiltering) {
  Capture cap;
  Logger log = cap.logger();
  log.Debug("dropped");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  // ElementsAre also fails on extra lines, so this proves that the debug record was dropped.
  EXPECT_THAT(cap.lines, testing::ElementsAre(testing::HasSubstr(" level=INFO msg=i"),
                                              testing::HasSubstr(" level=WARN msg=w"),
                                              testing::HasSubstr(" level=ERROR msg=e")));
  EXPECT_FALSE(log.Enabled(LogLevel::Debug));
  EXPECT_TRUE(log.Enabled(LogLevel::Info));

  Capture warnOnly;
  Logger w = warnOnly.logger(LogLevel::Warn);
  w.Info("no");
  w.Warn("yes");
  EXPECT_EQ(warnOnly.lines.size(), 1u);

  Capture debug;
  debug.logger(LogLevel::Debug).Debug("d");
  EXPECT_THAT(debug.lines, testing::ElementsAre(testing::HasSubstr(" level=DEBUG msg=d")));

  Logger::Discard().Error("nothing");  // no sink, no crash
  EXPECT_FALSE(Logger::Discard().Enabled(LogLevel::Error));
}

TEST(Log, WithPrefixesAttrsInOrder) {
  Capture cap;
  Logger base = cap.logger();
  Logger host = base.With({{"host", "host01"}, {"uid", "abc"}});
  // Adds to what host already carries, giving the prefix " host=host01 uid=abc job=7"; the
  // record's own phase and n follow it.
  Logger job = host.With({{"job", 7}});
  job.Info("step", {{"phase", "Ready"}, {"n", 2}});
  base.Info("plain");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], std::string(kTime) +
                              " level=INFO msg=step host=host01 uid=abc job=7 phase=Ready n=2\n");
  EXPECT_EQ(cap.lines[1], std::string(kTime) + " level=INFO msg=plain\n") << "parent unchanged";
}

TEST(Log, SpanOfAttrs) {
  Capture cap;
  // The braced-list methods need their attributes spelled out at the call; a vector built at run
  // time goes through Log, converting to a span.
  std::vector<Attr> attrs{{"a", 1}, {"b", "x y"}};
  cap.logger().Log(LogLevel::Warn, "dyn", attrs);
  EXPECT_EQ(cap.lines.at(0), std::string(kTime) + R"( level=WARN msg=dyn a=1 b="x y")"
                                                  "\n");
}

TEST(Log, ConcurrentLinesStayWhole) {
  // A sink that writes in pieces would interleave without the logger's lock.
  std::string out;
  Logger log(
      [&out](std::string_view line) {
        for (char c : line) {
          out.push_back(c);
          // Yielding in the middle of a line invites other threads in, so a missing lock would
          // very likely show as mixed lines.
          if (c == ' ') std::this_thread::yield();
        }
      },
      LogLevel::Info, [] { return Time::FromUnix(0); });
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // log is captured by value, so each thread uses its own copy; the lines stay whole only
    // because the copies share one Core and its mutex.
    threads.emplace_back([log, t] {
      for (int i = 0; i < kLines; ++i) log.Info("record", {{"thread", t}, {"i", i}});
    });
  }
  // Joining comes first, since out is read below without a lock.
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "time=1970-01-01T00:00:00.000+00:00 level=INFO msg=record thread=%d i=%d",
                          &t, &i),
              2)
        << line;
    // sscanf ignores whatever follows the last number, so the line is rebuilt from t and i and
    // compared in full.
    EXPECT_EQ(line, "time=1970-01-01T00:00:00.000+00:00 level=INFO msg=record thread=" +
                        std::to_string(t) + " i=" + std::to_string(i));
    seen.insert(line);
    start = end + 1;
  }
  // 8 threads times 200 lines make 1600 distinct lines; fewer would mean a lost or repeated
  // record.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST(Log, FileSink) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Logger log(f);
  log.Info("to file", {{"k", "v"}});
  log.Debug("dropped");
  log.Flush();
  // Moves back to the start, since the logger's writes left the position at the end.
  std::rewind(f);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  // The logger does not own f, so the test closes it, and log must not be used after this.
  std::fclose(f);
  const std::string text(buf, n);
  // MatchesRegex has to match the whole text, so a leftover debug line would fail it as well.
  EXPECT_THAT(text, testing::MatchesRegex(
                        "time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                        "[+-][0-9]{2}:[0-9]{2} level=INFO msg=\"to file\" k=v\n"));
}

}  // namespace
}  // namespace wendrel
