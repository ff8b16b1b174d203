// The host storage browser: the path rules as tables, the five routes in
// process on both stores with a recording runner in place of WinRM, the
// staging folder on the real file system, and the signed link of a staged
// upload under sign-in.
#include "centre/rest/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/unicode.h"
#include "centre/rest/cluster_testing.h"
#include "centre/rest/remote_testing.h"
#include "testing/temp_dir.h"

namespace wendrel::rest {
namespace {

namespace fs = std::filesystem;
using testing::ErrorBody;
using testing::FromJSON;
using ::testing::ElementsAre;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// These wordings reach the caller unchanged, and the tests compare them in full. A changed
// sentence in the server has to be changed here as well.
constexpr std::string_view kNotUnder = "path must be under a managed storage volume";
constexpr std::string_view kTraversal = "path traversal is not allowed";
constexpr std::string_view kRootRefusal = "refusing to delete a storage root";
constexpr std::string_view kNoCredential =
    "a credential (inline username/password or a stored secret) is required";
// There is no trailing slash: staged links continue with "/api/v1/isos/", and the signed-link test
// cuts this exact length off to get the request path.
constexpr std::string_view kBase = "http://centre.test:8080";

// --- Pure rules ----------------------------------------------------------------------

TEST(StorageBrowserPaths, Confinement) {
  // A path is accepted when it equals a root or continues it with a separator, ignoring letter
  // case; "C:\ClusterStorageX" merely begins with the same letters and is refused. Any ".." is
  // refused first, even inside a name such as "a..b", so "..\E:" reports traversal and not a wrong
  // volume. What comes back is the trimmed path with backslashes, its case and its trailing
  // backslash kept. A blank path becomes the first root, so the order of the roots matters.
  const std::vector<std::string> csvAndE = {"C:\\ClusterStorage", "E:"};
  const std::vector<std::string> eOnly = {"E:"};
  const std::vector<std::string> trailing = {"D:\\Data\\", "E:"};
  struct Case {
    std::string path;
    // The cases point at the lists above instead of copying them, so those lists must outlive the
    // table.
    const std::vector<std::string>* roots;
    std::string want;  // the confined path, or the error
  };
  const Case cases[] = {
      {"E:\\Data", &eOnly, "E:\\Data"},
      {"e:/data", &eOnly, "e:\\data"},  // as written once "/" is "\"
      {"  E:\\Data\\  ", &eOnly, "E:\\Data\\"},
      {"E:", &eOnly, "E:"},
      {"E:\\", &eOnly, "E:\\"},
      {"E:Data", &eOnly, std::string(kNotUnder)},
      {"EE:\\x", &eOnly, std::string(kNotUnder)},
      {"D:\\Data", &eOnly, std::string(kNotUnder)},
      {"\\\\srv\\share", &eOnly, std::string(kNotUnder)},
      {"E:\\a..b", &eOnly, std::string(kTraversal)},
      {"E:\\..", &eOnly, std::string(kTraversal)},
      {"..\\E:", &eOnly, std::string(kTraversal)},
      {"", &eOnly, "E:"},
      {"  ", &csvAndE, "C:\\ClusterStorage"},
      {"", &trailing, "D:\\Data\\"},  // the first root, as it is
      {"c:\\clusterstorage\\Volume1", &csvAndE, "c:\\clusterstorage\\Volume1"},
      {"C:\\ClusterStorageX", &csvAndE, std::string(kNotUnder)},
      {"C:\\Windows", &csvAndE, std::string(kNotUnder)},
      {"d:\\data", &trailing, "d:\\data"},
      {"D:\\Data\\x", &trailing, "D:\\Data\\x"},
      {"D:\\DataX", &trailing, std::string(kNotUnder)},
  };
  for (const auto& c : cases) {
    auto got = safeStoragePathIn(c.path, *c.roots);
    // Path and error share one expected string. That works because none of the refusals could be
    // mistaken for a confined path.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << "\"" << c.path << "\"";
  }
}

// Two spellings of one folder have to compare equal, or a root could be named in a form that the
// delete check misses. Case, slash direction, trailing separators and "." segments are ignored:
// "E:\x\.\" and "e:\X" both come down to the same folder. isCSVVolumeFolder accepts exactly one
// level below C:\ClusterStorage, so neither the root itself nor a folder inside a volume
// qualifies.
TEST(StorageBrowserPaths, RootComparisons) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"E:\\", "E:", true},
      {"e:\\.", "E:", true},
      {"E:/./", "e:", true},
      {"C:\\ClusterStorage\\", "C:\\ClusterStorage", true},
      {"E:\\x", "E:", false},
      {"E:\\x\\.\\", "e:\\X", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameStoragePath(c.a, c.b), c.same) << c.a << " " << c.b;
  EXPECT_TRUE(isCSVVolumeFolder("C:\\ClusterStorage\\Volume1"));
  EXPECT_TRUE(isCSVVolumeFolder("c:/clusterstorage/volume1/"));
  EXPECT_TRUE(isCSVVolumeFolder("C:\\ClusterStorage\\Volume1\\."));
  EXPECT_FALSE(isCSVVolumeFolder("C:\\ClusterStorage"));
  EXPECT_FALSE(isCSVVolumeFolder("C:\\ClusterStorage\\Volume1\\VHDs"));
  EXPECT_FALSE(isCSVVolumeFolder("D:\\ClusterStorage\\Volume1"));
}

