/*
 * Checks the archive byte by byte and the manifest's texts word for word. The tests start from the
 * manifest that sample builds, collect the output of Write in a string and compare it at fixed tar
 * offsets. Sources are small lambdas, so no database or file is needed.
 */
#include "dump/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/json_indent.h"

namespace wendrel::dump {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

Manifest sample() {
  Manifest m;
  m.wendrelVersion = "1.0.1";
  m.takenAt = Time::Parse("2026-03-05T14:07:59.6Z").value();
  m.scope = "recovery";
  m.postgresVersion = "15.18";
  m.postgresMajor = 15;
  for (auto t : recoveryExcludedTables) m.excludedTables.emplace_back(t);
  m.objectCounts = std::map<std::string, int64_t>{{"hosts", 3}, {"clusters", 1}, {"vms", 2}, {"secrets", 4}};
  return m;
}

// Reads an octal header field.
uint64_t octalAt(const std::string& tar, size_t at, size_t width) {
  // Leaves out the last byte of the field, its terminator, and parses the rest in base 8.
  return std::stoull(tar.substr(at, width - 1), nullptr, 8);
}

TEST(DumpArchive, TwoEntriesAndTheEndBlocks) {
  Manifest m = sample();
  // Write does not fill in the notes itself, so the test does it first, as a real caller would.
  m.READ_THIS_FIRST = ReadThisFirst(m);
  // 1000 is not a multiple of 512, so the second entry needs padding.
  const std::string dump(1000, 'd');
  std::string tar;
  size_t offset = 0;
  auto st = Write([&](std::string_view b) -> Status { tar.append(b); return Ok(); }, m, dump.size(),
                  [&](char* buf, size_t n) -> Result<size_t> {
                    // offset lives outside the lambda and moves on with each call. Once all 1000
                    // bytes are handed out, k is 0, which signals the end.
                    const size_t k = std::min(n, dump.size() - offset);
                    std::memcpy(buf, dump.data() + offset, k);
                    offset += k;
                    return k;
                  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string manifest = json::Indent(json::Encode(m));
  // Rounds up to whole blocks: 1000 + 511 = 1511, divided by 512 gives 2, so 1024.
  auto round = [](size_t n) { return (n + 511) / 512 * 512; };
  // Header and padded data for each of the two entries, then the 1024 closing bytes.
  ASSERT_EQ(tar.size(), 512 + round(manifest.size()) + 512 + round(dump.size()) + 1024);
  // The explicit length keeps the NUL in the expected string; a plain literal would stop before
  // it.
  EXPECT_EQ(tar.substr(0, 14), std::string("manifest.json\0", 14));
  EXPECT_EQ(tar.substr(100, 8), std::string("0000600\0", 8));
  EXPECT_EQ(octalAt(tar, 108, 8), 0u);
  EXPECT_EQ(octalAt(tar, 124, 12), manifest.size());
  // 14:07:59.6 is stamped 14:08:00.
  EXPECT_EQ(static_cast<int64_t>(octalAt(tar, 136, 12)), Time::Parse("2026-03-05T14:08:00Z")->Unix());
  EXPECT_EQ(tar.substr(257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(tar.substr(265, 32), std::string(32, '\0')) << "no owner name";
  // The checksum covers the header with its own field as blanks.
  std::string h = tar.substr(0, 512);
  // Width 7 because the checksum has six digits before its NUL, with a blank in the eighth byte.
  const uint64_t stored = octalAt(h, 148, 7);
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  EXPECT_EQ(stored, sum);
  EXPECT_EQ(tar.substr(512, manifest.size()), manifest);
  EXPECT_NE(manifest.back(), '\n');
  // The second header begins right after the manifest's padding, so this offset also proves that
  // the padding has the right length.
  const size_t second = 512 + round(manifest.size());
  EXPECT_EQ(tar.substr(second, 13), std::string("wendrel.dump\0", 13));
  EXPECT_EQ(octalAt(tar, second + 124, 12), dump.size());
  EXPECT_EQ(tar.substr(second + 512, dump.size()), dump);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
}

// The source reports its end on the first read, so the header has promised 100 bytes and none
// follow. The exact message is checked because it carries both numbers.
TEST(DumpArchive, ADumpThatShrinksIsAnError) {
  std::string tar;
  auto st = Write([&](std::string_view b) -> Status { tar.append(b); return Ok(); }, sample(), 100,
                  [](char*, size_t) -> Result<size_t> { return size_t{0}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "the dump changed size while it was being written: expected 100 bytes, wrote 0");
}

TEST(DumpArchive, NotesAndDescription) {
  Manifest m = sample();
  m.keyFingerprint = "8730e58abb5b9f7a";
  auto notes = ReadThisFirst(m);
  // Three fixed notes plus those for the key, the PostgreSQL version and the excluded tables. The
  // fingerprint set above is what brings in the note at index 3.
  ASSERT_THAT(notes, SizeIs(6));
  EXPECT_EQ(notes[3], "The key that opens this dump has fingerprint 8730e58abb5b9f7a. An escrow that "
                      "opens to a different fingerprint is from another centre and will not restore it.");
  EXPECT_EQ(notes[4], "Taken from PostgreSQL 15.18. pg_restore loads forwards only, so restore this "
                      "into PostgreSQL 15 or newer - check that before you stop anything.");
  EXPECT_EQ(notes[5], "This is a RECOVERY-ONLY dump: the tables alarms, cluster_update_runs, events, "
                      "jobs, metrics, runbook_runs, sessions, spec_history were dumped without their "
                      "rows. The centre will run; its history will be empty because it was not "
                      "included, which is not the same as there having been none.");
  // The minute stays 14:07 although the archive entries are stamped 14:08:00, because the
  // description cuts the seconds.
  EXPECT_EQ(Describe(m), "Taken 5 Mar 2026 14:07 UTC from Wendrel 1.0.1 on PostgreSQL 15.18 \u2014 3 "
                         "hosts, 1 clusters, 2 VMs, 4 secrets. Recovery-only: 8 history table(s) "
                         "were dumped without their rows.");
  EXPECT_TRUE(Excluded(m, "jobs"));
  EXPECT_FALSE(Excluded(m, "Jobs"));

  // Switches off each condition for an optional note; sample already leaves the key fingerprint
  // empty. Only the three fixed notes remain, and the description loses its counts and its
  // recovery sentence.
  Manifest bare = sample();
  bare.scope = "full";
  bare.excludedTables.clear();
  bare.postgresMajor = 0;
  bare.objectCounts.reset();
  EXPECT_THAT(ReadThisFirst(bare), SizeIs(3));
  EXPECT_EQ(Describe(bare), "Taken 5 Mar 2026 14:07 UTC from Wendrel 1.0.1 on PostgreSQL 15.18.");
  const std::string text = json::Encode(bare);
  EXPECT_EQ(text.find("excludedTables"), std::string::npos);
  EXPECT_EQ(text.find("keyFingerprint"), std::string::npos);
  // Unknown counts are written as null rather than omitted, so a reader can tell them from an
  // empty map, while the empty members checked above vanish from the text.
  EXPECT_NE(text.find("\"objectCounts\":null"), std::string::npos);
}

}  // namespace
}  // namespace wendrel::dump
