/*
 * Checks the cluster, node, job and library scope predicates, then the JSON text of the cluster
 * records. Most tests walk a table of rows: each row fills a fresh record, calls one function and
 * compares the answer, with SCOPED_TRACE naming the row that failed. The scope checks are
 * templates, so that Dvport and VMFolder run through the same rows and cannot drift apart. The
 * JSON tests compare whole encoded strings, which pins member order and left-out members as well
 * as values, and several decode the text again to show that nothing is lost. No state is shared
 * between tests apart from one constant table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/types/cluster.h"
#include "api/types/enums.h"
#include "api/types/library.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {
namespace {

// A storage kind that is not empty wins and comes back exactly as written, so "s2d" stays in lower
// case. An empty or absent kind falls back to the flag: with enableS2D true and kind "" the answer
// is "S2D", and with the flag off it is the empty string.
TEST(RecordPredicates, ClusterStorageKind) {
  struct Case {
    std::string_view name;
    bool enableS2D;
    std::optional<std::string> storageKind;  // nullopt: no storage member
    std::string_view want;
  };
  const Case cases[] = {
      {"nothing", false, std::nullopt, ""},
      {"s2d flag only", true, std::nullopt, "S2D"},
      {"s2d flag, storage without kind", true, "", "S2D"},
      {"storage without kind, no flag", false, "", ""},
      {"iscsi wins over the flag", true, "iSCSI", "iSCSI"},
      {"iscsi without the flag", false, "iSCSI", "iSCSI"},
      {"kind kept as written", false, "s2d", "s2d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterSpec s;
    s.enableS2D = c.enableS2D;
    // Storage is assigned only when the row has a kind, so that a spec with no storage record and
    // one whose record has an empty kind are both exercised.
    if (c.storageKind) s.storage = ClusterStorageSpec{.kind = *c.storageKind, .iscsi = std::nullopt};
    EXPECT_EQ(StorageKind(s), c.want);
  }
}

// The two predicates match differently. NodeIsolated trims the text and compares all of it without
// regard to case, so "isolated node" fails. NodeQuarantined tests for a leading "quarantine" in
// any case and does not trim, so trailing text such as " until 10:00" is accepted while a leading
// blank defeats it.
TEST(RecordPredicates, ClusterNodeIsolatedAndQuarantined) {
  struct Case {
    std::string_view info;
    bool isolated;
    bool quarantined;
  };
  const Case cases[] = {
      {"", false, false},
      {"Normal", false, false},
      {"Isolated", true, false},
      {" Isolated ", true, false},
      {"\tISOLATED\n", true, false},
      {"\u00a0isolated\u3000", true, false},  // Unicode blanks are trimmed too
      {"isolated node", false, false},
      {"Isolated-", false, false},
      {"Quarantined", false, true},
      {"quarantine", false, true},
      {"QUARANTINE until 10:00", false, true},
      {" Quarantined", false, false},  // not trimmed
      {"Quarantin", false, false},
      {"NotQuarantined", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    ClusterNodeStatus n{.name = "hv1", .state = "Up", .statusInformation = std::string(c.info)};
    EXPECT_EQ(NodeIsolated(n), c.isolated);
    EXPECT_EQ(NodeQuarantined(n), c.quarantined);
  }
}

// The state must equal one of three spellings exactly. Case, a trailing blank and the one-l
// "Canceled" each make a job count as not terminal, so a caller waiting for the end would go on
// waiting on such a text.
TEST(RecordPredicates, JobTerminal) {
  struct Case {
    std::string_view state;
    bool want;
  };
  const Case cases[] = {
      {"Succeeded", true}, {"Failed", true},     {"Cancelled", true}, {"Pending", false},
      {"Running", false},  {"succeeded", false}, {"FAILED", false},   {"Canceled", false},
      {"Failed ", false},  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(Terminal(c.state), c.want);
  }
}

// Dvport and VMFolder share the scope rules; every row runs on both.
struct ScopeRow {
  std::string_view name;
  std::string_view clusterA, hostA, clusterB, hostB;
  bool same;
};
// Cluster and host are compared member by member, as written. The row with "x" as cluster on one
// side and as host on the other guards against comparing one merged scope text, which would call
// them equal. Two records with no scope at all count as the same scope.
const ScopeRow kSameScopeRows[] = {
    {"same cluster", "c1", "", "c1", "", true},
    {"same host", "", "hv1", "", "hv1", true},
    {"both unscoped", "", "", "", "", true},
    {"same cluster and host", "c1", "hv1", "c1", "hv1", true},
    {"cluster differs in case", "C1", "", "c1", "", false},
    {"host differs in case", "", "HV1", "", "hv1", false},
    {"cluster against host of one text", "x", "", "", "x", false},
    {"extra host on one side", "c1", "hv1", "c1", "", false},
    {"other cluster", "c1", "", "c2", "", false},
};

template <class T>
void CheckSameScope() {
  for (const auto& r : kSameScopeRows) {
    SCOPED_TRACE(r.name);
    T a;
    a.name = "one";
    a.clusterName = r.clusterA;
    a.hostName = r.hostA;
    T b;
    b.name = "another";  // names never count
    b.clusterName = r.clusterB;
    b.hostName = r.hostB;
    EXPECT_EQ(SameScope(a, b), r.same);
    // The swapped call shows that the answer does not depend on argument order, which matters most
    // for the row where just one side has a host.
    EXPECT_EQ(SameScope(b, a), r.same);
  }
}

TEST(RecordPredicates, LibrarySameScope) {
  CheckSameScope<Dvport>();
  CheckSameScope<VMFolder>();
}

// Scope gives back the kind of owner, its name, and whether there is one. With neither member set,
// ok is false and both texts are empty, so callers can tell "no scope" from a named one.
template <class T>
void CheckScope() {
  struct Case {
    std::string_view cluster, host, kind, name;
    bool ok;
  };
  const Case cases[] = {
      {"c1", "", "cluster", "c1", true},
      {"", "hv1", "host", "hv1", true},
      {"c1", "hv1", "cluster", "c1", true},  // both set: the cluster wins
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cluster) + "/" + std::string(c.host));
    T r;
    // The record's own name differs from each cluster and host in the table, so returning it by
    // mistake would fail the check.
    r.name = "p";
    r.clusterName = c.cluster;
    r.hostName = c.host;
    // The result is unpacked by position, so reordering the members of Scope's return type would
    // change what these names hold.
    auto [kind, name, ok] = Scope(r);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(RecordPredicates, LibraryScope) {
  CheckScope<Dvport>();
  CheckScope<VMFolder>();
}

// ---------------------------------------------------------------------------
// Cluster records' JSON.

TEST(RecordsJson, ClusterLunSetZeroVersusUnset) {
  // LUN 0 is a value of its own, so the member is optional and is left out only when unset.
  // Dropping it at zero, as is done for the empty serialNumber, would turn a chosen LUN 0 into no
  // choice on the next read.
  struct Case {
    std::optional<int64_t> lun;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nullopt, R"({"targetIQN":"iqn.t"})"},
      {0, R"({"targetIQN":"iqn.t","lun":0})"},
      {3, R"({"targetIQN":"iqn.t","lun":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CSVSourceSpec s{.serialNumber = "", .targetIQN = "iqn.t", .lun = c.lun};
    const std::string text = json::Encode(s);
    EXPECT_EQ(text, c.want);
    // A new record is decoded into, so an unset lun in the first row comes from the text and not
    // from a value left over from s.
    CSVSourceSpec back;
    ASSERT_TRUE(json::DecodeStrict(text, back).has_value());
    EXPECT_EQ(back.lun, c.lun);
  }
  // Inside the witness the same rule holds.
  ClusterSpec spec;
  spec.witness.type = std::string(WitnessType::Disk);
  spec.witness.disk = CSVSourceSpec{.serialNumber = "", .targetIQN = "", .lun = 0};
  EXPECT_EQ(json::Encode(spec), R"({"members":null,"managementIP":"","witness":{"type":"Disk","disk":{"lun":0}}})");
}

// An unset hostNICs is written as null and a set but empty one as {}, and reading {} back must
// give a map that is present and empty. The rdma flag has three states: unset is left out, while
// false is written out.
TEST(RecordsJson, ClusterSwitchHostNICsNullVersusEmptyAndRdmaTriState) {
  ClusterSwitchSpec sw;
  sw.name = "SET";
  EXPECT_EQ(json::Encode(sw), R"({"name":"SET","hostNICs":null})");
  sw.hostNICs.emplace();
  EXPECT_EQ(json::Encode(sw), R"({"name":"SET","hostNICs":{}})");
  (*sw.hostNICs)["hv2"] = {"NIC1", "NIC2"};
  (*sw.hostNICs)["HV1"] = {"nic1"};
  // Keys come out in byte order and not in insertion order: "HV1" was added second but precedes
  // "hv2" because capitals sort before small letters. The adapter names inside each list keep
  // their order and case.
  EXPECT_EQ(json::Encode(sw), R"({"name":"SET","hostNICs":{"HV1":["nic1"],"hv2":["NIC1","NIC2"]}})");

  ClusterSwitchSpec back;
  ASSERT_TRUE(json::Decode(R"({"name":"SET","hostNICs":{}})", back).has_value());
  ASSERT_TRUE(back.hostNICs.has_value());
  EXPECT_TRUE(back.hostNICs->empty());

  struct Case {
    std::optional<bool> rdma;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nullopt, R"({"name":"mgmt","vlanID":20})"},
      {false, R"({"name":"mgmt","vlanID":20,"rdma":false})"},
      {true, R"({"name":"mgmt","vlanID":20,"rdma":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ClusterMgmtVNIC v;
    v.name = "mgmt";
    v.vlanID = 20;
    v.rdma = c.rdma;
    EXPECT_EQ(json::Encode(v), c.want);
    ClusterMgmtVNIC d;
    ASSERT_TRUE(json::DecodeStrict(c.want, d).has_value());
    EXPECT_EQ(d.rdma, c.rdma);
  }
}

// The centre's fill-ins sit at the end of the status, after observedAt, in
// the record's own order; the three times are always written.
TEST(RecordsJson, ClusterStatusFillInsInOrder) {
  ClusterStatus s;
  s.phase = std::string(Phase::Ready);
  s.observedGeneration = 2;
  // The empty statusInformation does not appear in the expected node object, unlike name and
  // state.
  s.nodes = {ClusterNodeStatus{.name = "hv1", .state = "Up", .statusInformation = ""}};
  s.observedAt = Time::FromUnix(1714557600);
  s.noMemberReporting = true;
  s.memberCount = 2;
  s.shutDownFromWendrel = true;
  // The arguments are seconds, nanoseconds and offset in seconds. 1714557600 is 10:00:00 UTC, so
  // an offset of 3600 prints as 11:00:00+01:00, and 120000000 ns prints as .12 with its trailing
  // zeros dropped.
  s.shutDownAt = Time::FromUnix(1714557600, 120000000, 3600);
  s.shutDownBy = "ann";
  EXPECT_EQ(json::Encode(s),
            R"({"phase":"Ready","observedGeneration":2,"nodes":[{"name":"hv1","state":"Up"}],)"
            R"("observedAt":"2024-05-01T10:00:00Z","noMemberReporting":true,)"
            R"("lastMemberContact":"0001-01-01T00:00:00Z","memberCount":2,"shutDownFromWendrel":true,)"
            R"("shutDownAt":"2024-05-01T11:00:00.12+01:00","shutDownBy":"ann"})");
}

// sizeBytes is an unsigned 64-bit number: 18446744073709551615, which is 2^64 - 1, is read and one
// more is refused instead of wrapping to 0. numberOfCopies is signed and decoding accepts -2, so a
// sensible range for it is not enforced at this step.
TEST(RecordsJson, ClusterSizesRefuseNegativeAndFraction) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"v","sizeBytes":18446744073709551615})", true},
      {R"({"name":"v","sizeBytes":-1})", false},
      {R"({"name":"v","sizeBytes":1.5})", false},
      {R"({"name":"v","sizeBytes":18446744073709551616})", false},
      {R"({"name":"v","numberOfCopies":-2})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    CSVSpec v;
    EXPECT_EQ(json::Decode(c.input, v).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace wendrel::types
