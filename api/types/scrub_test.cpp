/*
 * Exercises the scrubbing of job parameters and the reading of captured byte counts. Two tests run
 * whole maps through the scrubber, and two walk tables of inputs with their expected answers, so a
 * new rule is covered by adding a row.
 */
#include "api/types/scrub.h"

#include <gtest/gtest.h>

namespace wendrel::types {
namespace {

TEST(ScrubParams, RemovesSensitiveKeysAndLeavesArgumentAlone) {
  const JobParams in = {{"Password", "hunter2"}, {"vm", "web01"}, {"PW", "x"}};
  // The snapshot is compared after the call, which shows that scrubbing works on a copy.
  const JobParams before = in;
  const JobParams out = ScrubSensitiveParams(in);
  EXPECT_EQ(out, (JobParams{{"vm", "web01"}}));
  EXPECT_EQ(in, before);
}

TEST(ScrubParams, KeepsNonSensitiveKeysAndValuesVerbatim) {
  // The mixed-case keys and values must come back as written: lower-casing serves the comparison
  // and must not leak into the output.
  const JobParams in = {{"VMName", "Web01"}, {"Path", "C:\\VMs"}, {"passwd", "kept"}};
  EXPECT_EQ(ScrubSensitiveParams(in), in);
  EXPECT_TRUE(ScrubSensitiveParams(JobParams{}).empty());
}

TEST(ScrubParams, SensitiveKeyTable) {
  struct Case {
    const char* key;
    bool sensitive;
  };
  const Case cases[] = {
      {"guestuser", true},
      {"GuestPass", true},
      {"DomainUser", true},
      {"domainpass", true},
      {"UserName", true},
      {"PASSWORD", true},
      {"pass", true},
      {"Pw", true},
      {"secret", true},
      {"Unattend", true},
      {"AVMAKey", true},
      // Only whole keys match: no trimming, no prefixes, no near-spellings.
      {"passwd", false},
      {"password ", false},
      {"secretName", false},
      {"user", false},
      {"credentialSecret", false},
      {"", false},
  };
  // The key is printed on a mismatch, since the line number is the same for every row.
  for (const auto& c : cases) {
    EXPECT_EQ(IsSensitiveJobParam(c.key), c.sensitive) << c.key;
  }
}

TEST(ScrubParams, ParseCapturedBytesTable) {
  struct Case {
    const char* message;
    uint64_t want;
  };
  const Case cases[] = {
      {"x (123 bytes) y (4096 bytes)", 4096},
      {"captured template (52428800 bytes)", 52428800},
      {"(0 bytes)", 0},
      {"(18446744073709551615 bytes)", 18446744073709551615ull},
      // The last "(" before the count decides.
      {"disk (a) (77 bytes)", 77},
      {"(1 (2 bytes)", 2},
      {"(1,024 bytes)", 0},
      {"(4 MB)", 0},
      {"( 12 bytes)", 0},
      {"(+12 bytes)", 0},
      {"(-12 bytes)", 0},
      {"(12  bytes)", 0},
      {"( bytes)", 0},
      {"(18446744073709551616 bytes)", 0},
      {"(99999999999999999999 bytes)", 0},
      {"12 bytes)", 0},
      {"(12 bytes", 0},
      {"", 0},
      // A later unreadable count hides an earlier good one.
      {"(5 bytes) then (x bytes)", 0},
  };
  // A result of 0 is ambiguous by design: "(0 bytes)" is a genuine count, while the other zero
  // rows are messages that could not be read.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCapturedBytes(c.message), c.want) << c.message;
  }
}

}  // namespace
}  // namespace wendrel::types