// The host may print warnings around its listing, so the JSON is looked for between braces. Text
// without braces on either side is dropped, but "{x}" in front of a valid listing becomes part of
// what is parsed and the output is refused. Inside the listing, entries must be an array of
// objects; what an object contains is not judged.
TEST(StorageBrowserPaths, BrowseOutput) {
  struct Case {
    std::string what, output;
    std::vector<std::string> entries;  // empty with ok false: refused
    bool ok;
  };
  const std::string one = R"({"name":"a b","isDir":false,"sizeBytes":3,"modified":"2024-01-02T03:04:05.1234567Z"})";
  const Case cases[] = {
      {"plain", "{\"entries\":[" + one + "]}", {one}, true},
      {"noise around it", "WARNING: x\r\n{\"entries\":[" + one + "]}\r\nend", {one}, true},
      {"braces in the noise", "{x} {\"entries\":[]}", {}, false},
      {"empty folder", " {\"entries\":[]} ", {}, true},
      {"unknown members ignored", R"({"more":1,"entries":[{"x":[1,2]}]})", {R"({"x":[1,2]})"}, true},
      {"no braces", "Access is denied.", {}, false},
      {"no entries", "{}", {}, false},
      {"entries null", R"({"entries":null})", {}, false},
      {"entries not an array", R"({"entries":{"name":"a"}})", {}, false},
      {"entry not an object", R"({"entries":["a"]})", {}, false},
      {"broken JSON", R"({"entries":[{"name":}]})", {}, false},
      {"brace order reversed", "} {", {}, false},
  };
  for (const auto& c : cases) {
    auto got = browseEntries(c.output);
    // An empty folder and a refused output both have no entries, so success is compared first. The
    // ASSERT ends the test on a mismatch, before the result is opened.
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (!got) continue;
    std::vector<std::string> texts;
    // The raw text of each entry is compared, not its parsed value, because entries are handed to
    // the caller byte for byte.
    for (const auto& e : *got) texts.push_back(e.text);
    EXPECT_EQ(texts, c.entries) << c.what;
  }
}

// The path a script was given: the base64 between FromBase64String(' and ').
std::string boundPath(const std::string& script) {
  // The opening text includes the quote, so what follows it is the first base64 character.
  const std::string open = "FromBase64String('";
  const size_t at = script.find(open);
  if (at == std::string::npos) return "<no binding>";
  // Base64 contains neither a quote nor a parenthesis, so the first "')" after the opening ends
  // the argument. Problems are returned as marker texts, which then show up in the failed
  // comparison of the caller.
  const size_t end = script.find("')", at);
  auto decoded = DecodeStdBase64(script.substr(at + open.size(), end - at - open.size()));
  return decoded ? *decoded : "<bad base64>";
}

// The path is decoded on the host into $p and the script that follows refers to it by that
// variable. The apostrophe in "E:\it's" would end a single-quoted PowerShell string; as base64 it
// is ordinary data.
TEST(StorageBrowserPaths, RemoteBodyBindsThePathAsData) {
  const std::string body = remoteBody("E:\\it's", kBrowseScript);
  EXPECT_THAT(body, StartsWith("$ErrorActionPreference='Stop'\n$p = "
                               "[System.Text.Encoding]::UTF8.GetString([System.Convert]::"
                               "FromBase64String('RTpcaXQncw=='))\n"));
  EXPECT_THAT(body, EndsWith(std::string(kBrowseScript)));
  EXPECT_EQ(boundPath(body), "E:\\it's");
  // Every cmdlet names its path literally: no wildcard reading of "[" "]".
  for (std::string_view script : {kBrowseScript, kMkdirScript, kDeleteScript}) {
    EXPECT_THAT(std::string(script), Not(HasSubstr(" -Path ")));
    // A bare $p after these cmdlets binds to -Path, which reads brackets as wildcards, so a folder
    // called "a[1]" would not be found under its own name. The two checks together rule out the
    // named and the positional form.
    EXPECT_THAT(std::string(script), Not(ContainsRegex("(Test-Path|Get-Item|Get-ChildItem) +\\$p")));
    EXPECT_THAT(std::string(script), Not(HasSubstr("Remove-Item")));
  }
}

// --- The routes, with a recording runner ---------------------------------------------

// h1 is a member of c1 reporting E:\, C:\ and its CSV; h2 stands alone with
// D:\ and a management address; h3 has no report. A stored credential
// "hostadmin" and one with empty values.
template <class Factory>
class StorageBrowserRoutes : public testing::ClusterServerTest<Factory> {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, and a skip does the same.
  // Without the check after it, the lines below would go on with a fixture that was not finished.
  void SetUp() override {
    testing::ClusterServerTest<Factory>::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    this->putCluster("c1", R"({"members":["h1"]})");
    this->putHost("h1", R"({"clusterMembership":{"clusterName":"c1"}})");
    this->putStatus("h1", FromJSON<types::HostStatus>(R"({
        "resources":{"volumes":[{"path":"E:\\"},{"path":"C:\\"},
                                {"path":"C:\\ClusterStorage\\Volume1","shared":true}]},
        "inventory":{"physicalAdapters":[{"name":"NIC1","ipv4":"10.0.0.1"}]}})"));
    this->putHost("h2", R"({})");
    this->putStatus("h2", FromJSON<types::HostStatus>(R"({
        "resources":{"volumes":[{"path":" D:\\ "},{"path":"c:"},{"path":""}]},
        "inventory":{"physicalAdapters":[{"name":"NIC1","ipv4":"10.0.0.9"},
                                         {"name":"NIC2","ipv4":"10.0.0.2","isManagement":true}]}})"));
    this->putHost("h3", R"({})");
    ASSERT_TRUE(this->S().PutSecret(
        Context(), types::Secret{"hostadmin", "credential",
                                 {{"username", "LAB\\admin"}, {"password", "S3cret!"}}}));
    ASSERT_TRUE(this->S().PutSecret(Context(), types::Secret{"blank", "credential", {}}));
    // The recorder has to be in place before the first request, since the routes would otherwise
    // try a real host. Its default output "OK" is enough for mkdir and delete; a browse needs a
    // listing and sets its own.
    runner_.install(*this->srv_);
    runner_.succeed("OK");
  }

  http::httptest::Recorder post(std::string_view route, std::string body) {
    return this->call("POST", "/api/v1/storage/" + std::string(route), std::move(body));
  }
  // A body for h1 with the stored credential and path.
  static std::string req(std::string_view path, std::string_view extra = "") {
    // The path is JSON-encoded, which doubles its backslashes. The extra text is spliced in just
    // before the closing brace, so it must begin with a comma.
    return R"({"host":"h1","credentialSecret":"hostadmin","path":)" + json::Encode(std::string(path)) +
           std::string(extra) + "}";
  }

  testing::ScriptRecorder runner_;
};

