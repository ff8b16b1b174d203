// The inventory workbook: the shared cell formats, the narrowing by scope,
// the sheets read back from generated files, and the route over both
// stores.
#include "centre/rest/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "centre/rest/cluster_testing.h"
#include "centre/rest/download.h"
#include "centre/rest/embedded/rest_logo.h"
#include "centre/rest/rest_testing.h"
#include "centre/rest/xlsx_testing.h"
#include "testing/temp_dir.h"

namespace wendrel::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ErrorBody;
using testing::FromJSON;
using testing::ReadBook;
using testing::ReadSheet;
using testing::ReadXLSX;

// The 64-bit type matters: products such as 40 * kGiB do not fit in 32 bits.
constexpr uint64_t kGiB = 1ull << 30;
// Repeats the text from inventory.cpp, where it is private to that file. The 400 reply carries it
// word for word, so a change there fails here until both agree.
constexpr std::string_view kBadScope =
    "scope must be \"fleet\", \"cluster:<name>\" or \"host:<name>\"";

Time at(std::string_view rfc3339) { return Time::Parse(rfc3339).value(); }

// ---------------------------------------------------------------------------
// The shared cell formats.

TEST(InventoryFormats, GiBRoundsToOneDecimalHalvesAwayFromZero) {
  // 1.25 GiB is exact in binary, so times ten it is exactly 12.5 and rounds to 13, giving 1.3; one
  // byte less gives 1.2. In the last row integer division cuts 3221225472 / 20 to 161061273 bytes,
  // a little under 0.15 GiB, so the result is 0.1.
  struct {
    uint64_t bytes;
    double want;
  } cases[] = {
      {0, 0},
      {1, 0},
      {kGiB / 2, 0.5},
      {kGiB + kGiB / 4, 1.3},  // exactly 1.25
      {kGiB + kGiB / 4 - 1, 1.2},
      {static_cast<uint64_t>(12.4 * kGiB), 12.4},
      {40 * kGiB, 40},
      {kGiB * 3 / 20, 0.1},  // 0.15: halves go up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Values such as 1.3 have no exact binary form, so the comparison allows a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(gib(c.bytes), c.want);
  }
}

TEST(InventoryFormats, StampIsSecondsInUTC) {
  // The zero time gives an empty text, which is what leaves the "Last reported" and "Last contact"
  // cells blank for objects that were never heard from.
  EXPECT_EQ(stamp(Time()), "");
  EXPECT_EQ(stamp(at("2024-03-01T09:05:07Z")), "2024-03-01 09:05:07Z");
  // Another zone is shown in UTC, and a fraction is cut, not rounded.
  EXPECT_EQ(stamp(at("2024-03-02T00:30:59.999+02:00")), "2024-03-01 22:30:59Z");
  EXPECT_EQ(yesNo(true), "yes");
  EXPECT_EQ(yesNo(false), "no");
}

