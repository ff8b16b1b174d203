/*
 * Pins down the exact results of the helpers that prepare remote text: decoding CLIXML, picking
 * and shortening lines, quoting for PowerShell and composing an error's text. Three tests walk a
 * table of inputs and expected results and print the case's name or input on a mismatch; the other
 * two check values directly. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "centre/remote/remote.h"
#include "centre/remote/runner.h"

namespace wendrel::remote {
namespace {

// No newline follows the last line, so lines(2) holds two lines and one newline, and the result
// can be compared directly with shortened text.
std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  return s;
}

TEST(RemoteText, DecodeCLIXML) {
  struct Case {
    std::string name, in, want;
  };
  // Where no usable S element is found, the cases expect the whole input back, this header line
  // included, so the error text is not lost.
  const std::string head = "#< CLIXML\r\n";
  const Case cases[] = {
      {"not CLIXML", "plain error text", "plain error text"},
      {"no S elements", head + "<Objs><Obj/></Objs>", head + "<Objs><Obj/></Objs>"},
      {"only blanks", head + "<Objs><S S=\"Error\">  </S></Objs>", head + "<Objs><S S=\"Error\">  </S></Objs>"},
      {"CR LF escapes make one newline",
       head + "<Objs><S S=\"Error\">first_x000D__x000A_</S><S S=\"Error\">second_x000D__x000A_</S></Objs>",
       "first\nsecond"},
      {"lower-case hex digits", head + "<S S=\"Error\">a_x000d__x000a_b</S>", "a\nb"},
      {"other escapes stay", head + "<S>x_x0041_y</S>", "x_x0041_y"},
      {"bare S", head + "<S>bare</S>", "bare"},
      {"entities in one pass", head + "<S S=\"Error\">&amp;lt;b&amp;gt; &lt;c&gt; &quot;&apos;</S>",
       "&lt;b&gt; <c> \"'"},
      {"other attributes are not S elements", head + "<S N=\"x\">no</S><S S=\"E\">yes</S>", "yes"},
      {"two attributes are not matched", head + "<S S=\"E\" N=\"x\">no</S>",
       head + "<S S=\"E\" N=\"x\">no</S>"},
      {"shortest on one line", head + "<S S=\"E\">a</S><S S=\"E\">b</S>", "ab"},
      {"no match across lines", head + "<S S=\"E\">a\nb</S>", head + "<S S=\"E\">a\nb</S>"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCLIXML(c.in), c.want) << c.name;
}

TEST(RemoteText, FirstMeaningfulLine) {
  struct Case {
    std::string name, in, want;
  };
  // These two sit on either side of the limit for where the separator may begin: at index 39 the
  // prefix is dropped, at 40 the line stays whole.
  const std::string at39 = std::string(39, 'x') + " : message";
  const std::string at40 = std::string(40, 'x') + " : message";
  const Case cases[] = {
      {"command prefix dropped", "Get-Item : Cannot find path 'C:\\x'.", "Cannot find path 'C:\\x'."},
      {"skips blanks, + and At line:",
       "\n  \nAt line:1 char:1\n+ Get-Item x\n+ ~~~~\n  real problem here  \n", "real problem here"},
      {"separator at 39 counts", at39, "message"},
      {"separator at 40 does not", at40, at40},
      {"separator at 0 does not", " : x", ": x"},
      {"only + lines: all of it, trimmed", "  + one\n+ two  ", "+ one\n+ two"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstMeaningfulLine(c.in), c.want) << c.name;
}

TEST(RemoteText, FirstLines) {
  EXPECT_EQ(firstLines(lines(12), 12), lines(12));
  // The trailer counts the lines cut off, here 30 - 12 = 18. At exactly the limit, as in the check
  // above, there is no trailer.
  EXPECT_EQ(firstLines(lines(30), 12), lines(12) + "\n... (18 more lines)");
  EXPECT_EQ(firstLines(lines(30), 20), lines(20) + "\n... (10 more lines)");
  EXPECT_EQ(firstLines("", 3), "");
}

TEST(RemoteText, PSQuote) {
  struct Case {
    std::string in, want;
  };
  // PowerShell accepts the curly quotes U+2018 to U+201B as single quotes too, so each must be
  // doubled or it would end the literal early. Backticks and dollar signs have no special meaning
  // there and stay as they are.
  const Case cases[] = {
      {"it's", "'it''s'"},
      {"a\u2018b\u2019c", "'a\u2018\u2018b\u2019\u2019c'"},
      {"\u201A\u201B", "'\u201A\u201A\u201B\u201B'"},
      {"`$x \"q\"", "'`$x \"q\"'"},
      {"", "''"},
      {"C:\\Windows\\Temp\\f.b64", "'C:\\Windows\\Temp\\f.b64'"},
      {"\xFF'", "'\xFF'''"},  // a stray byte is kept as it is
  };
  for (const auto& c : cases) EXPECT_EQ(PSQuote(c.in), c.want) << c.in;
}

TEST(RemoteText, ErrorText) {
  // The same object is changed step by step, so the order of the checks matters: by the last one
  // both Detail and Remedy are set.
  Error e{"h", std::string(kFaultUnrecognised), "summary.", "", "", std::nullopt};
  EXPECT_EQ(e.Text(), "summary.");
  e.Detail = "detail";
  EXPECT_EQ(e.Text(), "summary. detail");
  e.Remedy = "remedy.";
  EXPECT_EQ(e.Text(), "summary. remedy.") << "detail never follows a remedy";
}

}  // namespace
}  // namespace wendrel::remote