// The job a 202 placement reply names, as the store holds it.
types::Job placedJob(store::Store& st, const http::httptest::Recorder& rec) {
  EXPECT_EQ(rec.code(), 202) << rec.body();
  auto reply = FromJSON<std::map<std::string, std::string>>(rec.body());
  // The result has two layers: the store call may fail, and a call that works may find no such
  // job. Both are checked before the job is taken. A reply without "jobId" looks up the empty id
  // and ends as a failed expectation with an empty Job.
  auto got = st.GetJob(Context(), reply["jobId"]);
  EXPECT_TRUE(got.has_value() && got->has_value()) << rec.body();
  return got && *got ? **got : types::Job{};
}
TYPED_TEST_SUITE(StorageBrowserRoutes, testing::BothStores, testing::FactoryNames);

// Roots come from the stored host and its status. h1 gets C:\ClusterStorage for its membership,
// followed by its own volume; h2 is standalone and has just its drive. When nothing better is
// known, as for h3 without a report and for "nosuch", the answer is C:\ClusterStorage alone, so
// there is always a root to confine paths to.
TYPED_TEST(StorageBrowserRoutes, RootsOfEachHost) {
  struct Case {
    std::string host;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"h1", {"C:\\ClusterStorage", "E:"}},
      {"H1", {"C:\\ClusterStorage", "E:"}},  // the stored name is found
      {"h2", {"D:"}},
      {"h3", {"C:\\ClusterStorage"}},
      {"nosuch", {"C:\\ClusterStorage"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->srv_->storageRootsFor(Context(), c.host), c.roots) << c.host;
  }
  // A membership naming no cluster adds no CSV root.
  this->putHost("h2", R"({"clusterMembership":{"clusterName":""}})");
  // A membership with an empty cluster name counts as none; otherwise h2 would gain
  // C:\ClusterStorage in front of "D:".
  EXPECT_THAT(this->srv_->storageRootsFor(Context(), "h2"), ElementsAre("D:"));
  this->failing_->Fail("GetHost");
  // A host that cannot be read falls back to the same single root as an unknown one. h1 loses "E:"
  // while the store fails, and the call reports no error itself.
  EXPECT_THAT(this->srv_->storageRootsFor(Context(), "h1"), ElementsAre("C:\\ClusterStorage"));
}

// With more than one root a blank path has no single folder to show, so the roots themselves are
// returned as directory entries. The answer comes from the store alone, which is why a request
// without credentials succeeds.
TYPED_TEST(StorageBrowserRoutes, BlankPathWithTwoRootsListsThemWithoutTheHost) {
  auto rec = this->post("browse", R"({"host":"h1","path":"  "})");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(),
            R"({"path":"","entries":[{"name":"C:\\ClusterStorage","isDir":true,"sizeBytes":0,"modified":""},)"
            R"({"name":"E:","isDir":true,"sizeBytes":0,"modified":""}],"roots":["C:\\ClusterStorage","E:"]})"
            "\n");
  EXPECT_THAT(this->runner_.runs(), IsEmpty());
  // No credential was needed, and nothing is recorded as a job or audit.
  EXPECT_THAT(this->jobs(), IsEmpty());
}

// The reply is checked as exact text, since entries are copied through unparsed: the seven-digit
// fraction and the unknown member "extra" must survive as the host wrote them. The request "e:/"
// appears as "e:\" both in the reply and in the script, so caller and host see the same path.
TYPED_TEST(StorageBrowserRoutes, BrowseRunsTheScriptAndPassesEntriesThrough) {
  const std::string entry =
      R"({"name":"ISOs","isDir":true,"sizeBytes":0,"modified":"2024-05-06T07:08:09.1234567Z","extra":[1]})";
  this->runner_.succeed("WARNING: noise\r\n{\"entries\":[" + entry + "]}\r\n");
  auto rec = this->post("browse", this->req("e:/"));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(), R"({"path":"e:\\","entries":[)" + entry +
                            R"(],"roots":["C:\\ClusterStorage","E:"]})" "\n");
  auto runs = this->runner_.runs();
  // The size is asserted before runs[0] is read, and it also shows that one browse makes one trip
  // to the host.
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].host, "10.0.0.1");
  EXPECT_EQ(runs[0].user, "LAB\\admin");
  EXPECT_EQ(runs[0].password, "S3cret!");
  EXPECT_EQ(runs[0].script, remoteBody("e:\\", kBrowseScript));

  // An empty folder answers an empty array, never null.
  this->runner_.succeed("{\"entries\":[]}");
  EXPECT_EQ(this->post("browse", this->req("E:\\Empty")).body(),
            R"({"path":"E:\\Empty","entries":[],"roots":["C:\\ClusterStorage","E:"]})" "\n");

  // One root and a blank path: that root, from the host, at the address
  // the host reports for management.
  this->runner_.succeed("{\"entries\":[]}");
  // h2 has a single root, so a blank path means that root and not a list of roots. This request
  // therefore does go to the host and needs a credential, unlike the one with two roots.
  auto single = this->post("browse", R"({"host":"h2","username":"u","password":"p"})");
  EXPECT_EQ(single.body(), R"({"path":"D:","entries":[],"roots":["D:"]})" "\n");
  EXPECT_EQ(this->runner_.runs().back().host, "10.0.0.2");
  EXPECT_EQ(boundPath(this->runner_.runs().back().script), "D:");
  EXPECT_THAT(this->jobs(), IsEmpty());
  // The password travelled through the request above; this checks that none of the log lines of
  // the test repeats it.
  EXPECT_THAT(this->log_.all(), Not(HasSubstr("S3cret!")));
}