TEST(InventoryFormats, AgeOfCutsToTheLargestWholeUnit) {
  // A fixed instant keeps the ages independent of the clock of the machine that runs the test.
  const Time now = at("2024-03-01T12:00:00Z");
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The rows stand on both sides of each change of unit: 59.9 seconds is still "59s" and 60 is
  // "1m"; 47 hours divided by 24 is cut to one day and 48 gives two. A negative age is below one
  // minute, so it stays in seconds and is cut toward zero: -3.2 becomes "-3s".
  struct {
    Duration ago;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {milliseconds(59'900), "59s"},
      {seconds(60), "1m"},
      {minutes(59) + seconds(59), "59m"},
      {hours(1), "1h"},
      {hours(23) + minutes(59), "23h"},
      {hours(24), "1d"},
      {hours(47), "1d"},
      {hours(48), "2d"},
      {hours(24 * 400), "400d"},
      // A report stamped a little ahead of this clock.
      {-milliseconds(500), "0s"},
      {-milliseconds(3'200), "-3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Subtracting the age from now gives the moment to test; a negative age puts that moment after
    // now.
    EXPECT_EQ(ageOf(now.Add(-c.ago), now), c.want);
  }
  // The zero time is caught before any subtraction; otherwise it would show as a very large number
  // of days.
  EXPECT_EQ(ageOf(Time(), now), "never");
}

// ---------------------------------------------------------------------------
// The narrowing by scope.

// Three hosts, of which h3 calls itself a node of c1 without being declared;
// two clusters, c1 declaring its members in capitals; VMs placed on a
// host, on a cluster, on a member host by name alone, and one placed on h2
// that h1 reported last.
struct scopeFixture {
  // None of these hosts has a desired record. The claim that h3 makes to c1 is there to be
  // ignored: a cluster scope must go by the cluster's declared members.
  std::vector<store::HostView> hosts = {
      FromJSON<store::HostView>(R"({"name":"h1"})"),
      FromJSON<store::HostView>(R"({"name":"h2"})"),
      FromJSON<store::HostView>(R"({"name":"h3","status":{"clusterNodeOf":"c1"}})"),
  };
  // "C1" and "H1" are written in capitals while the stored names are lower case, so these records
  // match only if letter case is ignored. The last VM belongs to two host scopes: h2 by placement
  // and h1 by report.
  std::vector<types::VM> vms = {
      FromJSON<types::VM>(R"({"meta":{"name":"on-c1"},"spec":{"placement":{"clusterName":"C1"}}})"),
      FromJSON<types::VM>(R"({"meta":{"name":"on-h1"},"spec":{"placement":{"hostName":"H1"}}})"),
      FromJSON<types::VM>(R"({"meta":{"name":"on-h2"},"spec":{"placement":{"hostName":"h2"}}})"),
      FromJSON<types::VM>(
          R"({"meta":{"name":"seen-on-h1"},"spec":{"placement":{"hostName":"h2"}},"status":{"reportedBy":"h1"}})"),
  };
  std::vector<types::Cluster> clusters = {
      FromJSON<types::Cluster>(R"({"meta":{"name":"c1"},"spec":{"members":["H1","H2"]}})"),
      FromJSON<types::Cluster>(R"({"meta":{"name":"c2"},"spec":{"members":["h3"]}})"),
  };
};

// VMs and clusters keep their name under meta, host views directly. The requires test picks the
// branch at compile time, and the other branch is discarded, so it need not compile for that type.
// Order is kept, which lets the tests check order as well as content.
template <class T>
std::vector<std::string> namesOf(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if constexpr (requires { r.meta.name; }) {
      out.push_back(r.meta.name);
    } else {
      out.push_back(r.name);
    }
  }
  return out;
}

TEST(InventoryScope, NarrowsOrRefuses) {
  using names = std::vector<std::string>;
  const names allVMs = {"on-c1", "on-h1", "on-h2", "seen-on-h1"};
  // Rows that expect a refusal fill in the first two fields and leave the rest empty. For "host:
  // h1" the name is everything after the colon, " h1", so the message has two blanks after "host".
  // For "cluster:C1" the VMs placed on h1 and h2 by host name stay out, although both hosts are
  // members.
  struct {
    std::string scope;
    std::string error;  // the 400 text; empty when the scope is used
    std::string label;
    names hosts, vms, clusters;
  } cases[] = {
      {"", "", "fleet", {"h1", "h2", "h3"}, allVMs, {"c1", "c2"}},
      {"FLEET", "", "fleet", {"h1", "h2", "h3"}, allVMs, {"c1", "c2"}},
      {"host", std::string(kBadScope)},
      {"host:", std::string(kBadScope)},
      {"host:  ", std::string(kBadScope)},
      {"rack:x", std::string(kBadScope)},
      {"fleet:x", std::string(kBadScope)},
      // A blank before the colon belongs to the kind, one after it to the name.
      {"host :h1", std::string(kBadScope)},
      {"host: h1", "host  h1 is not registered"},
      {"host:nope", "host nope is not registered"},
      {"cluster:nope", "cluster nope does not exist"},
      // The label names the object as stored; the reporter counts for a host.
      {"HOST:H1", "", "host h1", {"h1"}, {"on-h1", "seen-on-h1"}, {}},
      {"host:h2", "", "host h2", {"h2"}, {"on-h2", "seen-on-h1"}, {}},
      // Declared members only, and VMs by their cluster only.
      {"cluster:C1", "", "cluster c1", {"h1", "h2"}, {"on-c1"}, {"c1"}},
      {"Cluster:c2", "", "cluster c2", {"h3"}, {}, {"c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("scope \"" + c.scope + "\"");
    // A new fixture for each case. scopeInventory takes its lists by value and moves records out
    // of them, and passing named lists hands it copies.
    scopeFixture f;
    auto got = scopeInventory(f.hosts, f.vms, f.clusters, c.scope);
    // A refusal has no lists or label to compare, so the case ends here. The ASSERT comes first
    // because error() may be read only when there is no value.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->label, c.label);
    // The vectors are compared element by element, so this also checks that the kept records stay
    // in the order they were given in.
    EXPECT_EQ(namesOf(got->hosts), c.hosts);
    EXPECT_EQ(namesOf(got->vms), c.vms);
    EXPECT_EQ(namesOf(got->clusters), c.clusters);
  }
}

// ---------------------------------------------------------------------------
// Sheets read back from generated files.

const Time kNow = at("2024-03-01T12:00:00Z");

// The workbook of inv, read back.
ReadBook generate(const scopedInventory& inv, Time now = kNow) {
  // The clock callback returns the same instant at each call, so the VM and host sheets measure
  // their ages against one known time.
  auto book = buildInventoryWorkbook(inv, now, [now] { return now; });
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // and an empty book returned. The caller's own checks then fail as well.
  if (!book) {
    ADD_FAILURE() << book.error().op << ": " << book.error().err.message();
    return {};
  }
  std::string bytes;
  // The pieces are appended in the order they arrive, so the result does not depend on how the
  // writer splits the file.
  auto sent = (*book)->Send([&](std::string_view b) {
    bytes.append(b);
    return Ok();
  });
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
  ReadBook read = ReadXLSX(bytes);
  EXPECT_EQ(read.error, "");
  return read;
}

// The cells of one row from column A through last, text as it is and
// numbers as "#<number>", so that a cell of the wrong kind shows.
std::vector<std::string> rowOf(const ReadSheet& sheet, int row, char last) {
  std::vector<std::string> out;
  // Columns are stepped as single letters, so this reaches no further than Z. The widest sheets
  // end at Y.
  for (char col = 'A'; col <= last; ++col) {
    const std::string ref = std::string(1, col) + std::to_string(row);
    // A missing cell and a cell with empty text both come out as "". Tests that must tell them
    // apart ask the sheet for the cell itself.
    auto cell = sheet.at(ref);
    out.push_back(!cell ? "" : cell->number ? "#" + cell->text : cell->text);
  }
  return out;
}

// A fleet with every edge the sheets must show, as of kNow.
scopedInventory edgeFleet() {
  // One fleet serves most of the sheet tests, and the counts and rows they expect are worked out
  // from it by hand. Changing a record here usually means changing the Summary counts and the rows
  // of several sheets.
  scopedInventory inv;
  inv.label = "fleet";
  // h1 names its cluster through the declared membership and h2 through its own report, which
  // covers both sources of the Cluster column. h1 is settled at generation 3, h2 has no desired
  // record, and h3 is declared at generation 1 with nothing observed.
  inv.hosts = {
      // Reporting, in a workgroup, blank texts from the hardware, a 25 Gbps
      // adapter without an MTU, switches and vNICs declared.
      FromJSON<store::HostView>(R"({"name":"h1","hasDesired":true,
        "desired":{"meta":{"name":"h1","generation":3},"spec":{
          "clusterMembership":{"clusterName":"c1"},
          "networking":{
            "switches":[{"name":"SET0","teamMembers":["NIC1","NIC2"],"teamingMode":"SwitchIndependent",
                         "loadBalancing":"Dynamic","allowManagementOS":true,"mtuBytes":9014},
                        {"name":"SET1"}],
            "managementVNICs":[{"name":"Mgmt","switchName":"SET0","vlanID":12,
                                "ipConfig":{"address":"10.0.0.21/24"}},
                               {"name":"SMB1","switchName":"SET1","purpose":"Storage","mtuBytes":9000}]}}},
        "hasStatus":true,
        "status":{"observedGeneration":3,"computerName":"H1","domain":"WORKGROUP","agentVersion":"1.2.3",
          "autonomous":true,"inMaintenance":true,
          "inventory":{"osVersion":"10.0.20348","manufacturer":"  ","model":"","cpuModel":"Xeon Gold",
            "cpuMaxMHz":2900,"cpuCores":16,"logicalCPUs":32,"totalMemoryBytes":274877906944,
            "physicalAdapters":[
              {"name":"NIC1","mac":"00-15-5D-00-00-01","ipv4":"10.0.0.21","linkSpeedBps":25000000000,
               "up":true,"isManagement":true},
              {"name":"NIC2","mac":"00-15-5D-00-00-02","linkSpeedBps":2500000000,"mtuBytes":9014}]}},
        "lastContact":"2024-03-01T11:59:30Z","online":true})"),
      // Registered only, silent for two hours, a node of c1 by its own report.
      FromJSON<store::HostView>(R"({"name":"h2","hasStatus":true,
        "status":{"computerName":"H2","domain":"corp.example","clusterNodeOf":"c1","rebootRequired":true},
        "lastContact":"2024-03-01T10:00:00Z"})"),
      // Declared and never reported; its registration named an FQDN.
      FromJSON<store::HostView>(R"({"name":"h3","fqdn":"h3.reg.example","hasDesired":true,
        "desired":{"meta":{"name":"h3","generation":1},"spec":{}}})"),
  };
  // The numbers are picked for their rounding: 1342177280 bytes is 1.25 GiB and shows as 1.3, and
  // 13314398618 bytes shows as 12.4. The second disk of web01 is reported under a lower-case drive
  // letter, so its declared 40 GiB must show instead.
  inv.vms = {
      FromJSON<types::VM>(R"({"meta":{"name":"web01","generation":5,"labels":{"folder":"prod"}},
        "spec":{"placement":{"hostName":"h1"},"computerName":"WEB01","processorCount":4,
          "memoryStartupBytes":1342177280,"dynamicMemory":{"minBytes":0,"maxBytes":0},
          "hyperVGeneration":2,"secureBoot":"On",
          "disks":[{"path":"C:\\VMs\\web01.vhdx","sizeBytes":42949672960},
                   {"path":"D:\\VMs\\data.vhdx","sizeBytes":42949672960}],
          "replication":{"enabled":true},"desiredPowerState":"Running"},
        "status":{"observedGeneration":5,"reportedBy":"H1","powerState":"Running",
          "lastReportedAt":"2024-03-01T11:58:30Z","guestOS":"Windows Server 2022",
          "ipAddress":"10.0.0.50","guestFQDN":"web01.corp.example","memoryDemandBytes":536870912,
          "checkpoints":[{"name":"a","createdAt":"2024-02-01T00:00:00Z"},
                         {"name":"b","createdAt":"2024-02-02T00:00:00Z"}],
          "observed":{"disks":[{"path":"C:\\VMs\\web01.vhdx","sizeBytes":13314398618,"dynamic":true},
                               {"path":"d:\\VMs\\data.vhdx","sizeBytes":13314398618,"dynamic":true}]}}})"),
      // Never reported, placed on a cluster only, replication declared off.
      FromJSON<types::VM>(R"({"meta":{"name":"fresh","generation":1},
        "spec":{"placement":{"clusterName":"c1"},"replication":{"enabled":false}}})"),
      // Reported by a silent host, replication on with a reported record
      // whose state is empty; an observed disk of size 0 does not count.
      FromJSON<types::VM>(R"({"meta":{"name":"quiet","generation":2},
        "spec":{"placement":{"clusterName":"c1"},"replication":{"enabled":true},
          "disks":[{"path":"E:\\q.vhdx","sizeBytes":1073741824,"dynamic":true}]},
        "status":{"observedGeneration":1,"reportedBy":"h2","lastReportedAt":"2024-02-28T11:00:00Z",
          "replication":{"mode":"Primary"},
          "observed":{"disks":[{"path":"E:\\q.vhdx","sizeBytes":0}]}}})"),
  };
  // CSV1 has 71 of 100 GiB free, which brings out the cut to 28%. The volume "empty" has size 0
  // and "odd" has more free than its size, the two cases where no percentage can be told.
  inv.clusters = {
      FromJSON<types::Cluster>(R"({"meta":{"name":"c1","generation":2},
        "spec":{"members":["h1","h2"],"witness":{"type":"FileShare"}},
        "status":{"observedGeneration":2,"phase":"Ready","functionalLevel":12,"stateUnreadable":true,
          "conditions":[{"type":"Healthy","status":false,"message":"node h2 is down"}],
          "nodes":[{"name":"h1","state":"Up"},{"name":"h2","state":"Down"}],
          "witness":{"type":"FileShare","state":"Online","quorumType":"NodeAndFileShareMajority"},
          "csvs":[{"name":"CSV1","sizeBytes":107374182400,"freeBytes":76235669504,"state":"Online",
                   "operational":"OK","ownerNode":"h1"},
                  {"name":"CSV2","sizeBytes":107374182400,"freeBytes":53687091200,"health":"Healthy",
                   "detachedReason":" "},
                  {"name":"empty"},
                  {"name":"odd","sizeBytes":10,"freeBytes":11,"detachedReason":"NoDiskIO"}]}})"),
      // Witness declared only; the first false condition with a message.
      FromJSON<types::Cluster>(R"({"meta":{"name":"c2","generation":1},
        "spec":{"witness":{"type":"Cloud"}},
        "status":{"witness":{"type":"Cloud","quorumType":"NodeMajority"},
          "conditions":[{"type":"A","status":true,"message":"fine"},{"type":"B","status":false},
                        {"type":"Quorum","status":false,"message":"lost quorum"}]}})"),
  };
  return inv;
}

