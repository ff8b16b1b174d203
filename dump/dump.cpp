/*
 * Writes a database dump as a tar archive and words the notes that explain it. Write sends the
 * manifest and then the dump to the sink, each as a header, its bytes and zero padding up to a
 * block boundary, and closes with two empty blocks. The dump is copied in chunks, so its size does
 * not affect memory use. ReadThisFirst and Describe only produce text: the caller puts the notes
 * into the manifest before calling Write, which encodes the manifest as it stands.
 */
#include "dump/dump.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "base/json_indent.h"

namespace wendrel::dump {

namespace {

// Tar is laid out in 512-byte blocks: a header fills one, and an entry's data is padded to a
// multiple of it.
constexpr size_t kBlock = 512;
constexpr size_t kChunk = 64 << 10;

// value in octal, zero-padded to width-1 digits and a NUL.
void octal(char* field, size_t width, uint64_t value) {
  std::string digits(width - 1, '0');
  // Fills from the right, three bits per digit, until the value is used up. Width 8 and mode 0600
  // give "0000600" and a NUL. Digits beyond the width would be dropped from the high end, so
  // sizeField checks the range first.
  for (size_t i = width - 1; i-- > 0 && value > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// A size that does not fit 11 octal digits (8 GiB and over) is written in
// the base-256 form every current tar reader understands.
void sizeField(char* field, uint64_t size) {
  // Eleven octal digits hold 33 bits, so the largest value is 2^33 - 1.
  constexpr uint64_t kOctalMax = (uint64_t{1} << 33) - 1;
  if (size <= kOctalMax) {
    octal(field, 12, size);
    return;
  }
  std::memset(field, 0, 12);
  // The high bit of the first byte marks the binary form. The size follows big-endian in the last
  // eight bytes; 8 GiB, or 2^33, puts 0x02 in byte 7 and zeros after it.
  field[0] = static_cast<char>(0x80);
  for (int i = 11; i >= 4; --i, size >>= 8) field[i] = static_cast<char>(size & 0xff);
}

// Builds one ustar header for a regular file. Fields not written stay zero, which leaves the owner
// and group names empty. A name is cut at 100 bytes, and a time before 1970 is stored as 0.
std::array<char, kBlock> header(std::string_view name, uint64_t size, int64_t mtime) {
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), std::min(name.size(), size_t{100}));
  octal(h.data() + 100, 8, 0600);
  octal(h.data() + 108, 8, 0);
  octal(h.data() + 116, 8, 0);
  sizeField(h.data() + 124, size);
  octal(h.data() + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  // The checksum is defined over the header with its own field read as eight blanks, so they go in
  // before the sum is taken and the other fields must be final by then.
  std::memset(h.data() + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  // Six digits, a NUL and then a blank. The sum is at most 512 * 255 = 130560, well within six
  // octal digits.
  octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

// A size of 1000 leaves 488 bytes in its last block, so 24 zeros follow. A multiple of 512,
// including 0, needs none.
Status padding(const Sink& out, uint64_t size) {
  const size_t rest = static_cast<size_t>(size % kBlock);
  if (rest == 0) return Ok();
  static const std::array<char, kBlock> zeros{};
  return out(std::string_view(zeros.data(), kBlock - rest));
}

std::string joined(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "5 Mar 2026 14:07 UTC"
std::string describeTime(Time t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string f = t.UTC().Format();  // 2026-03-05T14:07:...
  // stoi drops the leading zero, so "05" prints as 5. Seconds are cut here, unlike the rounded
  // time stamped on the archive entries.
  const int day = std::stoi(f.substr(8, 2));
  const int month = std::stoi(f.substr(5, 2));
  return std::to_string(day) + " " + kMonths[month - 1] + " " + f.substr(0, 4) + " " +
         f.substr(11, 5) + " UTC";
}

}  // namespace

// Three fixed notes come first, then up to three that depend on the manifest, in a set order. The
// recovery note follows the list of excluded tables, not the scope.
std::vector<std::string> ReadThisFirst(const Manifest& m) {
  std::vector<std::string> out = {
      "This is a DATABASE dump: everything needed to restore this centre, including the "
      "credential vault and the CA root private key.",
      "Those are SEALED with WENDREL_SECRET_KEY, which is an environment variable and is NOT in "
      "this file. Restored without that key you get the whole fleet back with no usable "
      "credentials and a CA that cannot sign, so no agent can be re-onboarded.",
      "Store this apart from your key escrow. Together they are every credential in the fleet "
      "plus the ability to sign certificates as the centre. Apart, neither is enough.",
  };
  if (!m.keyFingerprint.empty()) {
    out.push_back("The key that opens this dump has fingerprint " + m.keyFingerprint +
                  ". An escrow that opens to a different fingerprint is from another centre and "
                  "will not restore it.");
  }
  if (m.postgresMajor > 0) {
    out.push_back("Taken from PostgreSQL " + m.postgresVersion +
                  ". pg_restore loads forwards only, so restore this into PostgreSQL " +
                  std::to_string(m.postgresMajor) +
                  " or newer - check that before you stop anything.");
  }
  if (!m.excludedTables.empty()) {
    out.push_back("This is a RECOVERY-ONLY dump: the tables " + joined(m.excludedTables, ", ") +
                  " were dumped without their rows. The centre will run; its history will be "
                  "empty because it was not included, which is not the same as there having "
                  "been none.");
  }
  return out;
}

std::string Describe(const Manifest& m) {
  std::string out = "Taken " + describeTime(m.takenAt) + " from Wendrel " + m.wendrelVersion +
                    " on PostgreSQL " + m.postgresVersion;
  if (m.objectCounts && !m.objectCounts->empty()) {
    auto n = [&](const char* key) {
      // A kind missing from the map prints as 0. When the counts are unknown or empty the whole
      // phrase is left out, so unknown never reads as zero.
      auto it = m.objectCounts->find(key);
      return std::to_string(it == m.objectCounts->end() ? 0 : it->second);
    };
    out += " \u2014 " + n("hosts") + " hosts, " + n("clusters") + " clusters, " + n("vms") +
           " VMs, " + n("secrets") + " secrets";
  }
  if (m.scope == kRecovery) {
    out += ". Recovery-only: " + std::to_string(m.excludedTables.size()) +
           " history table(s) were dumped without their rows";
  }
  return out + ".";
}

bool Excluded(const Manifest& m, std::string_view table) {
  return std::find(m.excludedTables.begin(), m.excludedTables.end(), table) !=
         m.excludedTables.end();
}

Status writeFile(const Sink& out, std::string_view name, std::string_view content, int64_t mtime) {
  const auto h = header(name, content.size(), mtime);
  WTRY(out(std::string_view(h.data(), h.size())));
  WTRY(out(content));
  return padding(out, content.size());
}

// The header states the size before any data is read, so in has to deliver that many bytes.
// Reading stops at size even if the source holds more.
Status writeStream(const Sink& out, std::string_view name, uint64_t size, const Source& in,
                   int64_t mtime) {
  const auto h = header(name, size, mtime);
  WTRY(out(std::string_view(h.data(), h.size())));
  std::string buf(kChunk, '\0');
  uint64_t written = 0;
  while (written < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - written));
    WASSIGN(const size_t got, in(buf.data(), want));
    // An early end leaves the loop and is reported below as a size mismatch, by which time the
    // sink already holds a partial entry.
    if (got == 0) break;
    WTRY(out(std::string_view(buf.data(), got)));
    written += got;
  }
  if (written != size) {
    return Fail("the dump changed size while it was being written: expected " +
                std::to_string(size) + " bytes, wrote " + std::to_string(written));
  }
  return padding(out, size);
}

Status Write(const Sink& out, const Manifest& m, uint64_t dumpSize, const Source& dump) {
  // Rounded, not cut: the entries carry the nearest second.
  const int64_t ns = m.takenAt.UnixNano();
  // For 59.6 seconds the remainder is 600,000,000 ns, at least half a second, so the stamp moves
  // up to the next full second.
  const int64_t mtime = ns / 1'000'000'000 + ((ns % 1'000'000'000) >= 500'000'000 ? 1 : 0);
  WTRY(writeFile(out, "manifest.json", json::Indent(json::Encode(m)), mtime));
  WTRY(writeStream(out, "wendrel.dump", dumpSize, dump, mtime));
  // Two zero blocks, 1024 bytes, mark the end of a tar archive.
  static const std::array<char, 2 * kBlock> end{};
  return out(std::string_view(end.data(), end.size()));
}

}  // namespace wendrel::dump