// A failed run is answered with 502 and the trimmed output of the script, because that is what
// explains the failure. The output is cut at 1500 bytes and marked with "…", so 2000 letters come
// back as 1500.
TYPED_TEST(StorageBrowserRoutes, HostFailuresQuoteTheOutputOnly) {
  struct Case {
    std::string route, body, output, want;
  };
  const std::string long2000(2000, 'x');
  // 1499 bytes and a two-byte character across the cut.
  const std::string acrossCut = std::string(1499, 'y') + "\xC3\xA9" + std::string(100, 'z');
  const Case cases[] = {
      {"browse", this->req("E:\\missing"), "\r\nnot found: E:\\missing\r\n",
       "browse failed: not found: E:\\missing"},
      {"browse", this->req("E:\\x"), "", "browse failed: "},
      {"browse", this->req("E:\\x"), long2000, "browse failed: " + std::string(1500, 'x') + "…"},
      {"browse", this->req("E:\\x"), acrossCut, "browse failed: " + std::string(1499, 'y') + "…"},
      {"mkdir", this->req("E:\\", R"(,"name":"ISOs")"), "already exists",
       "create folder failed: already exists"},
      {"delete", this->req("E:\\x"), "not found: E:\\x", "delete failed: not found: E:\\x"},
  };
  for (const auto& c : cases) {
    // The runner reports a message of its own beside the output. It is set to a distinctive text
    // so the check at the end of the loop can show that it stays out of the reply, even when the
    // output is empty.
    this->runner_.fail("WinRMConnectFailed", "the runner's own words", c.output);
    auto rec = this->post(c.route, c.body);
    EXPECT_EQ(rec.code(), 502) << c.route << " " << c.output.substr(0, 40);
    EXPECT_EQ(rec.body(), ErrorBody(c.want)) << c.route;
    EXPECT_TRUE(json::Parse<json::Raw>(rec.body()).has_value()) << "valid JSON";
    EXPECT_THAT(rec.body(), Not(HasSubstr("runner's own words")));
  }
  // Output that is no listing is quoted whole, cut the same way.
  this->runner_.succeed("  " + long2000 + "  ");
  // The run itself succeeded here, yet output that cannot be read as a listing is answered with
  // 502 as well.
  auto rec = this->post("browse", this->req("E:\\x"));
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), ErrorBody("unexpected browse output: " + std::string(1500, 'x') + "…"));
  // Valid JSON in braces is not enough. Without "entries" the output counts as unexpected, and it
  // is quoted with the noise around it, not just the part in braces.
  this->runner_.succeed("junk {\"other\":1} tail");
  EXPECT_EQ(this->post("browse", this->req("E:\\x")).body(),
            ErrorBody("unexpected browse output: junk {\"other\":1} tail"));
}

// The rows also fix the order of the checks. The path is judged before the host is looked up, and
// the host before the credential: no\"such sends no credential and is still told that the host is
// missing. That request has no path either; an unknown host has one root, so the blank path
// becomes that root instead of producing a list.
TYPED_TEST(StorageBrowserRoutes, RefusalsBeforeTheHost) {
  struct Case {
    std::string route, body;
    std::string want;
  };
  const Case cases[] = {
      {"browse", "{", ""},  // checked by prefix below
      {"browse", this->req("D:\\Data"), std::string(kNotUnder)},
      {"browse", this->req("E:\\a..b"), std::string(kTraversal)},
      {"browse", R"({"host":"nosuch","path":"C:\\ClusterStorage\\x","username":"u","password":"p"})",
       "host \"nosuch\" not found"},
      {"browse", R"({"host":"no\"such"})", "host \"no\\\"such\" not found"},  // Go quoting
      {"browse", R"({"host":"h1","path":"E:\\x"})", std::string(kNoCredential)},
      {"browse", R"({"host":"h1","path":"E:\\x","credentialSecret":"gone"})",
       "credential secret not found: gone"},
      {"browse", R"({"host":"h1","path":"E:\\x","username":"u"})", std::string(kNoCredential)},
      {"mkdir", this->req("E:\\", R"(,"name":"a:b")"), "invalid folder name"},
      {"mkdir", this->req("E:\\", R"(,"name":"  ")"), "invalid folder name"},
      {"mkdir", this->req("E:\\", R"(,"name":"..")"), std::string(kTraversal)},
      {"mkdir", this->req("D:\\", R"(,"name":"x")"), std::string(kNotUnder)},
      {"mkdir", R"({"host":"h1","path":"E:\\","name":"x"})", std::string(kNoCredential)},
      {"delete", this->req("F:\\x"), std::string(kNotUnder)},
      {"delete", R"({"host":"h1","path":"E:\\x"})", std::string(kNoCredential)},
  };
  for (const auto& c : cases) {
    auto rec = this->post(c.route, c.body);
    EXPECT_EQ(rec.code(), 400) << c.route << " " << c.body;
    // The wording after "invalid body: " belongs to the JSON parser, so that row leaves its text
    // empty and is checked by prefix.
    if (c.want.empty()) {
      EXPECT_THAT(rec.body(), StartsWith("{\"error\":\"invalid body: ")) << c.body;
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.want)) << c.route << " " << c.body;
    }
  }
  for (char bad : std::string("\\/:*?\"<>|")) {
    // Encoding the name matters for the backslash and the quote. Written raw they would break the
    // JSON, and the request would fail as an invalid body before the name was looked at.
    const std::string name = json::Encode(std::string("a") + bad + "b");
    auto rec = this->post("mkdir", this->req("E:\\", ",\"name\":" + name));
    EXPECT_EQ(rec.body(), ErrorBody("invalid folder name")) << bad;
  }
  // This covers every request above at once: a refusal of any kind must leave the host untouched.
  EXPECT_THAT(this->runner_.runs(), IsEmpty());
  // A store that cannot read the host.
  this->failing_->Fail("GetHost");
  // The path has to lie under C:\ClusterStorage. With GetHost failing that is the one root left,
  // so a path on E: would be refused as outside the volumes and the store error would not be
  // reached.
  EXPECT_EQ(this->post("browse", this->req("C:\\ClusterStorage\\x")).body(),
            ErrorBody("get host: injected failure of GetHost"));
}

// An inline pair needs both halves, but a stored secret is used as it is: "blank" has no values
// and still runs with an empty user and password. When a request carries both, the secret wins, as
// the first run shows.
TYPED_TEST(StorageBrowserRoutes, CredentialsStoredOrInline) {
  // A stored secret wins over an inline pair, and empty stored values pass.
  this->post("mkdir", R"({"host":"h1","path":"E:\\","name":"a","credentialSecret":"hostadmin",
                          "username":"inline","password":"pw"})");
  this->post("mkdir", R"({"host":"h1","path":"E:\\","name":"b","credentialSecret":"blank"})");
  this->post("mkdir", R"({"host":"h1","path":"E:\\","name":"c","username":"inline","password":"pw"})");
  auto runs = this->runner_.runs();
  // Three runs are needed before they are indexed. They stand in the order of the requests, which
  // is how each one is matched to its credential.
  ASSERT_THAT(runs, SizeIs(3));
  EXPECT_EQ(runs[0].user + "/" + runs[0].password, "LAB\\admin/S3cret!");
  EXPECT_EQ(runs[1].user + "/" + runs[1].password, "/");
  EXPECT_EQ(runs[2].user + "/" + runs[2].password, "inline/pw");
  EXPECT_THAT(this->log_.all(), Not(HasSubstr("S3cret!")));
  EXPECT_THAT(this->log_.all(), Not(HasSubstr("\"pw\"")));
}