// Reads the raw sheet XML as well as the cells. The sheet writers discard the results of their
// formatting calls, so a refused pane, filter, style or picture would raise no error and shows up
// only in checks like these.
TEST(InventorySheets, TheWorkbookFrame) {
  ReadBook book = generate(edgeFleet());
  // The order matters as well as the names: buildInventoryWorkbook hands the sheets to their
  // writers by index.
  EXPECT_THAT(book.sheetNames, ElementsAreArray(kInventorySheets));

  const ReadSheet& vms = book.sheet("Virtual machines");
  EXPECT_THAT(vms.xml, HasSubstr(R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)"));
  EXPECT_THAT(vms.xml, HasSubstr(R"(<autoFilter ref="A1:Y1"/>)"));
  // Every data sheet has its header row, styled, frozen and filtered over
  // exactly its own columns.
  const std::pair<const char*, const char*> ranges[] = {
      {"Virtual machines", "A1:Y1"}, {"Disks", "A1:G1"},      {"Hosts", "A1:Y1"},
      {"Clusters", "A1:K1"},         {"Volumes", "A1:J1"},    {"Net-Phys", "A1:H1"},
      {"Net-Switch", "A1:G1"},       {"Net-Port", "A1:G1"}};
  for (const auto& [name, range] : ranges) {
    SCOPED_TRACE(name);
    const ReadSheet& s = book.sheet(name);
    EXPECT_THAT(s.xml, HasSubstr(std::string("<autoFilter ref=\"") + range + "\"/>"));
    EXPECT_THAT(s.xml, HasSubstr(R"(state="frozen")"));
    EXPECT_THAT(s.xml, HasSubstr(R"(<row r="1" )"));
    EXPECT_THAT(s.xml, HasSubstr(R"(ht="20" customHeight="1")"));
    // In a range such as "A1:Y1" the character at index 3 is the last column's letter. This holds
    // while the ranges end in a single-letter column.
    const char lastCol = range[3];
    const std::string lastRef = std::string(1, lastCol) + "1";
    // The first and the last header cell stand for the whole row, which is written with one style
    // in one call.
    for (const std::string& ref : {std::string("A1"), lastRef}) {
      auto cell = s.at(ref);
      // Fatal, because the cell is read through on the next lines.
      ASSERT_TRUE(cell.has_value()) << ref;
      EXPECT_FALSE(cell->number);
      const auto style = book.style(cell->style);
      EXPECT_THAT(style.font, HasSubstr("<b/>"));
      // The file stores colours with a leading opacity byte, so 0xFFFFFF given to the writer reads
      // back as FFFFFFFF and the blue 0x2F80ED as FF2F80ED.
      EXPECT_THAT(style.font, HasSubstr(R"(rgb="FFFFFFFF")"));
      EXPECT_THAT(style.fill, HasSubstr(R"(patternType="solid")"));
      EXPECT_THAT(style.fill, HasSubstr(R"(rgb="FF2F80ED")"));
      EXPECT_THAT(style.alignment, HasSubstr(R"(vertical="center")"));
    }
    // The cell just right of the last header must not exist, so an extra header would be noticed.
    // For the sheets that end at Y this looks at Z1.
    EXPECT_FALSE(s.at(std::string(1, static_cast<char>(lastCol + 1)) + "1").has_value());
  }

  // The Summary has no header, pane or filter, and carries the logo at A1.
  const ReadSheet& summary = book.sheet("Summary");
  EXPECT_THAT(summary.xml, Not(HasSubstr("<pane")));
  EXPECT_THAT(summary.xml, Not(HasSubstr("<autoFilter")));
  // Looked up by the same name the Summary writer uses. The writer leaves the picture out when the
  // name is not found, so a missing logo has to be caught here.
  const EmbeddedFile* logo = embedded::rest_logo().Find("icon-512.png");
  ASSERT_NE(logo, nullptr);
  ASSERT_TRUE(book.parts.contains("xl/media/image1.png"));
  // The picture is stored byte for byte; the scale affects only how large it is drawn.
  EXPECT_EQ(book.parts["xl/media/image1.png"], logo->bytes());
  const std::string& drawing = book.parts["xl/drawings/drawing1.xml"];
  EXPECT_THAT(drawing, HasSubstr("<xdr:from><xdr:col>0</xdr:col><xdr:colOff>0</xdr:colOff>"
                                 "<xdr:row>0</xdr:row>"));
  EXPECT_THAT(drawing, HasSubstr(R"(noChangeAspect="1")"));
  // A drawing shows on a sheet only through that sheet's relationship part, and sheet1 is the
  // Summary because it is added first.
  EXPECT_THAT(book.parts["xl/worksheets/_rels/sheet1.xml.rels"], HasSubstr("drawing1.xml"));
}

TEST(InventorySheets, Summary) {
  scopedInventory inv = edgeFleet();
  // The lists still hold the whole fleet. The sheet must print the label it is given and count the
  // lists as they stand, without narrowing anything again.
  inv.label = "cluster c1";
  ReadBook book = generate(inv, at("2024-03-02T00:30:59.9+02:00"));
  const ReadSheet& s = book.sheet("Summary");
  // Entry 0 is row 8, and the empty entries are rows 10 and 18. h2 and h3 are not checking in.
  // Only h3 counts as not honoured: it has generation 1 against observed 0, while h2 has no
  // desired record. Of the VMs only web01 reports "Running".
  const std::vector<std::vector<std::string>> want = {
      {"Exported (UTC)", "2024-03-01 22:30:59Z"},
      {"Scope", "cluster c1"},
      {"", ""},
      {"Hosts", "#3"},
      {"  not checking in", "#2"},
      {"  running on cached state (autonomous)", "#1"},
      // h3 never reported; h1 honours generation 3.
      {"  desired state not yet honoured", "#1"},
      {"Clusters", "#2"},
      {"Virtual machines", "#3"},
      {"  running", "#1"},
      {"", ""},
      {"How to read this workbook", ""},
      {"Every row carries its own 'last heard from' and 'age'. This is a snapshot: a row", ""},
      {"from a host that stopped reporting hours ago looks exactly like a live one unless", ""},
      {"you read those columns. Rows marked autonomous were being enforced from cached", ""},
      {"state with the centre unreachable, so their host had not confirmed anything recent.", ""},
      {"'Generation' is the configuration the centre asked for and 'Observed generation' is", ""},
      {"what the host had actually applied. Where they differ, the object had not settled.", ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(8 + i));
    EXPECT_EQ(rowOf(s, static_cast<int>(8 + i), 'B'), want[i]);
  }
  // Row 25 is the last line of the reading guide, so nothing may be written below it.
  EXPECT_EQ(s.lastRow(), 25);
  for (int row = 1; row < 8; ++row) {
    for (char col : {'A', 'B'}) {
      // Asks whether the cell exists, not what it holds, so even an empty text written above row 8
      // in these two columns would fail.
      EXPECT_FALSE(s.at(std::string(1, col) + std::to_string(row))) << col << row;
    }
  }

  // The writer counts rows and columns from 0, so its position (1, 2) is C2 here.
  EXPECT_EQ(s.text("C2"), "WENDREL");
  auto title = book.style(s.at("C2")->style);
  EXPECT_THAT(title.font, HasSubstr("<b/>"));
  EXPECT_THAT(title.font, HasSubstr(R"(<sz val="22"/>)"));
  EXPECT_THAT(title.font, HasSubstr(R"(rgb="FF2F80ED")"));
  EXPECT_EQ(s.text("C3"), "Hyper-V control plane \u2014 inventory export");
  auto subtitle = book.style(s.at("C3")->style);
  EXPECT_THAT(subtitle.font, HasSubstr("<i/>"));
  EXPECT_THAT(subtitle.font, HasSubstr(R"(<sz val="11"/>)"));
  EXPECT_THAT(subtitle.font, HasSubstr(R"(rgb="FF6B7280")"));

  // The file holds a slightly larger width than the one asked for: 46 is stored as 46.7109375.
  // Columns count from 1 in the XML and from 0 in the call.
  EXPECT_THAT(s.xml, HasSubstr(R"(<col min="1" max="1" width="46.7109375" customWidth="1"/>)"));
  EXPECT_THAT(s.xml, HasSubstr(R"(<col min="2" max="2" width="26.7109375" customWidth="1"/>)"));
  EXPECT_THAT(s.xml, HasSubstr(R"(<row r="1" ht="46" customHeight="1")"));
}

TEST(InventorySheets, VirtualMachines) {
  ReadBook book = generate(edgeFleet());
  const ReadSheet& s = book.sheet("Virtual machines");
  // The headers are spelled out here and not taken from the writer, so a renamed, moved or dropped
  // column fails. The row tests below rely on the same order.
  EXPECT_EQ(rowOf(s, 1, 'Y'),
            (std::vector<std::string>{
                "VM", "Computer name", "Guest FQDN", "Guest OS", "Power", "Host", "Cluster",
                "Folder", "vCPU", "Memory startup (GiB)", "Dynamic memory", "Memory demand (GiB)",
                "IPv4", "Disks", "Gen", "Secure Boot", "Checkpoints", "Replication", "Generation",
                "Observed generation", "Settled", "Reported by", "Last reported (UTC)", "Age",
                "Host reporting"}));
  // The VM was last reported at 11:58:30, 90 seconds before kNow, which is cut to "1m". Its
  // reporter "H1" matches the online host h1 despite the capital. The "#" marks cells that must be
  // numbers.
  EXPECT_EQ(rowOf(s, 2, 'Y'),
            (std::vector<std::string>{
                "web01", "WEB01", "web01.corp.example", "Windows Server 2022", "Running", "h1", "",
                "prod", "#4", "#1.3", "yes", "#0.5", "10.0.0.50", "#2", "#2", "On", "#2",
                "enabled", "#5", "#5", "yes", "H1", "2024-03-01 11:58:30Z", "1m",
                "checking in"}));
  // This VM has neither a placement host nor a reporter, so the Host cell stays empty. Numbers
  // that nobody reported show as 0, not as blanks, and generation 1 against observed 0 is not
  // settled.
  EXPECT_EQ(rowOf(s, 3, 'Y'),
            (std::vector<std::string>{"fresh", "", "", "", "", "", "c1", "", "#0", "#0", "no",
                                      "#0", "", "#0", "#0", "", "#0", "", "#1", "#0", "no", "", "",
                                      "never", "NOT CHECKING IN"}));
  // The host falls back to the reporter; the reported replication state is
  // shown even when empty.
  EXPECT_EQ(rowOf(s, 4, 'Y'),
            (std::vector<std::string>{"quiet", "", "", "", "", "h2", "c1", "", "#0", "#0", "no",
                                      "#0", "", "#1", "#0", "", "#0", "", "#2", "#1", "no", "h2",
                                      "2024-02-28 11:00:00Z", "2d", "NOT CHECKING IN"}));
  // A header and three VMs: each VM gives exactly one row.
  EXPECT_EQ(s.lastRow(), 4);
  EXPECT_THAT(s.xml, HasSubstr(R"(<col min="1" max="3" width="24.7109375" customWidth="1"/>)"));
}

TEST(InventorySheets, HostReportingLooksAtTheScopedHostsOnly) {
  // Sets just the two fields that the lookup reads: the name, in either case, and the online flag.
  auto hostOnline = [](const char* name, bool online) {
    store::HostView v;
    v.name = name;
    v.online = online;
    return v;
  };
  // Placement and reporter name different hosts, so the result shows which of the two is looked
  // up: the reporter.
  types::VM vm = FromJSON<types::VM>(
      R"({"meta":{"name":"v"},"spec":{"placement":{"hostName":"h1"}},"status":{"reportedBy":"h2"}})");
  struct {
    const char* name;
    std::vector<store::HostView> hosts;
    const char* want;
  } cases[] = {
      {"reporter online", {hostOnline("h1", false), hostOnline("H2", true)}, "checking in"},
      {"reporter offline", {hostOnline("h2", false)}, "NOT CHECKING IN"},
      // A host scope holds only the placement host: the reporter is not
      // looked up, however it is doing.
      {"reporter out of scope", {hostOnline("h1", true)}, "NOT CHECKING IN"},
      {"later duplicate offline", {hostOnline("h2", true), hostOnline("H2", false)},
       "NOT CHECKING IN"},
      {"later duplicate online", {hostOnline("H2", false), hostOnline("h2", true)},
       "checking in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clusters are left out and stay empty, since the VM sheet does not use them. Y2 is the last
    // column of the first data row.
    ReadBook book = generate({.hosts = c.hosts, .vms = {vm}, .label = "fleet"});
    EXPECT_EQ(book.sheet("Virtual machines").text("Y2"), c.want);
  }
}

TEST(InventorySheets, Disks) {
  ReadBook book = generate(edgeFleet());
  const ReadSheet& s = book.sheet("Disks");
  // Size and Dynamic may come from the host's report, while the path is always the declared one.
  EXPECT_EQ(rowOf(s, 1, 'G'), (std::vector<std::string>{"VM", "Disk #", "Path", "Size (GiB)",
                                                        "Dynamic", "Generation",
                                                        "Observed generation"}));
  // As reported under the same path; as declared where the path differs in
  // letter case or the reported size is 0. A VM without disks has no row.
  EXPECT_EQ(rowOf(s, 2, 'G'), (std::vector<std::string>{"web01", "#1", "C:\\VMs\\web01.vhdx",
                                                        "#12.4", "yes", "#5", "#5"}));
  // 42949672960 bytes is 40 GiB. The declaration does not say that the disk is dynamic, so "no"
  // shows even though the report under the other spelling says it is.
  EXPECT_EQ(rowOf(s, 3, 'G'), (std::vector<std::string>{"web01", "#2", "D:\\VMs\\data.vhdx",
                                                        "#40", "no", "#5", "#5"}));
  // The count starts again at 1 for the next VM. The reported size of 0 is passed over, so the
  // declared 1073741824 bytes show as 1.
  EXPECT_EQ(rowOf(s, 4, 'G'),
            (std::vector<std::string>{"quiet", "#1", "E:\\q.vhdx", "#1", "yes", "#2", "#1"}));
  // Two disks of web01, one of quiet and the header make four rows; the VM "fresh" declares no
  // disks.
  EXPECT_EQ(s.lastRow(), 4);
  EXPECT_THAT(s.xml, HasSubstr(R"(<col min="1" max="1" width="24.7109375" customWidth="1"/>)"));
  // The Path column gets its own width because full paths are long; columns B and D to G keep the
  // default.
  EXPECT_THAT(s.xml, HasSubstr(R"(<col min="3" max="3" width="60.7109375" customWidth="1"/>)"));
}

TEST(InventorySheets, Hosts) {
  ReadBook book = generate(edgeFleet());
  const ReadSheet& s = book.sheet("Hosts");
  EXPECT_EQ(rowOf(s, 1, 'Y'),
            (std::vector<std::string>{
                "Host", "FQDN", "Computer name", "Domain", "Cluster", "OS", "Agent version",
                "Manufacturer", "Model", "CPU model", "CPU max MHz", "CPU cores",
                "Logical processors", "Memory (GiB)", "Physical adapters", "Managed",
                "Generation", "Observed generation", "Settled", "Autonomous (centre unreachable)",
                "Reboot required", "Maintenance", "Last contact (UTC)", "Age", "Checking in"}));
  // The workgroup leaves the FQDN empty although the Domain column still shows it. The blank
  // manufacturer and the empty model both read "NA", 274877906944 bytes is 256 GiB, and the last
  // contact was 30 seconds before kNow.
  EXPECT_EQ(rowOf(s, 2, 'Y'),
            (std::vector<std::string>{"h1", "", "H1", "WORKGROUP", "c1", "10.0.20348", "1.2.3",
                                      "NA", "NA", "Xeon Gold", "#2900", "#16", "#32", "#256", "#2",
                                      "yes", "#3", "#3", "yes", "yes", "no", "yes",
                                      "2024-03-01 11:59:30Z", "30s", "yes"}));
  // Generation and observed generation are both 0 here, yet Settled is "no" because the host is
  // not managed. The FQDN is put together from the reported computer name and domain.
  EXPECT_EQ(rowOf(s, 3, 'Y'),
            (std::vector<std::string>{"h2", "H2.corp.example", "H2", "corp.example", "c1", "", "",
                                      "NA", "NA", "NA", "#0", "#0", "#0", "#0", "#0", "no", "#0",
                                      "#0", "no", "no", "yes", "no", "2024-03-01 10:00:00Z", "2h",
                                      "NO"}));
  // The registered FQDN shows although the host has reported neither a computer name nor a domain.
  // With no contact at all the time cell is empty and the age reads "never".
  EXPECT_EQ(rowOf(s, 4, 'Y'),
            (std::vector<std::string>{"h3", "h3.reg.example", "", "", "", "", "", "NA", "NA",
                                      "NA", "#0", "#0", "#0", "#0", "#0", "yes", "#1", "#0", "no",
                                      "no", "no", "no", "", "never", "NO"}));
  EXPECT_EQ(s.lastRow(), 4);
  EXPECT_THAT(s.xml, HasSubstr(R"(<col min="1" max="2" width="26.7109375" customWidth="1"/>)"));
}

TEST(InventorySheets, HostFQDN) {
  // The first row has a workgroup as well as a registered name, which shows that the registered
  // name is taken before the domain is looked at. The last two rows lack one half each, and no
  // half name may be shown.
  struct {
    const char* view;
    const char* want;
  } cases[] = {
      {R"({"fqdn":"reg.example","status":{"computerName":"H","domain":"WORKGROUP"}})", "reg.example"},
      {R"({"status":{"computerName":"H","domain":"corp.example"}})", "H.corp.example"},
      {R"({"status":{"computerName":"H","domain":"WORKGROUP"}})", ""},
      {R"({"status":{"computerName":"H","domain":"WorkGroup"}})", ""},
      {R"({"status":{"computerName":"H"}})", ""},
      {R"({"status":{"domain":"corp.example"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    EXPECT_EQ(hostFQDN(FromJSON<store::HostView>(c.view)), c.want);
  }
}

TEST(InventorySheets, ClustersAndVolumes) {
  ReadBook book = generate(edgeFleet());
  const ReadSheet& c = book.sheet("Clusters");
  // Quorum and Witness both draw on the reported witness, but only Witness has a declared value to
  // fall back on.
  EXPECT_EQ(rowOf(c, 1, 'K'),
            (std::vector<std::string>{"Cluster", "Members", "Node states", "Quorum", "Witness",
                                      "Functional level", "Generation", "Observed generation",
                                      "Settled", "Phase", "Message"}));
  // An unreadable state beats a failed condition.
  EXPECT_EQ(rowOf(c, 2, 'K'),
            (std::vector<std::string>{"c1", "h1; h2", "h1=Up; h2=Down", "NodeAndFileShareMajority",
                                      "FileShare (Online)", "#12", "#2", "#2", "yes", "Ready",
                                      "cluster state could not be read at last report"}));
  // Without a reported witness state the declared type shows.
  EXPECT_EQ(rowOf(c, 3, 'K'),
            (std::vector<std::string>{"c2", "", "", "NodeMajority", "Cloud", "#0", "#1", "#0",
                                      "no", "", "Quorum: lost quorum"}));
  // Two clusters and the header. Nodes and members are joined into one cell and add no rows.
  EXPECT_EQ(c.lastRow(), 3);
  EXPECT_THAT(c.xml, HasSubstr(R"(<col min="1" max="3" width="30.7109375" customWidth="1"/>)"));

  const ReadSheet& v = book.sheet("Volumes");
  EXPECT_EQ(rowOf(v, 1, 'J'),
            (std::vector<std::string>{"Cluster", "Volume (CSV)", "Size (GiB)", "Free (GiB)",
                                      "Used %", "State", "Health", "Operational", "Owner node",
                                      "Detached reason"}));
  // 29 GiB used of 100 is cut to 28%.
  EXPECT_EQ(rowOf(v, 2, 'J'),
            (std::vector<std::string>{"c1", "CSV1", "#100", "#71", "28%", "Online", "not reported",
                                      "OK", "h1", "NA"}));
  // 50 of 100 GiB gives a share of exactly 0.5, so the cut to whole percent loses nothing. The
  // detached reason is a single blank and counts as not given.
  EXPECT_EQ(rowOf(v, 3, 'J'),
            (std::vector<std::string>{"c1", "CSV2", "#100", "#50", "50%", "", "Healthy",
                                      "not reported", "", "NA"}));
  // With a size of 0 there is no share to compute, so Used % is empty and not "0%".
  EXPECT_EQ(rowOf(v, 4, 'J'), (std::vector<std::string>{"c1", "empty", "#0", "#0", "", "",
                                                        "not reported", "not reported", "", "NA"}));
  // Sizes of 10 and 11 bytes both round to 0 GiB, but the percentage works on the bytes. It sees
  // more free than there is space and leaves the cell empty.
  EXPECT_EQ(rowOf(v, 5, 'J'), (std::vector<std::string>{"c1", "odd", "#0", "#0", "", "",
                                                        "not reported", "not reported", "",
                                                        "NoDiskIO"}));
  // The four volumes belong to c1. The second cluster reports none and adds no row, not even an
  // empty one.
  EXPECT_EQ(v.lastRow(), 5);
  EXPECT_THAT(v.xml, HasSubstr(R"(<col min="1" max="2" width="30.7109375" customWidth="1"/>)"));
}

TEST(InventorySheets, Networks) {
  ReadBook book = generate(edgeFleet());
  const ReadSheet& phys = book.sheet("Net-Phys");
  EXPECT_EQ(rowOf(phys, 1, 'H'),
            (std::vector<std::string>{"Host", "Adapter", "MAC", "IPv4", "Link speed (Gbps)", "MTU",
                                      "Status", "Role"}));
  // 25000000000 bits per second is 25 Gbps. The adapter reports no MTU, so that cell is empty and
  // not "0".
  EXPECT_EQ(rowOf(phys, 2, 'H'),
            (std::vector<std::string>{"h1", "NIC1", "00-15-5D-00-00-01", "10.0.0.21", "#25", "",
                                      "up", "management"}));
  // Not rounded; the MTU is text.
  EXPECT_EQ(rowOf(phys, 3, 'H'), (std::vector<std::string>{"h1", "NIC2", "00-15-5D-00-00-02", "",
                                                           "#2.5", "9014", "down", ""}));
  // h2 and h3 report no adapters, so they do not appear on this sheet.
  EXPECT_EQ(phys.lastRow(), 3);

  // Declared only, and only for hosts with a desired record.
  const ReadSheet& sw = book.sheet("Net-Switch");
  EXPECT_EQ(rowOf(sw, 1, 'G'),
            (std::vector<std::string>{"Host", "Switch", "Teaming mode", "Load balancing",
                                      "Team members", "MTU", "Management OS allowed"}));
  EXPECT_EQ(rowOf(sw, 2, 'G'), (std::vector<std::string>{"h1", "SET0", "SwitchIndependent",
                                                         "Dynamic", "NIC1; NIC2", "9014", "yes"}));
  // The second switch declares only its name. An absent list of team members joins to an empty
  // text, and the undeclared switch flag reads "no".
  EXPECT_EQ(rowOf(sw, 3, 'G'), (std::vector<std::string>{"h1", "SET1", "", "", "", "", "no"}));
  EXPECT_EQ(sw.lastRow(), 3);

  const ReadSheet& port = book.sheet("Net-Port");
  EXPECT_EQ(rowOf(port, 1, 'G'), (std::vector<std::string>{"Host", "vNIC", "Switch", "Purpose",
                                                           "VLAN", "IPv4", "MTU"}));
  // The address is shown with its prefix length, just as it was declared.
  EXPECT_EQ(rowOf(port, 2, 'G'),
            (std::vector<std::string>{"h1", "Mgmt", "SET0", "", "#12", "10.0.0.21/24", ""}));
  // A VLAN that is not declared shows as the number 0. The MTU is text, hence "9000" without the
  // mark for numbers.
  EXPECT_EQ(rowOf(port, 3, 'G'),
            (std::vector<std::string>{"h1", "SMB1", "SET1", "Storage", "#0", "", "9000"}));
  EXPECT_EQ(port.lastRow(), 3);
}

TEST(InventorySheets, AHostScopeKeepsEveryHeader) {
  scopedInventory all = edgeFleet();
  // Narrows the same fleet through the real scope step, so scope and sheets are tested together as
  // the route uses them.
  auto inv = scopeInventory(all.hosts, all.vms, all.clusters, "host:h2");
  ASSERT_TRUE(inv.has_value()) << inv.error().message();
  ReadBook book = generate(*inv);
  EXPECT_THAT(book.sheetNames, ElementsAreArray(kInventorySheets));
  EXPECT_EQ(book.sheet("Summary").text("B9"), "host h2");
  // A count of zero is still written as a number, so the Summary does not leave the reader with a
  // blank.
  EXPECT_EQ(book.sheet("Summary").number("B15"), 0);
  // h2 has no desired record and reports no adapter.
  const std::pair<const char*, const char*> headerOnly[] = {
      {"Clusters", "Cluster"}, {"Volumes", "Cluster"}, {"Net-Phys", "Host"},
      {"Net-Switch", "Host"},  {"Net-Port", "Host"}};
  for (const auto& [name, first] : headerOnly) {
    SCOPED_TRACE(name);
    // Row 1 is the last row, so the sheet holds its header and no data. Keeping empty sheets gives
    // workbooks of any scope the same layout.
    EXPECT_EQ(book.sheet(name).lastRow(), 1);
    EXPECT_EQ(book.sheet(name).text("A1"), first);
  }
  // The VM h2 reported last is in, though placed on the cluster only.
  EXPECT_EQ(book.sheet("Virtual machines").text("A2"), "quiet");
  // The header and one VM. The others neither name h2 as their placement nor were last reported by
  // it.
  EXPECT_EQ(book.sheet("Virtual machines").lastRow(), 2);
  EXPECT_EQ(book.sheet("Hosts").text("A2"), "h2");
}

TEST(InventorySheets, LeavesNoFileBehind) {
  ::wendrel::testing::TempDir tmp("inventory");
  ASSERT_FALSE(tmp.path().empty());
  // Counts what lies directly in the folder, so a workbook's private folder counts as one entry
  // whatever it contains.
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(tmp.path()),
                         std::filesystem::directory_iterator());
  };
  {
    // The block decides how long the workbook lives: its folder has to stay while the book can
    // still be sent and go when the book is destroyed.
    auto book = buildInventoryWorkbook(edgeFleet(), kNow, [] { return kNow; }, tmp.path());
    ASSERT_TRUE(book.has_value()) << book.error().err.message();
    // The workbook is closed by now, but its folder remains because Send has yet to read from it.
    EXPECT_EQ(entries(), 1);
  }
  EXPECT_EQ(entries(), 0);
  {
    // Given up before it is written.
    auto book = xlsx::Workbook::Create(tmp.path());
    ASSERT_TRUE(book.has_value()) << book.error().message();
    ASSERT_TRUE((*book)->AddSheet("Summary").has_value());
    // The folder exists from Create on, before Close has written the file, so a book that is given
    // up early has something to clean up too.
    EXPECT_EQ(entries(), 1);
  }
  EXPECT_EQ(entries(), 0);
}

TEST(InventorySheets, AFileThatCannotBeWrittenIsAnError) {
  ::wendrel::testing::TempDir tmp("inventory");
  ASSERT_FALSE(tmp.path().empty());
  auto book = xlsx::Workbook::Create(tmp.path());
  ASSERT_TRUE(book.has_value()) << book.error().message();
  ASSERT_TRUE((*book)->AddSheet("Summary").has_value());
  // The workbook's folder is gone before the file is written.
  std::filesystem::remove_all(std::filesystem::directory_iterator(tmp.path())->path());
  // Close is the step that reports a file that cannot be written; buildInventoryWorkbook turns
  // this into "export: write workbook".
  EXPECT_FALSE((*book)->Close().has_value());
  bool called = false;
  auto sent = (*book)->Send([&](std::string_view) {
    called = true;
    return Ok();
  });
  EXPECT_FALSE(sent.has_value());
  // After a failed Close the sink must not be called even once, so no part of a broken file can
  // reach a receiver.
  EXPECT_FALSE(called);
}

// ---------------------------------------------------------------------------
// The route over both stores.

template <class Factory>
class InventoryExport : public testing::StoreServerTest<Factory> {
 protected:
  // The store clock starts at the system's time, whole seconds: a host's
  // online flag is judged on the system clock against the contact the
  // store stamps.
  InventoryExport()
      : testing::StoreServerTest<Factory>(
            {.failing = true, .start = Time::FromUnix(Time::Now().Unix())}) {}

  // The set-up of the live check: c1 declares h1 and h2; a VM on c1 with a
  // 40 GiB disk; h1 reports, in a workgroup, with a blank manufacturer and a
  // 25 Gbps adapter, and c1 reports CSV1 at 100 GiB with 71 free. h2 never
  // reports.
  void fill() {
    // The ASSERTs below end this function only, not the test that called it. A failed set-up is
    // still reported, but the test goes on with a store that is partly filled.
    auto& s = this->S();
    ASSERT_TRUE(s.PutCluster(Context(), testing::ClusterOf("c1", R"({"members":["h1","h2"]})")).has_value());
    ASSERT_TRUE(s.PutDesiredHost(Context(), testing::HostOf("h1", "{}")).has_value());
    ASSERT_TRUE(s.PutDesiredHost(Context(), testing::HostOf("h2", "{}")).has_value());
    types::VM vm = FromJSON<types::VM>(
        R"({"meta":{"name":"vm1"},"spec":{"placement":{"clusterName":"c1"},"processorCount":2,
            "memoryStartupBytes":4294967296,"desiredPowerState":"Running",
            "disks":[{"path":"C:\\ClusterStorage\\CSV1\\vm1.vhdx","sizeBytes":42949672960}]}})");
    ASSERT_TRUE(s.PutVM(Context(), vm).has_value());
    // Observed generation 1 equals the generation of a desired record stored once, so h1 counts as
    // honouring its spec and h2, which never reports, is the only one that does not.
    auto status = FromJSON<types::HostStatus>(
        R"({"phase":"Ready","observedGeneration":1,"computerName":"H1","domain":"WORKGROUP",
            "inventory":{"manufacturer":" ","physicalAdapters":[
              {"name":"NIC1","linkSpeedBps":25000000000,"up":true}]}})");
    ASSERT_TRUE(s.PutStatus(Context(), "h1", status).has_value());
    auto cs = FromJSON<types::ClusterStatus>(
        R"({"csvs":[{"name":"CSV1","sizeBytes":107374182400,"freeBytes":76235669504}]})");
    ASSERT_TRUE(s.PutClusterStatus(Context(), "c1", cs).has_value());
  }

  std::string fileName() const {
    // The name is built from the store clock after the request, so it matches only while that
    // clock stands still between the two.
    return "wendrel-inventory-" + fileStamp(this->clock_.Now()) + ".xlsx";
  }
};
// Runs each typed test below once per store, so both must give the same workbook and the same
// audit entries.
TYPED_TEST_SUITE(InventoryExport, testing::BothStores, testing::FactoryNames);

