/*
 * Checks the JSON of whole stored objects, their metadata, jobs, users, library records and
 * blueprints, against literal text. The constants at the top are built from one another and give
 * the text of each empty record, which Envelope joins into full objects. Tests then encode a
 * record and compare it, or decode a text and look at the fields, often finishing with a second
 * encode to prove that the two directions agree. Much of the table data separates an absent member
 * from one that is present but empty, because merging relies on that difference.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/cluster.h"
#include "api/types/library.h"
#include "api/types/meta.h"
#include "api/types/objects.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::types {
namespace {

// The quotes are part of the constant, so it can be put into a JSON text as a complete value.
constexpr std::string_view kZeroTime = R"("0001-01-01T00:00:00Z")";

// Joins the pieces in order with nothing between them. It lets the zero time be spliced between
// raw literals, which adjacent-literal joining cannot do with a named constant. The views are read
// only during the call.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Labels and annotations are missing because an unset map is left out, while both times are
// written even when they are not set.
const std::string kEmptyMeta =
    Cat({R"({"name":"","uid":"","generation":0,"createdAt":)", kZeroTime, R"(,"updatedAt":)", kZeroTime,
         "}"});
const std::string kEmptyHostSpec =
    R"({"fqdn":"","enableHyperVRole":false,"networking":{},"storage":{},"rebootPolicy":""})";
const std::string kEmptyHostStatus =
    Cat({R"({"phase":"","observedGeneration":0,"hyperVInstalled":false,"rebootRequired":false,)",
         R"("autonomous":false,"lastContact":)", kZeroTime, R"(,"observedAt":)", kZeroTime,
         R"(,"inventory":{},"metrics":{},"resources":{}})"});
const std::string kEmptyVMSpec =
    R"({"placement":{},"processorCount":0,"memoryStartupBytes":0,"desiredPowerState":""})";
// Both times are part of an empty VM status, though the rest of it is just phase and generation.
const std::string kEmptyVMStatus = Cat({R"({"phase":"","observedGeneration":0,"powerObservedAt":)", kZeroTime,
                                        R"(,"lastReportedAt":)", kZeroTime, "}"});
// members is null and witness is written with an empty type, so an empty cluster spec is not {}.
// ClusterMembersNullVersusEmpty uses this text as well.
const std::string kEmptyClusterSpec = R"({"members":null,"managementIP":"","witness":{"type":""}})";
const std::string kEmptyClusterStatus =
    Cat({R"({"phase":"","observedGeneration":0,"observedAt":)", kZeroTime, R"(,"lastMemberContact":)",
         kZeroTime, R"(,"shutDownAt":)", kZeroTime, "}"});

// The arguments must already be valid JSON, since they are pasted in without quoting. The meta
// part is the empty one, so this fits only objects whose metadata was left unset.
std::string Envelope(const std::string& spec, const std::string& status) {
  return R"({"meta":)" + kEmptyMeta + R"(,"spec":)" + spec + R"(,"status":)" + status + "}";
}

// The empty envelopes are what an object read back with nothing set looks
// like; each must also decode strictly and write back unchanged.
TEST(RecordsJson, MetaEmptyEnvelopesGoldenAndRoundTrip) {
  struct Case {
    std::string_view name;
    std::string encoded;
    std::string golden;
    // Host, VM and Cluster are different types; hiding each behind a function from text to text
    // lets them share one table.
    std::function<std::string(std::string_view)> roundTrip;
  };
  // The argument serves only to carry the type: the inner lambda takes decltype(zero) and starts
  // from a fresh value on each call. It captures nothing, so it does not depend on the argument's
  // lifetime.
  auto roundTrip = [](auto zero) {
    return [](std::string_view text) -> std::string {
      decltype(zero) v{};
      auto st = json::DecodeStrict(text, v);
      // A decode error is returned as text, so the comparison below fails and prints the reason.
      if (!st) return "decode error: " + st.error().message();
      return json::Encode(v);
    };
  };
  const Case cases[] = {
      {"Host", json::Encode(Host{}), Envelope(kEmptyHostSpec, kEmptyHostStatus), roundTrip(Host{})},
      {"VM", json::Encode(VM{}), Envelope(kEmptyVMSpec, kEmptyVMStatus), roundTrip(VM{})},
      {"Cluster", json::Encode(Cluster{}), Envelope(kEmptyClusterSpec, kEmptyClusterStatus),
       roundTrip(Cluster{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.golden);
    // Decoding is strict, so a name that is written but not recognised on reading would fail here
    // even though the encode check passed.
    EXPECT_EQ(c.roundTrip(c.golden), c.golden);
  }
}

TEST(RecordsJson, MetaMembersInOrderWithLabels) {
  ObjectMeta m;
  m.name = "h1";
  m.uid = "0123456789abcdef0123456789abcdef";
  m.generation = 4;
  m.labels = std::map<std::string, std::string>{{"site", "lon"}, {"Role", "x"}};
  m.annotations = std::map<std::string, std::string>{{"notes", "a<b"}};
  // The offset is kept in the text: 10:00 UTC with two hours added prints as 12:00:00+02:00.
  m.createdAt = Time::FromUnix(1714557600, 0, 2 * 3600);
  EXPECT_EQ(json::Encode(m),
            Cat({R"({"name":"h1","uid":"0123456789abcdef0123456789abcdef","generation":4,)",
                 R"("labels":{"Role":"x","site":"lon"},"annotations":{"notes":"a\u003cb"},)",
                 R"("createdAt":"2024-05-01T12:00:00+02:00","updatedAt":)", kZeroTime, "}"}));
}

// The store's merge carries labels over when the member is absent (or null)
// and clears them when it is {}: decoding must keep these apart, while
// writing leaves out both.
TEST(RecordsJson, MetaLabelsAbsentVersusEmpty) {
  struct Case {
    std::string_view input;
    bool present;
    size_t size;
  };
  const Case cases[] = {
      {R"({"name":"a"})", false, 0},
      {R"({"name":"a","labels":null})", false, 0},
      {R"({"name":"a","labels":{}})", true, 0},
      {R"({"name":"a","Labels":{}})", true, 0},
      {R"({"name":"a","labels":{"site":"x","folder":"y"}})", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ObjectMeta m;
    ASSERT_TRUE(json::Decode(c.input, m).has_value());
    ASSERT_EQ(m.labels.has_value(), c.present);
    // The size is read only when the map is present, since an unset optional has no map to ask.
    if (c.present) {
      EXPECT_EQ(m.labels->size(), c.size);
    }
    EXPECT_FALSE(m.annotations.has_value());
    const bool written = json::Encode(m).find("\"labels\"") != std::string::npos;
    // A present but empty map is left out on writing, just like an absent one. The third row thus
    // decodes as present and is written without labels, so the difference does not survive a round
    // trip.
    EXPECT_EQ(written, c.size > 0);
  }
}

// The first text shows a job with params, message and creator unset, and none of them appear. The
// second sets them and shows their places: params before state, then message and createdBy before
// the times. The half second, 500000000 ns, prints as .5.
TEST(RecordsJson, JobLeavesOutParamsMessageAndCreator) {
  Job j;
  j.id = "00112233445566778899aabbccddeeff";
  j.hostName = "hv1";
  j.kind = "Resync";
  j.state = std::string(JobState::Pending);
  j.createdAt = Time::FromUnix(1714557600);
  EXPECT_EQ(json::Encode(j),
            Cat({R"({"id":"00112233445566778899aabbccddeeff","hostName":"hv1","kind":"Resync",)",
                 R"("state":"Pending","createdAt":"2024-05-01T10:00:00Z","updatedAt":)", kZeroTime, "}"}));

  j.params = {{"vm", "web01"}, {"Force", "true"}};
  j.state = std::string(JobState::Failed);
  j.message = "boom";
  j.createdBy = "centre";
  j.updatedAt = Time::FromUnix(1714557601, 500000000);
  EXPECT_EQ(json::Encode(j),
            R"({"id":"00112233445566778899aabbccddeeff","hostName":"hv1","kind":"Resync",)"
            R"("params":{"Force":"true","vm":"web01"},"state":"Failed","message":"boom","createdBy":"centre",)"
            R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:01.5Z"})");
}

TEST(RecordsJson, UserPasswordHashNeitherWrittenNorRead) {
  User u;
  u.username = "ann";
  // A value is set so that its absence from the text below means something; an empty one might
  // just have been left out.
  u.PasswordHash = "$2b$10$abcdefghijklmnopqrstuv";
  u.role = std::string(UserRole::Admin);
  u.source = std::string(UserSource::Local);
  const std::string text = json::Encode(u);
  EXPECT_EQ(text, Cat({R"({"username":"ann","role":"admin","source":"local","updatedAt":)", kZeroTime, "}"}));

  // Names are matched without regard to case, so several spellings are tried: if the field were a
  // JSON member, any of them could fill it. Decoding still succeeds, because plain mode passes
  // over names it does not know.
  for (std::string_view input : {R"({"username":"bob","PasswordHash":"x"})",
                                 R"({"username":"bob","passwordHash":"x"})",
                                 R"({"username":"bob","passwordhash":"x"})"}) {
    SCOPED_TRACE(input);
    User d;
    ASSERT_TRUE(json::Decode(input, d).has_value());
    EXPECT_EQ(d.username, "bob");
    EXPECT_EQ(d.PasswordHash, "");
  }
}

// vlanId is written even at 0, while the empty cluster, host and description are left out.
// Clearing hostName before setting clusterName moves the port to a cluster scope, and its host
// member disappears from the text.
TEST(RecordsJson, DvportWritesVlanIdAndLeavesOutEmptyScope) {
  Dvport p;
  p.name = "web";
  p.hostName = "hv1";
  p.switchName = "SET1";
  EXPECT_EQ(json::Encode(p), R"({"name":"web","hostName":"hv1","switchName":"SET1","vlanId":0})");

  p.hostName.clear();
  p.clusterName = "c1";
  p.vlanId = 120;
  p.description = "front end";
  EXPECT_EQ(json::Encode(p),
            R"({"name":"web","clusterName":"c1","switchName":"SET1","vlanId":120,"description":"front end"})");

  VMFolder f;
  f.name = "prod";
  EXPECT_EQ(json::Encode(f), R"({"name":"prod"})");
}

// Decoding rules as the library records see them: names match exactly, then
// ignoring case; strict mode names an unknown member; integers out of range
// or with a fraction are refused.
TEST(RecordsJson, LibraryDecodingTable) {
  // Strict mode rejects unknown names but not other letter cases, so "vlanID" passes. When a name
  // occurs twice the later value stands: 1 and then 9 gives 9. 9223372036854775808 is 2^63, one
  // past the largest int64, and a quoted "7" is not taken as a number. In the failing rows vlanId
  // is not compared.
  struct Case {
    std::string_view input;
    bool strict;
    std::string_view wantError;  // empty: must decode
    int64_t vlanId;
  };
  const Case cases[] = {
      {R"({"name":"p","vlanId":7})", true, "", 7},
      {R"({"NAME":"p","VLANID":7})", false, "", 7},
      {R"({"name":"p","vlanID":7})", true, "", 7},
      {R"({"name":"p","vlanId":1,"vlanId":9})", false, "", 9},
      {R"({"name":"p","vlan":7})", false, "", 0},
      {R"({"name":"p","vlan":7})", true, "unknown field \"vlan\"", 0},
      {R"({"name":"p","vlanId":1.5})", false, "vlanId", 0},
      {R"({"name":"p","vlanId":9223372036854775808})", false, "vlanId", 0},
      {R"({"name":"p","vlanId":"7"})", false, "vlanId", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Dvport p;
    auto st = c.strict ? json::DecodeStrict(c.input, p) : json::Decode(c.input, p);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(p.name, "p");
      EXPECT_EQ(p.vlanId, c.vlanId);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << st.error().message();
    }
  }
}

// The config is carried as raw text, not parsed and written again. Inner blanks, a repeated key
// and a bare string would be changed or lost if it went through a map.
TEST(RecordsJson, BlueprintConfigKeptByteForByte) {
  const std::string configs[] = {
      R"({ "b":1, "a":[ 2 ] })",
      R"({"a":1,"a":2})",
      R"("text")",
      R"([ ])",
  };
  for (const auto& config : configs) {
    SCOPED_TRACE(config);
    // The outer record is written without blanks and in its own member order, so the encoded
    // result can be compared with the input as a whole and any difference lies in the config.
    const std::string in = R"({"name":"bp","config":)" + config + R"(,"createdAt":)" + std::string(kZeroTime) +
                           R"(,"createdBy":"ann"})";
    ClusterBlueprint b;
    ASSERT_TRUE(json::DecodeStrict(in, b).has_value());
    EXPECT_EQ(b.config.text, config);
    EXPECT_EQ(json::Encode(b), in);
  }
  // A config that was not set is written as null, since an empty raw text would leave the object
  // without a value there and make it invalid JSON.
  EXPECT_EQ(json::Encode(ClusterBlueprint{}), Cat({R"({"name":"","config":null,"createdAt":)", kZeroTime, "}"}));
}

// members is always written: null when never set, [] when set empty, and a
// decoded [] must not collapse into null on the way back.
TEST(RecordsJson, ClusterMembersNullVersusEmpty) {
  ClusterSpec s;
  EXPECT_EQ(json::Encode(s), kEmptyClusterSpec);
  // Assigning an empty vector sets the optional, which is enough to change the written text from
  // null to [].
  s.members = std::vector<std::string>{};
  EXPECT_EQ(json::Encode(s), R"({"members":[],"managementIP":"","witness":{"type":""}})");

  struct Case {
    std::string_view input;
    bool present;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({})", false, "null"},
      {R"({"members":null})", false, "null"},
      {R"({"members":[]})", true, "[]"},
      {R"({"members":["hv1","HV2"]})", true, R"(["hv1","HV2"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ClusterSpec d;
    ASSERT_TRUE(json::Decode(c.input, d).has_value());
    EXPECT_EQ(d.members.has_value(), c.present);
    // The missing and the null member are both written as null, so those two inputs cannot be told
    // apart afterwards. Host names keep their case and order.
    EXPECT_EQ(json::Encode(d), Cat({R"({"members":)", c.written, R"(,"managementIP":"","witness":{"type":""}})"}));
  }
}

}  // namespace
}  // namespace wendrel::types