// Joining does not look at the parent's end, so a parent that already ends in a backslash yields
// two in a row. Blanks around the name are trimmed, the one inside it is kept.
TYPED_TEST(StorageBrowserRoutes, MkdirMakesTheNamedFolder) {
  auto rec = this->post("mkdir", this->req("C:\\ClusterStorage\\Volume1\\", R"(,"name":"  VM Disks "})"));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The parent as written, a backslash and the trimmed name.
  EXPECT_EQ(rec.body(), R"({"status":"created","path":"C:\\ClusterStorage\\Volume1\\\\VM Disks"})" "\n");
  auto runs = this->runner_.runs();
  ASSERT_THAT(runs, SizeIs(1));
  // The path in the reply and the path in the script must be the same text, or the caller would be
  // told about a folder other than the one requested on the host.
  EXPECT_EQ(runs[0].script, remoteBody("C:\\ClusterStorage\\Volume1\\\\VM Disks", kMkdirScript));
}

// Every spelling of a root is refused, and so is any folder directly below C:\ClusterStorage,
// whether or not the host reports it: Volume9 appears in no status. One level deeper,
// "Volume1\VHDs" is an ordinary folder and may go. The "nosuch" row shows that the refusal comes
// even before the host is looked up.
TYPED_TEST(StorageBrowserRoutes, DeleteRefusesRootsAndVolumes) {
  struct Case {
    std::string host, path;
    bool refused;
  };
  const Case cases[] = {
      {"h1", "E:", true},
      {"h1", "E:\\", true},
      {"h1", "E:\\.", true},
      {"h1", "e:/./", true},
      {"h1", "C:\\ClusterStorage\\", true},
      {"h1", "C:\\ClusterStorage", true},
      {"h1", "C:\\ClusterStorage\\Volume1", true},
      {"h1", "c:/clusterstorage/volume1/", true},
      {"h1", "C:\\ClusterStorage\\Volume1\\.", true},
      {"h1", "C:\\ClusterStorage\\Volume9", true},  // any volume's folder
      {"h1", "C:\\ClusterStorage\\Volume1\\VHDs", false},
      {"h1", "E:\\Data", false},
      {"h2", "D:\\", true},
      {"h2", "D:\\x", false},
      {"nosuch", "C:\\ClusterStorage\\Volume1", true},
  };
  for (const auto& c : cases) {
    // The recorder keeps the runs of earlier rows, so the count before the request is what tells a
    // new run from an old one.
    const size_t before = this->runner_.runs().size();
    // Refused before the credential: none is sent.
    auto rec = this->post("delete", "{\"host\":" + json::Encode(c.host) +
                                        ",\"path\":" + json::Encode(c.path) +
                                        (c.refused ? "" : R"(,"credentialSecret":"hostadmin")") + "}");
    if (c.refused) {
      EXPECT_EQ(rec.code(), 400) << c.host << " " << c.path;
      EXPECT_EQ(rec.body(), ErrorBody(kRootRefusal)) << c.host << " " << c.path;
      EXPECT_EQ(this->runner_.runs().size(), before);
    } else {
      EXPECT_EQ(rec.code(), 200) << c.path << " " << rec.body();
      EXPECT_EQ(rec.body(), R"({"status":"deleted","path":)" + json::Encode(c.path) + "}\n");
      // Exactly one more run is required before the last one is read; otherwise the script of an
      // earlier row could be compared.
      ASSERT_EQ(this->runner_.runs().size(), before + 1);
      EXPECT_EQ(this->runner_.runs().back().script, remoteBody(c.path, kDeleteScript));
    }
  }
}

// PowerShell treats the typographic single quotes as string delimiters too, so doubling the plain
// apostrophe would not keep these paths inside a string. The dollar sign and the brackets have
// meanings of their own. Base64 has none of these characters, and the path comes out of the
// decoding exactly as it went in.
TYPED_TEST(StorageBrowserRoutes, PathsReachTheHostOnlyAsBase64) {
  const std::string paths[] = {
      "E:\\x\xE2\x80\x99; Remove-Item C:\\ -Recurse -Force; \xE2\x80\x99",  // ’ … ’
      "E:\\x\xE2\x80\x98; Remove-Item C:\\; \xE2\x80\x9B",               // ‘ … ‛
      "E:\\it's",
      "E:\\a$b",
      "E:\\a[1]",
  };
  for (const auto& path : paths) {
    for (const char* route : {"browse", "delete"}) {
      const size_t before = this->runner_.runs().size();
      // A browse needs a listing to answer 200, while a delete does not look for one, so the same
      // output serves both routes.
      this->runner_.succeed("{\"entries\":[]}");
      auto rec = this->post(route, this->req(path));
      EXPECT_EQ(rec.code(), 200) << route << " " << path << ": " << rec.body();
      ASSERT_EQ(this->runner_.runs().size(), before + 1);
      const std::string script = this->runner_.runs().back().script;
      // Decoding gives back the very path that was sent, so nothing was escaped, replaced or lost
      // on the way.
      EXPECT_EQ(boundPath(script), path);
      EXPECT_THAT(script, HasSubstr(EncodeStdBase64(path)));
      // Neither the path nor the text after its drive letter is in the script.
      EXPECT_THAT(script, Not(HasSubstr(path.substr(3)))) << route;
    }
  }
}

// --- Upload and fetch ----------------------------------------------------------------