TYPED_TEST(InventoryExport, TheFleet) {
  this->fill();
  auto rec = this->call("GET", "/api/v1/export/inventory.xlsx");
  // Fatal, and with the body as its message: an error reply cannot be read as a workbook, and its
  // text tells what failed.
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().get("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(rec.headers().get("Content-Disposition"),
            "attachment; filename=\"" + this->fileName() + "\"");
  EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store");
  // No sheet shows a screen, so none is read.
  EXPECT_EQ(this->failing_->Calls("ListVMs"), 0);
  EXPECT_EQ(this->failing_->Calls("ListVMsWithoutScreens"), 1);

  ReadBook book = ReadXLSX(rec.body());
  ASSERT_EQ(book.error, "");
  EXPECT_THAT(book.sheetNames, ElementsAreArray(kInventorySheets));
  const ReadSheet& summary = book.sheet("Summary");
  // The export time in the sheet and the one in the file name come from a single reading of the
  // clock in the handler, so the two agree.
  EXPECT_EQ(summary.text("B8"), stamp(this->clock_.Now()));
  EXPECT_EQ(summary.text("B9"), "fleet");
  EXPECT_EQ(summary.number("B11"), 2);
  EXPECT_EQ(summary.number("B12"), 1);  // h2 never reported
  EXPECT_EQ(summary.number("B14"), 1);  // nor honoured its spec
  EXPECT_EQ(summary.number("B15"), 1);
  EXPECT_EQ(summary.number("B16"), 1);
  const ReadSheet& hosts = book.sheet("Hosts");
  EXPECT_EQ(hosts.text("A2"), "h1");
  EXPECT_EQ(hosts.text("B2"), "");
  EXPECT_EQ(hosts.text("H2"), "NA");
  // The flag depends on the start time given in the constructor: the contact stamped for h1 has to
  // be recent by the system clock as well.
  EXPECT_EQ(hosts.text("Y2"), "yes");
  EXPECT_EQ(hosts.text("A3"), "h2");
  EXPECT_EQ(hosts.text("X3"), "never");
  EXPECT_EQ(hosts.text("Y3"), "NO");
  // The same 71 of 100 GiB as in the sheet tests, here after a round trip through the store.
  EXPECT_EQ(book.sheet("Volumes").text("E2"), "28%");
  EXPECT_EQ(book.sheet("Net-Phys").number("E2"), 25);
  EXPECT_EQ(book.sheet("Disks").number("D2"), 40);
  EXPECT_EQ(book.sheet("Virtual machines").text("G2"), "c1");

  auto audits = this->jobsOfKind("ExportInventory");
  // Fatal, because the entry is read by index below. One export leaves exactly one audit entry.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].hostName, "centre");
  EXPECT_EQ(audits[0].state, "Succeeded");
  EXPECT_EQ(audits[0].message, "exported the fleet inventory workbook (2 hosts, 1 VMs, 1 clusters)");
  EXPECT_EQ(audits[0].params, (types::JobParams{{"file", this->fileName()}, {"scope", "fleet"}}));
}

TYPED_TEST(InventoryExport, AHostScope) {
  this->fill();
  // "%20" decodes to a blank. The handler trims the ends of the whole value, and the scope step
  // then ignores letter case, so " HOST:H1 " finds h1.
  auto rec = this->call("GET", "/api/v1/export/inventory.xlsx?scope=%20HOST:H1%20");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  ReadBook book = ReadXLSX(rec.body());
  ASSERT_EQ(book.error, "");
  EXPECT_EQ(book.sheet("Summary").text("B9"), "host h1");
  // The fleet has a cluster with a volume, but a host scope takes in no clusters, so both sheets
  // keep just their header.
  EXPECT_EQ(book.sheet("Clusters").lastRow(), 1);
  EXPECT_EQ(book.sheet("Volumes").lastRow(), 1);
  auto audits = this->jobsOfKind("ExportInventory");
  ASSERT_EQ(audits.size(), 1u);
  // The words stay plural for one.
  EXPECT_EQ(audits[0].message,
            "exported the host h1 inventory workbook (1 hosts, 0 VMs, 0 clusters)");
  // The audit keeps the label with the stored name, not the text as it was typed in the query.
  EXPECT_EQ(audits[0].params.at("scope"), "host h1");
}

TYPED_TEST(InventoryExport, RefusedScopes) {
  this->fill();
  // "host%20:h1" arrives as "host :h1". The blank is inside the value, so trimming the ends does
  // not remove it, and the kind "host " is not known.
  struct {
    const char* query;
    std::string message;
  } cases[] = {
      {"rack:x", std::string(kBadScope)},
      {"host", std::string(kBadScope)},
      {"host%20:h1", std::string(kBadScope)},
      {"host:%20h1", "host  h1 is not registered"},
      {"cluster:c9", "cluster c9 does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rec = this->call("GET", std::string("/api/v1/export/inventory.xlsx?scope=") + c.query);
    EXPECT_EQ(rec.code(), 400);
    // The reason goes to the client in full, unlike a failed store call, whose reply is only
    // "internal error".
    EXPECT_EQ(rec.body(), ErrorBody(c.message));
  }
  // The JSON body escapes the quotes of the message.
  EXPECT_THAT(ErrorBody(kBadScope), HasSubstr(R"(scope must be \"fleet\")"));
  // The handler returns before the audit call, so refused requests leave no entry.
  EXPECT_THAT(this->jobsOfKind("ExportInventory"), IsEmpty());
}

TYPED_TEST(InventoryExport, AFailedListIsAServerErrorAndNotAudited) {
  this->fill();
  // The left column names the store call that is made to fail. The right one is the log line made
  // from the operation text that the handler passes to serverError.
  struct {
    const char* op;
    const char* logged;
  } cases[] = {
      {"ListHosts", "rest export: list hosts failed"},
      {"ListVMsWithoutScreens", "rest export: list vms failed"},
      {"ListClusters", "rest export: list clusters failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The handler lists hosts, then VMs, then clusters, and returns at the first failure. By its
    // turn each call has therefore not yet been made by an earlier round of this loop.
    this->failing_->FailOnCall(c.op, 1);
    auto rec = this->call("GET", "/api/v1/export/inventory.xlsx");
    EXPECT_EQ(rec.code(), 500);
    // The client gets a fixed text; which operation failed is told in the log only.
    EXPECT_EQ(rec.body(), ErrorBody("internal error"));
    EXPECT_EQ(this->log_.count({c.logged}), 1u);
  }
  // Checked after the three rounds together: an export that sent no workbook must not appear as
  // one in the audit.
  EXPECT_THAT(this->jobsOfKind("ExportInventory"), IsEmpty());
}

}  // namespace
}  // namespace wendrel::rest