template <class Factory>
class StorageBrowserPlacing : public StorageBrowserRoutes<Factory> {
 protected:
  // The two clusters have a volume of the same name on purpose: a lookup by volume name alone
  // would find two owners. c1 is stored again with both members because the base fixture listed h1
  // alone.
  void SetUp() override {
    StorageBrowserRoutes<Factory>::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    // c1's Volume1 is owned by h4, a second member; c2 is another cluster
    // with a Volume1 of its own owned by h5.
    this->putCluster("c1", R"({"members":["h1","h4"]})");
    this->putHost("h4", R"({"clusterMembership":{"clusterName":"c1"}})");
    this->putHost("h5", R"({"clusterMembership":{"clusterName":"c2"}})");
    this->putCluster("c2", R"({"members":["h5"]})");
    // The owner is written "H4" while the host is stored as "h4", so placing on this volume also
    // tests the match across letter case. The raw string needs its own delimiter, because the text
    // contains a parenthesis followed by a quote, which would end a plain one.
    setCSVs("c1", R"j([{"name":"Cluster Disk (Volume1)","ownerNode":"H4"}])j");
    setCSVs("c2", R"j([{"name":"Cluster Disk (Volume1)","ownerNode":"h5"}])j");
    // The library folder is named here but not created; the first upload has to make it.
    this->srv_->SetISOStore(lib().string(), std::string(kBase));
  }
  // Ownership of a volume is part of the cluster's status, not of its declaration, so it is
  // written separately from putCluster.
  void setCSVs(const std::string& cluster, std::string_view csvs) {
    auto put = this->S().PutClusterStatus(
        Context(), cluster, FromJSON<types::ClusterStatus>("{\"csvs\":" + std::string(csvs) + "}"));
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  fs::path lib() const { return tmp_.path() / "lib"; }
  std::string readLib(const std::string& name) const {
    std::ifstream in(lib() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> libraryFiles() const {
    // Listing with an error code turns a missing folder into an empty list instead of an
    // exception, so a test can ask for the files before anything was staged. Directory order is
    // unspecified, hence the sort.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lib(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  http::httptest::Recorder upload(std::string_view query, std::string body) {
    // The query is sent as given, so callers write a backslash as %5C and a blank as "+".
    return this->call("POST", "/api/v1/storage/upload?" + std::string(query), std::move(body));
  }

  ::wendrel::testing::TempDir tmp_{"storage"};
};
TYPED_TEST_SUITE(StorageBrowserPlacing, testing::BothStores, testing::FactoryNames);

// The bytes are staged in the library folder and the host is then told by a job to fetch them. The
// destination is a path on the host, while the url is a signed link to the staged copy. No script
// runs during the request, so the upload needs no credential for the host.
TYPED_TEST(StorageBrowserPlacing, UploadStagesAndQueuesOneFetch) {
  auto rec = this->upload("host=h1&path=C:%5CClusterStorage%5CVolume1%5CVHDs&name=d.vhdx", "disk bytes");
  ASSERT_EQ(rec.code(), 202) << rec.body();
  auto reply = FromJSON<std::map<std::string, std::string>>(rec.body());
  EXPECT_EQ(reply["status"], "placing");
  EXPECT_EQ(reply["name"], "d.vhdx");
  EXPECT_EQ(reply["host"], "h1");  // "VHDs" names no volume: the given host
  auto jobs = this->jobs();
  // One job is asserted before jobs[0] is read.
  ASSERT_THAT(jobs, SizeIs(1));  // no audit record beside it
  EXPECT_EQ(jobs[0].id, reply["jobId"]);
  EXPECT_EQ(jobs[0].kind, "FetchISO");
  EXPECT_EQ(jobs[0].hostName, "h1");
  EXPECT_EQ(jobs[0].state, "Pending");
  EXPECT_EQ(jobs[0].createdBy, "system");
  EXPECT_EQ(jobs[0].params["dest"], "C:\\ClusterStorage\\Volume1\\VHDs\\d.vhdx");
  EXPECT_EQ(jobs[0].params["name"], "d.vhdx");
  // The link has an expiry and a signature of 64 hexadecimal digits. Both vary from run to run, so
  // their form is checked and not their value.
  EXPECT_THAT(jobs[0].params["url"],
              MatchesRegex(R"(http://centre\.test:8080/api/v1/isos/d\.vhdx\?expires=[0-9]+&sig=[0-9a-f]{64})"));
  EXPECT_EQ(this->readLib("d.vhdx"), "disk bytes");
  EXPECT_THAT(this->libraryFiles(), ElementsAre("d.vhdx"));  // no temporary file left
  EXPECT_THAT(this->log_.matching({"storage upload staged (fallback)", "name=d.vhdx", "bytes=10",
                                   "host=h1"}),
              SizeIs(1));
  EXPECT_THAT(this->runner_.runs(), IsEmpty());

  // A second upload of the name replaces the staged file; "+" is a blank,
  // the name's case is kept and its URL segment escaped.
  this->upload("host=H1&path=E:%5C&name=My+Disk.VHD", "one");
  // The host is given as "H1" and the job must name the stored "h1". The parent "E:\" already ends
  // in a backslash and the destination has a single one, unlike the path that mkdir builds.
  auto again = this->upload("host=H1&path=E:%5C&name=My+Disk.VHD", "two");
  auto second = placedJob(this->S(), again);
  EXPECT_EQ(second.hostName, "h1");
  EXPECT_EQ(second.params["dest"], "E:\\My Disk.VHD");
  EXPECT_THAT(second.params["url"], HasSubstr("/api/v1/isos/My%20Disk.VHD?expires="));
  // Reading "two" back shows that the second upload took the place of the first, not just that it
  // was accepted.
  EXPECT_EQ(this->readLib("My Disk.VHD"), "two");
}

TYPED_TEST(StorageBrowserPlacing, PlacementsOnACSVGoToItsOwnerInTheHostsCluster) {
  // The path ends in the volume's own folder, so the owner is looked up: h1 belongs to c1, where
  // Volume1 is owned by H4, and the job goes to h4 although the request named h1.
  auto up = placedJob(this->S(), this->upload("host=h1&path=C:%5CClusterStorage%5CVolume1&name=x.iso", "x"));
  EXPECT_EQ(up.hostName, "h4");
  EXPECT_EQ(up.params["dest"], "C:\\ClusterStorage\\Volume1\\x.iso");
  auto fetch = placedJob(this->S(), this->post(
      "fetch", R"({"host":"h5","path":"C:\\ClusterStorage\\Volume1","url":"http://srv/x.iso"})"));
  // The lookup starts from the cluster of the given host. h5 is in c2 and owns the Volume1 there,
  // so it keeps the job.
  EXPECT_EQ(fetch.hostName, "h5");  // c2's own Volume1, never c1's
}

TYPED_TEST(StorageBrowserPlacing, UploadRefusalsInOrder) {
  struct Case {
    std::string query;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"host=h1&path=E:%5C&name=x.img", 400, "name must end in .iso, .vhdx, .vhd"},
      {"host=h1&path=E:%5C&name=", 400, "invalid file name"},
      {"host=h1&path=D:%5C&name=x.iso", 400, std::string(kNotUnder)},
      {"host=h1&path=E:%5C..%5Cx&name=x.iso", 400, std::string(kTraversal)},
      {"host=h1&path=C:%5CClusterStorage&name=x.iso", 400,
       "choose a folder under a volume to upload into, not the storage root"},
      {"host=h1&path=C:%5CClusterStorage%5C&name=x.iso", 400,
       "choose a folder under a volume to upload into, not the storage root"},
      {"host=h1&path=&name=x.iso", 400,
       "choose a folder under a volume to upload into, not the storage root"},
  };
  for (const auto& c : cases) {
    auto rec = this->upload(c.query, "body");
    EXPECT_EQ(rec.code(), c.code) << c.query;
    EXPECT_EQ(rec.body(), ErrorBody(c.want)) << c.query;
  }
  // Staging needs both the folder and the base URL.
  const std::string noStaging =
      "cannot stream to the host and staging is not configured (needs -iso-dir and -advertise)";
  // Each half of the setting is blanked in turn: without the base URL the host could not be given
  // a link, and without the folder there is nowhere to put the bytes.
  this->srv_->SetISOStore(this->lib().string(), "");
  EXPECT_EQ(this->upload("host=h1&path=E:%5Cx&name=x.iso", "b").body(), ErrorBody(noStaging));
  this->srv_->SetISOStore("", std::string(kBase));
  EXPECT_EQ(this->upload("host=h1&path=E:%5Cx&name=x.iso", "b").code(), 503);
  // A refusal that comes first still wins without staging.
  EXPECT_EQ(this->upload("host=h1&path=D:%5C&name=x.iso", "b").body(), ErrorBody(kNotUnder));
  EXPECT_THAT(this->jobs(), IsEmpty());
  // Refused uploads must not touch the library, and this holds for the requests made while it was
  // still configured as well.
  EXPECT_THAT(this->libraryFiles(), IsEmpty());
}

TYPED_TEST(StorageBrowserPlacing, StagingFailuresLeaveNoFile) {
  // The library folder's place is taken by a file.
  this->tmp_.write("lib", "not a folder");
  // A plain file named "lib" stands where the folder should be, so creating the folder fails
  // before any byte is written.
  auto rec = this->upload("host=h1&path=E:%5C&name=x.iso", "b");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(this->log_.matching("rest create staging dir failed"), SizeIs(1));
  fs::remove(this->lib());
  // The final name is a folder: the rename fails and the temporary file goes.
  fs::create_directories(this->lib() / "x.iso" / "inside");
  // The upload is written under a temporary name and then renamed. A folder that is not empty
  // cannot be replaced by a file, so the rename is the step that fails, after the bytes were
  // written. The one remaining entry is that folder, which shows that the temporary file was
  // removed.
  rec = this->upload("host=h1&path=E:%5C&name=x.iso", "b");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(this->log_.matching("rest stage upload failed"), SizeIs(1));
  EXPECT_THAT(this->libraryFiles(), ElementsAre("x.iso"));
  // The store refuses the job.
  fs::remove_all(this->lib());
  // With the blocking folder gone, staging works again and the request gets as far as queueing the
  // job, the step that now fails.
  this->failing_->Fail("EnqueueJob");
  rec = this->upload("host=h1&path=E:%5C&name=x.iso", "b");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(this->log_.matching("rest enqueue fetch failed"), SizeIs(1));
  EXPECT_THAT(this->jobs(), IsEmpty());
}

TYPED_TEST(StorageBrowserPlacing, FetchNamesAndRefusals) {
  const std::string noName = "could not determine a valid file name from the source — set one explicitly: ";
  struct Case {
    std::string body;
    int code;
    std::string want;  // the queued name, or the error
  };
  const Case cases[] = {
      {R"({"host":"h1","path":"E:\\ISOs","url":" https://srv/images/win.iso "})", 202, "win.iso"},
      {R"({"host":"h1","path":"E:\\ISOs","url":"\\\\srv\\share\\win.iso"})", 202, "win.iso"},
      {R"({"host":"h1","path":"E:\\ISOs","url":"https://srv/dl?id=1","name":" Disk.vhdx "})", 202,
       "Disk.vhdx"},
      {R"({"host":"h1","path":"E:\\ISOs","url":"nofile"})", 400, noName + "invalid file name"},
      {R"({"host":"h1","path":"E:\\ISOs","url":"https://srv/x.img"})", 400,
       noName + "name must end in .iso, .vhdx, .vhd"},
      {R"({"host":"h1","path":"E:\\ISOs","url":"https://srv/x.iso","name":"x.txt"})", 400,
       noName + "name must end in .iso, .vhdx, .vhd"},
      {R"({"host":"h1","path":"E:\\ISOs","url":"  "})", 400, "a source URL or UNC path is required"},
      {R"({"host":"h1","path":"D:\\","url":"https://srv/x.iso"})", 400, std::string(kNotUnder)},
      {R"({"host":"h1","path":"C:\\ClusterStorage\\.","url":"https://srv/x.iso"})", 400,
       "choose a folder under a volume, not the storage root"},
  };
  for (const auto& c : cases) {
    auto rec = this->post("fetch", c.body);
    EXPECT_EQ(rec.code(), c.code) << c.body << ": " << rec.body();
    if (c.code != 202) {
      EXPECT_EQ(rec.body(), ErrorBody(c.want)) << c.body;
      // A refused request has no job to look at, so the checks below are for queued ones.
      continue;
    }
    auto reply = FromJSON<std::map<std::string, std::string>>(rec.body());
    EXPECT_EQ(reply["name"], c.want);
    EXPECT_EQ(reply["host"], "h1");
    auto job = this->job(reply["jobId"]);
    // The job is dereferenced below, so a reply that names a missing job must end the test here.
    ASSERT_TRUE(job);
    EXPECT_EQ(job->params["dest"], "E:\\ISOs\\" + c.want);
    // The source is stored trimmed but otherwise unchanged, so the host is given the address that
    // the caller wrote, UNC path included.
    EXPECT_EQ(job->params["url"], std::string(TrimSpace(FromJSON<std::map<std::string, std::string>>(c.body)["url"])));
  }
  EXPECT_THAT(this->log_.matching({"storage fetch enqueued", "name=win.iso", "host=h1",
                                   "src=https://srv/images/win.iso"}),
              SizeIs(1));
  // Fetch needs no library, no base URL and no credential.
  this->srv_->SetISOStore("", "");
  // The host fetches from the given source itself and nothing is staged, so clearing the library
  // settings must not matter.
  EXPECT_EQ(this->post("fetch", R"({"host":"h1","path":"E:\\","url":"https://srv/x.iso"})").code(), 202);
  EXPECT_THAT(this->runner_.runs(), IsEmpty());
}

TYPED_TEST(StorageBrowserPlacing, JSONBodiesAreBoundedUploadsAreNot) {
  // 64 KiB of body and one byte more.
  auto padded = [](size_t total) {
    std::string body = R"({"host":"h1","path":"E:\\x","url":"https://srv/x.iso","pad":")";
    // Two bytes are left for the closing quote and brace, so the body comes out at exactly the
    // requested size and stays valid JSON. The padding sits in a member that the routes do not
    // know and ignore.
    body += std::string(total - body.size() - 2, 'p');
    body += "\"}";
    return body;
  };
  ASSERT_EQ(padded(64 << 10).size(), 64u << 10);
  for (const char* route : {"browse", "mkdir", "delete", "fetch"}) {
    // The limit is 64 << 10 = 65536 bytes, and this body has 65537. It is well-formed, so its size
    // is the sole reason for the refusal.
    auto over = this->post(route, padded((64 << 10) + 1));
    EXPECT_EQ(over.code(), 400) << route;
    EXPECT_THAT(over.body(), StartsWith("{\"error\":\"invalid body: ")) << route;
    // At the limit the body is read; what follows is the route's own answer.
    auto at = this->post(route, padded(64 << 10));
    // The four routes answer differently once the body is read: browse and delete ask for a
    // credential, mkdir finds no folder name and fetch queues a job. The check is therefore just
    // that none of them complains about the body.
    EXPECT_THAT(at.body(), Not(HasSubstr("invalid body"))) << route << ": " << at.body();
  }
  const std::string big(3 << 20, 'b');
  // At 3 << 20 = 3145728 bytes this body is 48 times the JSON limit. The file size is compared
  // afterwards to show that it was stored whole and not cut at some bound.
  auto rec = this->upload("host=h1&path=E:%5CBig&name=big.iso", big);
  EXPECT_EQ(rec.code(), 202);
  EXPECT_EQ(fs::file_size(this->lib() / "big.iso"), big.size());
}

// --- The staged link under sign-in ---------------------------------------------------

template <class Factory>
class StorageBrowserSignedLink : public testing::StoreServerTest<Factory> {
 protected:
  // Sign-in is on here, unlike in the suites above, so a request without a token is refused unless
  // something else admits it. The signature of the link is that something else.
  StorageBrowserSignedLink()
      : testing::StoreServerTest<Factory>(
            {.auth = true, .token = "admin-token", .user = "ada", .role = "admin"}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    // The library is set after the base SetUp because it needs the server made there; a skipped or
    // failed base must not get this far.
    this->srv_->SetISOStore((tmp_.path() / "lib").string(), std::string(kBase));
  }
  ::wendrel::testing::TempDir tmp_{"storage-link"};
};
TYPED_TEST_SUITE(StorageBrowserSignedLink, testing::BothStores, testing::FactoryNames);

TYPED_TEST(StorageBrowserSignedLink, TheJobsLinkAloneOpensTheStagedDisk) {
  // h1 is not stored, so its only root is C:\ClusterStorage.
  auto rec = this->call(
      "POST", "/api/v1/storage/upload?host=h1&path=C:%5CClusterStorage%5CVolume1%5CVHDs&name=d.vhdx",
      "staged disk bytes");
  auto job = placedJob(this->S(), rec);
  // The job records the signed-in user, where the same upload without sign-in is recorded as
  // "system".
  EXPECT_EQ(job.createdBy, "ada");
  std::string url = job.params["url"];
  ASSERT_THAT(url, StartsWith(std::string(kBase)));
  // The handler is called in process and takes a path with its query, so the scheme and host are
  // cut off.
  url = url.substr(kBase.size());

  // This goes straight to the handler instead of through call, so no token is sent and the link
  // has to stand on its own.
  auto anonymous = [&](const std::string& target) {
    return http::httptest::Do(this->handler_, "GET", target);
  };
  auto got = anonymous(url);
  EXPECT_EQ(got.code(), 200);
  EXPECT_EQ(got.body(), "staged disk bytes");
  // The same path without its query is refused, so it is the signature that opens the file and not
  // the path being public.
  EXPECT_EQ(anonymous(url.substr(0, url.find('?'))).code(), 401);
  std::string tampered = url;
  // This picks a digit in the middle of the signature, 4 characters for "sig=" and 10 more.
  // Replacing it by another hexadecimal digit keeps length and form intact, so the refusal can
  // come only from the value not matching.
  char& digit = tampered[tampered.find("sig=") + 4 + 10];
  digit = digit == '0' ? '1' : '0';
  EXPECT_EQ(anonymous(tampered).code(), 401);
  // Not listed as an image.
  EXPECT_EQ(this->call("GET", "/api/v1/isos").body(), "[]\n");
}

}  // namespace
}  // namespace wendrel::rest
