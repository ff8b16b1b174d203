// The ISO library: its name and path rules as tables, the five routes in
// process over a real folder (lists, uploads, downloads with ranges and
// conditionals, deletes, placements on both stores), the owner of a Cluster
// Shared Volume path, the signed links of staged disks under sign-in, and
// streaming through the real listener.
#include "centre/rest/isos.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/rest/cluster_testing.h"
#include "centre/rest/start.h"
#include "centre/store/memory_store.h"
#include "centre/store/store.h"
#include "testing/temp_dir.h"

namespace wendrel::rest {
namespace {

namespace fs = std::filesystem;
using testing::ErrorBody;
using testing::FromJSON;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// What a client sees of a server error; the tests look for the cause in the log instead.
constexpr std::string_view kInternal = "{\"error\":\"internal error\"}\n";
constexpr std::string_view kNotConfigured = "iso library not configured (no -iso-dir)";
// The advertised base URL: the url of a queued job has to begin with it.
constexpr std::string_view kBase = "http://centre.test:8080";

// --- Names and paths -------------------------------------------------------------

TEST(IsoLibraryNames, IsoAndMediaNames) {
  // Each name runs through both rules, which share their clean-up and differ in the extensions
  // they allow and in their error texts.
  struct Case {
    std::string in;
    std::string iso;    // the accepted name, or the error
    std::string media;  // likewise for mediaName
  };
  // The length is given because a plain literal would end at the NUL and leave just "x".
  const std::string nul("x\0.iso", 6);
  const Case cases[] = {
      {"win.iso", "win.iso", "win.iso"},
      {"Server.ISO", "Server.ISO", "Server.ISO"},
      {"  a b.iso ", "a b.iso", "a b.iso"},
      {"../x.iso", "x.iso", "x.iso"},  // a decoded %2F stays in the folder
      {"dir/sub/x.iso/", "x.iso", "x.iso"},
      {"disk.vhdx", "name must end in .iso", "disk.vhdx"},
      {"Disk.VHD", "name must end in .iso", "Disk.VHD"},
      {"x.img", "name must end in .iso", "name must end in .iso, .vhdx, .vhd"},
      {"iso", "name must end in .iso", "name must end in .iso, .vhdx, .vhd"},
      {".iso", ".iso", ".iso"},
      {"", "invalid iso name", "invalid file name"},
      {"  ", "invalid iso name", "invalid file name"},
      {".", "invalid iso name", "invalid file name"},
      {"..", "invalid iso name", "invalid file name"},
      {"/", "invalid iso name", "invalid file name"},
      {"///", "invalid iso name", "invalid file name"},
      {"a\\b.iso", "invalid iso name", "invalid file name"},
      {nul, "invalid iso name", "invalid file name"},
  };
  // Makes one string of either outcome, so that a table column can hold the accepted name or the
  // error.
  auto text = [](const Result<std::string>& r) { return r ? *r : r.error().message(); };
  for (const auto& c : cases) {
    // Quoted, so that blanks and the NUL show in a failure message.
    EXPECT_EQ(text(isoName(c.in)), c.iso) << GoQuote(c.in);
    EXPECT_EQ(text(mediaName(c.in)), c.media) << GoQuote(c.in);
  }
}

TEST(IsoLibraryNames, EscapePathSegment) {
  EXPECT_EQ(escapePathSegment("a b#1.iso"), "a%20b%231.iso");
  EXPECT_EQ(escapePathSegment("A-z_0.9~"), "A-z_0.9~");
  // "é" is two bytes in UTF-8 and so becomes two escapes, and "+" is escaped as well. The slash
  // must not survive, or the name would turn into two segments.
  EXPECT_EQ(escapePathSegment("a/b?c%d+é"), "a%2Fb%3Fc%25d%2B%C3%A9");
}

TEST(JoinWinPath, Table) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  const Case cases[] = {
      {{"E:\\", "ISOs", "x.iso"}, "E:\\ISOs\\x.iso"},
      {{"E:", "ISOs", "x.iso"}, "E:\\ISOs\\x.iso"},
      {{"C:/ClusterStorage/Volume1/", "ISOs", "x.iso"}, "C:\\ClusterStorage\\Volume1\\ISOs\\x.iso"},
      {{"\\\\srv\\share", "ISOs", "x.iso"}, "\\\\srv\\share\\ISOs\\x.iso"},
      {{"//srv/share/", "ISOs", "x.iso"}, "\\\\srv\\share\\ISOs\\x.iso"},
      {{"D:\\Lib\\\\", "\\ISOs\\", "x.iso"}, "D:\\Lib\\ISOs\\x.iso"},
  };
  for (const auto& c : cases) {
    // The parts are picked by index below, because an initializer_list cannot be built from a
    // vector.
    ASSERT_EQ(c.parts.size(), 3u);
    EXPECT_EQ(joinWinPath({c.parts[0], c.parts[1], c.parts[2]}), c.want) << c.parts[0];
  }
}

TEST(IsoLibraryNames, SignedLinks) {
  // An empty secret doesn't decode to 32 bytes, so the key is random.
  const std::string key = downloadKeyFor("");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(downloadKeyFor(""), key);  // random without a secret key
  // Derived from the secret key: the same on every start.
  const std::string secret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  EXPECT_EQ(downloadKeyFor(secret), downloadKeyFor(secret));
  EXPECT_EQ(downloadKeyFor(secret).size(), 32u);
  // Secrets that differ in a single letter already give different keys.
  EXPECT_NE(downloadKeyFor(secret), downloadKeyFor("AQLCQeJLSxsRDLtDBR2JDfWYUqCHMQOZITuhAtoqOc9="));

  // The expiry times below are read against this one: 1700000100 is 100 seconds ahead.
  const Time now = Time::FromUnix(1'700'000'000);
  const std::string sig = downloadSignature(key, "disk.vhdx", "1700000100");
  // An HMAC-SHA256 is 32 bytes, two hex digits each.
  EXPECT_THAT(sig, SizeIs(64));
  EXPECT_TRUE(downloadLinkValid(key, "disk.vhdx", "1700000100", sig, now));
  // Expiring in this very second is still in time.
  EXPECT_TRUE(downloadLinkValid(key, "disk.vhdx", "1700000000", downloadSignature(key, "disk.vhdx", "1700000000"), now));
  // The signature covers the expiry, so moving it by one second breaks the link; the next line
  // does the same with the name.
  EXPECT_FALSE(downloadLinkValid(key, "disk.vhdx", "1700000101", sig, now));
  EXPECT_FALSE(downloadLinkValid(key, "other.vhdx", "1700000100", sig, now));
  // A signature one digit short is refused, not compared up to its length.
  EXPECT_FALSE(downloadLinkValid(key, "disk.vhdx", "1700000100", sig.substr(1), now));
  // Signed correctly but one second late, so only the expiry test can refuse it. The next three
  // are also signed correctly, so that the sign, the empty expiry and the empty key must each be
  // refused for themselves.
  EXPECT_FALSE(downloadLinkValid(key, "disk.vhdx", "1699999999",
                                 downloadSignature(key, "disk.vhdx", "1699999999"), now));
  EXPECT_FALSE(downloadLinkValid(key, "disk.vhdx", "+1700000100",
                                 downloadSignature(key, "disk.vhdx", "+1700000100"), now));
  EXPECT_FALSE(downloadLinkValid(key, "disk.vhdx", "", downloadSignature(key, "disk.vhdx", ""), now));
  EXPECT_FALSE(downloadLinkValid("", "disk.vhdx", "1700000100", downloadSignature("", "disk.vhdx", "1700000100"), now));
}

// --- The routes over a real folder ----------------------------------------------------

// A file's modification time, set so that conditionals compare with a known
// second.
void setMTime(const fs::path& p, int64_t unix) {
  // The first entry is the access time, the second the modification time; both are set to the
  // whole second.
  const timespec times[2] = {{unix, 0}, {unix, 0}};
  // ASSERT_EQ returns from this helper only, which is why the helper is void; the calling test
  // runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Binary, so that the bytes come back unchanged. A file that cannot be opened reads as an empty
// string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The library in a temporary folder ("lib", not made until an upload), on
// the in-memory store behind the failing layer.
class IsoLibraryFiles : public testing::StoreServerTest<store::contract::MemoryFactory> {
 protected:
  IsoLibraryFiles() : StoreServerTest({.failing = true}) {}
  void SetUp() override {
    // The base class comes first, since srv_ is used below.
    StoreServerTest::SetUp();
    ASSERT_FALSE(tmp_.path().empty());
    srv_->SetISOStore(lib().string(), std::string(kBase));
  }
  fs::path lib() const { return tmp_.path() / "lib"; }
  // Returns the file's path, which setMTime takes. The "lib" folder comes into being with the
  // first file.
  fs::path put(const std::string& name, std::string_view content) {
    return tmp_.write("lib/" + name, content);
  }
  // All entries of any kind, so a temporary file left by an upload would show up too. With ec a
  // missing folder gives an empty list in place of an exception, and sorting makes up for the
  // unspecified folder order.
  std::vector<std::string> libraryFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lib(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  ::wendrel::testing::TempDir tmp_{"isos"};
};

TEST_F(IsoLibraryFiles, WithoutAFolderOnlyTheListAnswers) {
  // Takes back what SetUp configured.
  srv_->SetISOStore("", "");
  auto list = call("GET", "/api/v1/isos");
  EXPECT_EQ(list.code(), 200);
  EXPECT_EQ(list.body(), "[]\n");
  const std::pair<const char*, const char*> routes[] = {{"POST", "/api/v1/isos/x.iso"},
                                                        {"GET", "/api/v1/isos/x.iso"},
                                                        {"DELETE", "/api/v1/isos/x.iso"},
                                                        {"POST", "/api/v1/isos/x.iso/deploy"}};
  for (const auto& [method, target] : routes) {
    // "junk" is no valid placement body, yet the answer is 503 and not 400: the folder is checked
    // before the body is read.
    auto rec = call(method, target, "junk");
    EXPECT_EQ(rec.code(), 503) << method << " " << target;
    EXPECT_EQ(rec.body(), ErrorBody(kNotConfigured)) << method << " " << target;
  }
}

TEST_F(IsoLibraryFiles, ListHoldsRegularImagesOnlyByteOrderedWithTheirCase) {
  EXPECT_EQ(call("GET", "/api/v1/isos").body(), "[]\n");  // the folder does not exist yet
  put("a.iso", "aaa");
  put("Server.ISO", "SS");
  put("notes.txt", "x");
  put("disk.vhdx", "d");
  // Named like the temporary files of stageLibraryFile, so an upload in progress stays out of the
  // list.
  put(".upload-1234", "partial");
  // A folder and a FIFO with image names pass the extension test and have to fail the regular-file
  // test.
  fs::create_directories(lib() / "media.iso");
  ASSERT_EQ(::mkfifo((lib() / "pipe.iso").c_str(), 0600), 0);
  auto rec = call("GET", "/api/v1/isos");
  EXPECT_EQ(rec.code(), 200);
  // "S" sorts before "a" by byte value, so the order is not alphabetical for a reader. The
  // extension keeps its capitals.
  EXPECT_EQ(rec.body(), R"([{"name":"Server.ISO","sizeBytes":2},{"name":"a.iso","sizeBytes":3}])"
                        "\n");
}

TEST_F(IsoLibraryFiles, ListOfAnUnreadableFolderIsAServerError) {
  // Opening a plain file as a folder fails with ENOTDIR. Only ENOENT counts as an empty library,
  // so this one has to be reported.
  tmp_.write("lib", "a file where the folder should be");
  auto rec = call("GET", "/api/v1/isos");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), kInternal);
  EXPECT_THAT(log_.matching("rest list isos failed"), SizeIs(1));
}

TEST_F(IsoLibraryFiles, UploadStoresTheBodyUnderTheLastElementOfTheName) {
  // The router decodes %2F into a slash, and the name rule then drops the ".." before it. The
  // upload therefore lands in the folder and not beside it.
  auto rec = call("POST", "/api/v1/isos/..%2FWin%20Server.ISO", "image bytes",
                  http::Headers{{"Content-Type", "text/plain"}});
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(), R"({"name":"Win Server.ISO","sizeBytes":11})" "\n");
  EXPECT_EQ(readFile(lib() / "Win Server.ISO"), "image bytes");
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // makeDirs asks for 0755 and the system takes the umask off: a umask of 022 leaves 0755, one of
  // 077 leaves 0700.
  EXPECT_EQ(static_cast<mode_t>(fs::status(lib()).permissions() & fs::perms::all), 0755 & ~mask);
  EXPECT_THAT(log_.matching({"iso uploaded", "name=\"Win Server.ISO\"", "bytes=11"}), SizeIs(1));

  // A second upload replaces the first; an empty body is an empty image.
  ASSERT_EQ(call("POST", "/api/v1/isos/Win%20Server.ISO", "v2").code(), 200);
  EXPECT_EQ(readFile(lib() / "Win Server.ISO"), "v2");
  auto empty = call("POST", "/api/v1/isos/empty.iso");
  EXPECT_EQ(empty.body(), R"({"name":"empty.iso","sizeBytes":0})" "\n");
  // The exact list also shows that no ".upload-" file stayed behind.
  EXPECT_THAT(libraryFiles(), ElementsAre("Win Server.ISO", "empty.iso"));
  // No audit record.
  EXPECT_THAT(jobs(), IsEmpty());
}

TEST_F(IsoLibraryFiles, UploadRefusals) {
  struct Case {
    std::string target;
    std::string error;
  };
  // Uploads go by isoName, so a ".vhdx" that a host may download is refused here. %5C and %00
  // reach the rule as a backslash and a NUL.
  const Case cases[] = {
      {"/api/v1/isos/x.img", "name must end in .iso"},
      {"/api/v1/isos/disk.vhdx", "name must end in .iso"},
      {"/api/v1/isos/a%5Cb.iso", "invalid iso name"},
      {"/api/v1/isos/x%00.iso", "invalid iso name"},
  };
  for (const auto& c : cases) {
    auto rec = call("POST", c.target, "data");
    EXPECT_EQ(rec.code(), 400) << c.target;
    EXPECT_EQ(rec.body(), ErrorBody(c.error)) << c.target;
  }
  // The name is refused before stageLibraryFile runs, so not even the folder is made.
  EXPECT_FALSE(fs::exists(lib()));
}

TEST_F(IsoLibraryFiles, UploadFailuresLeaveNoFileBehind) {
  // The folder cannot be made where a file stands.
  tmp_.write("lib", "not a folder");
  auto rec = call("POST", "/api/v1/isos/x.iso", "data");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_THAT(log_.matching("rest create iso dir failed"), SizeIs(1));
  // Clears the way for the folder that the second half needs.
  fs::remove(lib());

  // The final name is a folder: the rename fails and the temporary file goes.
  fs::create_directories(lib() / "taken.iso" / "inside");
  rec = call("POST", "/api/v1/isos/taken.iso", "data");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), kInternal);
  EXPECT_THAT(log_.matching("rest store iso failed"), SizeIs(1));
  // The folder alone is left: the temporary file was unlinked after the failed rename.
  EXPECT_THAT(libraryFiles(), ElementsAre("taken.iso"));
}

TEST_F(IsoLibraryFiles, ServeAnswersRangesAndConditionals) {
  const std::string content = "0123456789abcdefghij";  // 20 bytes
  // This second is the one written out in lastModified, so the conditional requests below can hit
  // it exactly or miss it by one.
  setMTime(put("Win.iso", content), 1'700'000'000);
  const std::string lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

  auto full = call("GET", "/api/v1/isos/Win.iso");
  EXPECT_EQ(full.code(), 200);
  EXPECT_EQ(full.body(), content);
  EXPECT_EQ(full.headers().get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(full.headers().get("Content-Length"), "20");
  EXPECT_EQ(full.headers().get("Last-Modified"), lastModified);
  EXPECT_EQ(full.headers().get("Accept-Ranges"), "bytes");

  // An empty contentRange stands for an answer without that header.
  struct Case {
    std::string name;
    http::Headers headers;
    int code;
    std::string body;
    std::string contentRange;
  };
  // "bytes=-3" asks for the last three bytes: 20 - 3 = 17, so 17 to 19. A first byte of 20 is
  // already past the end, since the last is 19. The dates ending in :19 lie one second before the
  // file's time, so the file counts as modified since then.
  const Case cases[] = {
      {"first ten", {{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/20"},
      {"from five", {{"Range", "bytes=5-"}}, 206, content.substr(5), "bytes 5-19/20"},
      {"last three", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"past the end", {{"Range", "bytes=20-30"}}, 416, "", "bytes */20"},
      {"not modified", {{"If-Modified-Since", lastModified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, content,
       ""},
      {"precondition failed", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "",
       ""},
      {"unmodified", {{"If-Unmodified-Since", lastModified}}, 200, content, ""},
      {"if-range same date", {{"Range", "bytes=0-1"}, {"If-Range", lastModified}}, 206, "01",
       "bytes 0-1/20"},
      {"if-range older date",
       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 22:13:20 GMT"}},
       200,
       content,
       ""},
  };
  for (const auto& c : cases) {
    auto rec = call("GET", "/api/v1/isos/Win.iso", {}, c.headers);
    EXPECT_EQ(rec.code(), c.code) << c.name;
    // The text of a 416 body is left open; it just must not hold the file's content.
    if (c.code == 416) {
      EXPECT_THAT(rec.body(), ::testing::Not(HasSubstr("0123"))) << c.name;
    } else {
      EXPECT_EQ(rec.body(), c.body) << c.name;
    }
    EXPECT_EQ(rec.headers().get("Content-Range"), c.contentRange) << c.name;
  }

  auto head = call("HEAD", "/api/v1/isos/Win.iso");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  // HEAD reports the length a GET would send, though its body is empty.
  EXPECT_EQ(head.headers().get("Content-Length"), "20");
}

TEST_F(IsoLibraryFiles, ServeFindsRegularLibraryFilesOnly) {
  // Downloads go by mediaName, so a staged disk is served although an upload under this name is
  // refused.
  put("disk.vhdx", "staged disk");
  fs::create_directories(lib() / "media.iso");
  ASSERT_EQ(::mkfifo((lib() / "pipe.iso").c_str(), 0600), 0);
  // A real file one level above the library. "..%2Foutside.iso" is reduced to "outside.iso" and
  // looked up inside "lib", where there is none.
  tmp_.write("outside.iso", "not in the library");

  auto staged = call("GET", "/api/v1/isos/disk.vhdx");
  EXPECT_EQ(staged.code(), 200);
  EXPECT_EQ(staged.body(), "staged disk");

  struct Case {
    std::string target;
    int code;
    std::string error;
  };
  // Names the rule refuses get 400. Names it accepts but that lead to no regular file all get the
  // same 404.
  const Case cases[] = {
      {"/api/v1/isos/missing.iso", 404, "iso not found"},
      {"/api/v1/isos/media.iso", 404, "iso not found"},
      {"/api/v1/isos/pipe.iso", 404, "iso not found"},  // answered, not left waiting for a writer
      {"/api/v1/isos/..%2Foutside.iso", 404, "iso not found"},
      {"/api/v1/isos/x.img", 400, "name must end in .iso, .vhdx, .vhd"},
      {"/api/v1/isos/x%00.iso", 400, "invalid file name"},
  };
  for (const auto& c : cases) {
    auto rec = call("GET", c.target);
    EXPECT_EQ(rec.code(), c.code) << c.target;
    EXPECT_EQ(rec.body(), ErrorBody(c.error)) << c.target;
  }
}

TEST_F(IsoLibraryFiles, DeleteRemovesImagesOnly) {
  put("a.iso", "a");
  put("disk.vhdx", "d");
  EXPECT_EQ(call("DELETE", "/api/v1/isos/a.iso").code(), 204);
  EXPECT_EQ(call("DELETE", "/api/v1/isos/a.iso").code(), 204);  // gone already
  // The name rule for deletes takes images only, so the disk is refused before the file system is
  // touched.
  auto disk = call("DELETE", "/api/v1/isos/disk.vhdx");
  EXPECT_EQ(disk.code(), 400);
  EXPECT_EQ(disk.body(), ErrorBody("name must end in .iso"));
  EXPECT_THAT(libraryFiles(), ElementsAre("disk.vhdx"));

  // unlink on a folder fails with something other than ENOENT, so it is a server error and not a
  // 204.
  fs::create_directories(lib() / "dir.iso" / "x");
  auto dir = call("DELETE", "/api/v1/isos/dir.iso");
  EXPECT_EQ(dir.code(), 500);
  EXPECT_THAT(log_.matching("rest delete iso failed"), SizeIs(1));
  EXPECT_THAT(jobs(), IsEmpty());
}

TEST_F(IsoLibraryFiles, PlacementWithoutABaseURLIsRefusedWhileTheRestWorks) {
  // The folder stays and only the base URL goes: a job's url cannot be built without it, while the
  // other routes never use it.
  srv_->SetISOStore(lib().string(), "");
  // x.iso doesn't exist yet, and the answer is still 503: the base URL is checked before the file
  // is.
  auto deploy = call("POST", "/api/v1/isos/x.iso/deploy", R"({"host":"h1","volumePath":"E:\\"})");
  EXPECT_EQ(deploy.code(), 503);
  EXPECT_EQ(deploy.body(),
            ErrorBody("iso placement needs -advertise so agents can reach the centre"));
  EXPECT_EQ(call("POST", "/api/v1/isos/x.iso", "x").code(), 200);
  EXPECT_EQ(call("GET", "/api/v1/isos/x.iso").body(), "x");
  EXPECT_EQ(call("DELETE", "/api/v1/isos/x.iso").code(), 204);
}

// --- Placement, on both stores -------------------------------------------------------

template <class Factory>
class IsoLibraryPlacement : public testing::ClusterServerTest<Factory> {
 protected:
  void SetUp() override {
    testing::ClusterServerTest<Factory>::SetUp();
    // A skip or a fatal failure in the base class doesn't stop this function by itself, and srv_
    // may not be there then.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    this->srv_->SetISOStore(lib().string(), std::string(kBase));
    tmp_.write("lib/Small.iso", "small image");
  }
  fs::path lib() const { return tmp_.path() / "lib"; }
  // name goes into the path as given, so a test escapes it itself, as in "a%20b%231.iso".
  http::httptest::Recorder deploy(std::string_view name, std::string body) {
    return this->call("POST", "/api/v1/isos/" + std::string(name) + "/deploy", std::move(body));
  }
  // A wrong status is reported but the body is parsed all the same, so look at the first failure
  // printed.
  types::Job jobOf(const http::httptest::Recorder& rec) {
    EXPECT_EQ(rec.code(), 200) << rec.body();
    return FromJSON<types::Job>(rec.body());
  }
  // c1 = [h1, h2] and c2 = [h5, h6], each reporting a Volume1 owned by its
  // second member; c1 also a Volume10 owned by h1.
  void twoClusters() {
    // Registering the hosts lets an owner reported as "H2" come back in its registered spelling,
    // "h2".
    for (const char* h : {"h1", "h2", "h5", "h6"}) this->putHost(h, "{}");
    this->putCluster("c1", R"({"members":["h1","h2"]})");
    this->putCluster("c2", R"({"members":["h5","h6"]})");
    // The raw strings need the j delimiter because the JSON holds )" itself. Volume10 is listed
    // before Volume1, so a match on part of the name would pick the wrong owner.
    putCSVs("c1", R"j({"csvs":[{"name":"Cluster Disk 10 (Volume10)","ownerNode":"h1"},
        {"name":"Cluster Disk 1 (Volume1)","ownerNode":"H2"}]})j");
    putCSVs("c2", R"j({"csvs":[{"name":"Cluster Disk 1 (Volume1)","ownerNode":"h6"}]})j");
  }
  void putCSVs(const std::string& cluster, std::string_view status) {
    auto put = this->S().PutClusterStatus(Context(), cluster,
                                          FromJSON<types::ClusterStatus>(status));
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  ::wendrel::testing::TempDir tmp_{"isos"};
};
TYPED_TEST_SUITE(IsoLibraryPlacement, testing::BothStores, testing::FactoryNames);

TYPED_TEST(IsoLibraryPlacement, QueuesOneFetchPerHostAndDestinationInFlight) {
  // The unknown field "x" is ignored and does not spoil the request.
  const types::Job first = this->jobOf(this->deploy("Small.iso", R"({"host":"h1","volumePath":"E:\\","x":1})"));
  EXPECT_EQ(first.kind, "FetchISO");
  EXPECT_EQ(first.hostName, "h1");
  EXPECT_EQ(first.state, "Pending");
  EXPECT_EQ(first.createdBy, "system");
  EXPECT_EQ(first.params,
            (types::JobParams{{"url", "http://centre.test:8080/api/v1/isos/Small.iso"},
                              {"dest", "E:\\ISOs\\Small.iso"},
                              {"name", "Small.iso"}}));
  EXPECT_THAT(this->log_.matching({"iso placement enqueued", "name=Small.iso", "host=h1",
                                   "job=" + first.id}),
              SizeIs(1));

  // The same destination in other letter case, on the host in other case,
  // while the job runs: the same job, untouched.
  ASSERT_TRUE(this->S().UpdateJobState(Context(), first.id, "Running", "downloading"));
  // "e:/" joins to "e:\ISOs\Small.iso", which equals the first job's dest apart from letter case.
  const types::Job again = this->jobOf(this->deploy("Small.iso", R"({"host":"H1","volumePath":"e:/"})"));
  EXPECT_EQ(again.id, first.id);
  // The job comes back as the store holds it now, with the state and message set since it was
  // queued.
  EXPECT_EQ(again.state, "Running");
  EXPECT_EQ(again.message, "downloading");
  EXPECT_THAT(this->log_.matching({"iso placement already in flight; returning existing job",
                                   "job=" + first.id, "state=Running"}),
              SizeIs(1));
  // Another volume is another placement.
  const types::Job other = this->jobOf(this->deploy("Small.iso", R"({"host":"h1","volumePath":"F:\\"})"));
  EXPECT_NE(other.id, first.id);

  // Once the first has ended, a new one is queued.
  ASSERT_EQ(this->call("POST", "/api/v1/jobs/" + first.id + "/cancel").code(), 204);
  const types::Job after = this->jobOf(this->deploy("Small.iso", R"({"host":"h1","volumePath":"E:\\"})"));
  EXPECT_NE(after.id, first.id);
  // The first for E:, the one for F:, and the second for E:. The repeated request added none.
  EXPECT_THAT(this->jobsOfKind("FetchISO"), SizeIs(3));
  // No audit record of a placement.
  EXPECT_EQ(this->jobs().size(), 4u);  // three placements and the cancel's audit record
}

TYPED_TEST(IsoLibraryPlacement, URLsAndDestinations) {
  this->tmp_.write("lib/a b#1.iso", "escaped");
  // Only the url is escaped; dest holds the file's real name, blank and "#" included.
  const types::Job escaped = this->jobOf(this->deploy("a%20b%231.iso", R"({"host":"h1","volumePath":"E:\\"})"));
  EXPECT_EQ(escaped.params.at("url"), "http://centre.test:8080/api/v1/isos/a%20b%231.iso");
  EXPECT_EQ(escaped.params.at("dest"), "E:\\ISOs\\a b#1.iso");
  // The router reads the escaped URL back as the file's name.
  auto served = this->call("GET", "/api/v1/isos/a%20b%231.iso");
  EXPECT_EQ(served.body(), "escaped");

  // The JSON escapes stand for \\srv\share, whose two leading backslashes have to survive the
  // join.
  const types::Job unc = this->jobOf(this->deploy("Small.iso", R"({"host":"h1","volumePath":"\\\\srv\\share"})"));
  EXPECT_EQ(unc.params.at("dest"), "\\\\srv\\share\\ISOs\\Small.iso");

  // An IPv6 address to advertise is bracketed in the URL.
  this->srv_->SetISOStore(this->lib().string(),
                          RestBaseURL("http", "fd00::5", "127.0.0.1:18080"));
  const types::Job v6 = this->jobOf(this->deploy("Small.iso", R"({"host":"h2","volumePath":"E:\\"})"));
  // The host comes from the advertised address, the port from the listening one.
  EXPECT_EQ(v6.params.at("url"), "http://[fd00::5]:18080/api/v1/isos/Small.iso");

  // The host goes on the job as sent: neither trimmed nor resolved.
  this->putHost("h3", "{}");
  // h3 is registered, so a lookup that ignored blanks and letter case would have turned " H3 "
  // into "h3".
  const types::Job asSent = this->jobOf(this->deploy("Small.iso", R"({"host":" H3 ","volumePath":"E:\\"})"));
  EXPECT_EQ(asSent.hostName, " H3 ");
}

TYPED_TEST(IsoLibraryPlacement, ACSVPathGoesToItsOwnerInTheHostsOwnCluster) {
  this->twoClusters();
  struct Case {
    std::string host, volumePath, target;
  };
  // The volume path is the same in the first three rows, so the host alone decides which cluster
  // is asked. In the rows whose target equals the host, no owner was found and the named host
  // keeps the job.
  const Case cases[] = {
      {"h1", "C:\\ClusterStorage\\Volume1", "h2"},  // owner "H2" as registered
      {"h5", "C:\\ClusterStorage\\Volume1", "h6"},  // the same name in h5's own cluster
      {"h9", "C:\\ClusterStorage\\Volume1", "h9"},  // in no cluster: the named host
      {"h2", "c:\\clusterstorage\\volume10", "h1"},
      {"h2", "c:/clusterstorage/volume10", "h2"},  // the prefix needs its backslashes
      {"h1", "C:\\ClusterStorage\\Volume1\\", "h1"},  // no last element
      {"h1", "E:\\", "h1"},
  };
  for (const auto& c : cases) {
    // Encoded and not written by hand, so that the backslashes of each path are escaped.
    const types::Job j = this->jobOf(this->deploy(
        "Small.iso", json::Encode(std::map<std::string, std::string>{
                         {"host", c.host}, {"volumePath", c.volumePath}})));
    // An in-flight job is looked up by target, so one left by an earlier row can only come back
    // with the right hostName.
    EXPECT_EQ(j.hostName, c.target) << c.host << " " << c.volumePath;
  }
}

TYPED_TEST(IsoLibraryPlacement, Refusals) {
  // stat succeeds on this folder, so only the regular-file test can give the 404.
  std::filesystem::create_directories(this->lib() / "dir.iso");
  struct Case {
    std::string name, body;
    int code;
    std::string error;  // empty: "invalid deploy body: ..."
  };
  // The body with "pad" is valid JSON of more than 70 KiB. It also lacks volumePath, so the decode
  // error it gets shows that its size was refused before the fields were looked at.
  const Case cases[] = {
      {"x.img", R"({"host":"h1","volumePath":"E:\\"})", 400, "name must end in .iso"},
      {"Small.iso", "junk", 400, ""},
      {"Small.iso", R"({"host":1})", 400, ""},
      {"Small.iso", R"({"host":"h1","pad":")" + std::string(70 << 10, 'x') + "\"}", 400, ""},
      {"Small.iso", R"({"host":" ","volumePath":"E:\\"})", 400, "host and volumePath are required"},
      {"Small.iso", R"({"host":"h1"})", 400, "host and volumePath are required"},
      {"missing.iso", R"({"host":"h1","volumePath":"E:\\"})", 404, "iso not found in library"},
      {"dir.iso", R"({"host":"h1","volumePath":"E:\\"})", 404, "iso not found in library"},
  };
  for (const auto& c : cases) {
    auto rec = this->deploy(c.name, c.body);
    // Cut to 40 characters, so that a failure doesn't print the oversized body.
    EXPECT_EQ(rec.code(), c.code) << c.name << " " << c.body.substr(0, 40);
    if (c.error.empty()) {
      // Only the start is fixed, as the rest is the decoder's own text.
      EXPECT_THAT(rec.body(), ::testing::StartsWith(R"({"error":"invalid deploy body: )"));
    } else {
      EXPECT_EQ(rec.body(), ErrorBody(c.error)) << c.name;
    }
  }
  // A refused request must not leave a job behind.
  EXPECT_THAT(this->jobs(), IsEmpty());
}

TYPED_TEST(IsoLibraryPlacement, StoreFailures) {
  // Each pair is a store call to break and the log line its failure should give. The lookup of
  // unfinished jobs has to stop the request too, or a second fetch could be queued beside a
  // running one.
  const char* ops[][2] = {{"ListUnfinishedJobs", "rest check in-flight iso placement failed"},
                          {"EnqueueJob", "rest enqueue fetch iso failed"}};
  for (const auto& [op, line] : ops) {
    this->failing_->Fail(op);
    auto rec = this->deploy("Small.iso", R"({"host":"h1","volumePath":"E:\\"})");
    EXPECT_EQ(rec.code(), 500) << op;
    EXPECT_EQ(rec.body(), kInternal) << op;
    EXPECT_THAT(this->log_.matching(line), SizeIs(1)) << op;
    // Healed before the next round, so that each round has one broken call.
    this->failing_->Heal();
  }
  // A failed cluster listing only loses the owner: the named host takes it.
  this->twoClusters();
  this->failing_->Fail("ListClusters");
  const types::Job j = this->jobOf(
      this->deploy("Small.iso", R"({"host":"h1","volumePath":"C:\\ClusterStorage\\Volume1"})"));
  // Without the failure this job would go to h2, the owner of Volume1 in c1.
  EXPECT_EQ(j.hostName, "h1");
}

template <class Factory>
class CsvOwnerForPath : public IsoLibraryPlacement<Factory> {};
TYPED_TEST_SUITE(CsvOwnerForPath, testing::BothStores, testing::FactoryNames);

TYPED_TEST(CsvOwnerForPath, Table) {
  this->twoClusters();
  // A cluster that names h7 only in its reported nodes.
  this->putCluster("c3", R"({"members":[]})");
  // The first entry for Volume3 has no owner, so the search must go on to the second. h8 is not
  // registered here and still comes back as it is written.
  this->putCSVs("c3", R"j({"nodes":[{"name":"H7"}],
      "csvs":[{"name":"Cluster Disk 3 (Volume3)","ownerNode":""},
              {"name":"Volume3","ownerNode":"h8"}]})j");
  struct Case {
    std::string path, host, want;
  };
  // An empty want means no owner. The host is compared without letter case, and so are the prefix
  // and the volume name; the volume must be the path's last element and match as a whole.
  const Case cases[] = {
      {"C:\\ClusterStorage\\Volume1", "h1", "h2"},
      {"C:\\ClusterStorage\\Volume1", "H5", "h6"},
      {"C:\\ClusterStorage\\Volume1", "h9", ""},
      {"C:\\ClusterStorage\\Volume10", "h2", "h1"},
      {"C:\\ClusterStorage\\olume1", "h1", ""},  // no substring match
      {"c:\\clusterstorage\\VOLUME1", "h1", "h2"},
      {"C:\\ClusterStorage\\Volume1\\", "h1", ""},
      {"C:\\ClusterStorage\\Volume1\\ISOs", "h1", ""},  // the deeper folder names no volume
      {"C:/ClusterStorage/Volume1", "h1", ""},          // the prefix needs its backslashes
      {"D:\\ClusterStorage\\Volume1", "h1", ""},
      {"C:\\ClusterStorage\\Volume3", "h7", "h8"},  // owner-less CSVs are passed over
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->srv_->csvOwnerForPath(Context(), c.path, c.host), c.want)
        << c.path << " for " << c.host;
  }
  this->failing_->Fail("ListClusters");
  // The result looks the same as for no owner: this function has no way to report an error.
  EXPECT_EQ(this->srv_->csvOwnerForPath(Context(), "C:\\ClusterStorage\\Volume1", "h1"), "");
}

// --- Sign-in: open images, signed staged disks ----------------------------------------

template <class Factory>
class IsoLibraryAuth : public testing::StoreServerTest<Factory> {
 protected:
  // The fixture signs in as a user with the readonly role, which the last check of the test relies
  // on.
  IsoLibraryAuth()
      : testing::StoreServerTest<Factory>(
            {.auth = true, .token = "reader-token", .user = "rita", .role = "readonly"}) {}
  void SetUp() override {
    testing::StoreServerTest<Factory>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    this->srv_->SetISOStore((tmp_.path() / "lib").string(), "");
    tmp_.write("lib/win.iso", "image");
    tmp_.write("lib/disk.vhdx", "disk");
  }
  // A request without the fixture's session.
  http::httptest::Recorder anonymous(std::string_view method, std::string_view target) {
    // Goes straight to the handler, whereas call sends the session along.
    return http::httptest::Do(this->handler_, method, target);
  }
  ::wendrel::testing::TempDir tmp_{"isos"};
};
TYPED_TEST_SUITE(IsoLibraryAuth, testing::BothStores, testing::FactoryNames);

TYPED_TEST(IsoLibraryAuth, ImagesAreOpenStagedDisksNeedTheirLink) {
  // The link is made from the server's test clock, so its expiry can be worked out exactly and
  // passed by moving that clock.
  const Time now = this->clock_.Now();
  const std::string link = this->srv_->stagedDownloadURL("disk.vhdx", now);
  ASSERT_THAT(link, ::testing::StartsWith("/api/v1/isos/disk.vhdx?expires="));  // no base URL
  // kStagedLinkLifetime in seconds: 24 * 3600 = 86400.
  const std::string expires = std::to_string(now.Unix() + 24 * 3600);
  const std::string sig = downloadSignature(this->srv_->downloadKey, "disk.vhdx", expires);
  EXPECT_EQ(link, "/api/v1/isos/disk.vhdx?expires=" + expires + "&sig=" + sig);
  const std::string otherSig = downloadSignature(this->srv_->downloadKey, "other.vhdx", expires);
  // One second more than the link's own 86400, signed properly for that later time.
  const std::string laterSig =
      downloadSignature(this->srv_->downloadKey, "disk.vhdx", std::to_string(now.Unix() + 86401));

  struct Case {
    std::string what, method, target;
    int code;
  };
  // Without a session, a GET of an image is open, and a GET of a staged disk needs a signature
  // that fits both its name and its expiry. HEAD and the list stay closed, and so does a path that
  // only begins like an image's.
  const Case cases[] = {
      {"image without a query", "GET", "/api/v1/isos/win.iso", 200},
      {"disk without a query", "GET", "/api/v1/isos/disk.vhdx", 401},
      {"disk with its link", "GET", link, 200},
      {"another name's signature", "GET",
       "/api/v1/isos/disk.vhdx?expires=" + expires + "&sig=" + otherSig, 401},
      {"expires moved by one", "GET",
       "/api/v1/isos/disk.vhdx?expires=" + std::to_string(now.Unix() + 86401) + "&sig=" + sig,
       401},
      {"its own signature for the later time", "GET",
       "/api/v1/isos/disk.vhdx?expires=" + std::to_string(now.Unix() + 86401) + "&sig=" +
           laterSig,
       200},
      {"HEAD of an image", "HEAD", "/api/v1/isos/win.iso", 401},
      {"the list", "GET", "/api/v1/isos", 401},
      {"a path that is not clean", "GET", "/api/v1/isos/../backup/config.json", 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->anonymous(c.method, c.target).code(), c.code) << c.what;
  }
  // One second past its expiry the link is dead.
  this->clock_.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_EQ(this->anonymous("GET", link).code(), 401);
  // A signed-in reader downloads any library file without a link.
  auto reader = this->call("GET", "/api/v1/isos/disk.vhdx");
  EXPECT_EQ(reader.code(), 200);
  EXPECT_EQ(reader.body(), "disk");
}

// --- Streaming through the real listener ----------------------------------------------

struct curlResult {
  // Stays 0 when the transfer itself failed, so a broken connection never looks like an HTTP
  // status.
  long code = 0;
  std::string body;
  size_t bytes = 0;  // body bytes received, kept or not
  std::string contentRange;
};

// A body of n bytes made as it is read: byte i is i * 31 mod 251.
struct generated {
  // The total length; at is how far curl has read and never passes n, so n - at cannot wrap.
  size_t n = 0;
  size_t at = 0;
};
// Byte 9 is 279 mod 251 = 28. The pattern repeats every 251 bytes, which divides no power of two,
// so a block of such a size that is lost, doubled or moved shows up as wrong bytes.
char generatedByte(size_t i) { return static_cast<char>((i * 31) % 251); }

// curl's read callback: hands out the next bytes and moves at on. Returning 0 once all n are out
// tells curl that the upload is complete.
size_t readGenerated(char* out, size_t size, size_t count, void* userdata) {
  auto* g = static_cast<generated*>(userdata);
  const size_t k = std::min(size * count, g->n - g->at);
  for (size_t i = 0; i < k; ++i) out[i] = generatedByte(g->at + i);
  g->at += k;
  return k;
}

size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* r = static_cast<curlResult*>(userdata);
  r->bytes += size * count;
  // Tested before the append, so the kept body can pass 1 MiB by one piece. bytes counts on
  // regardless, which lets a download of 48 MiB be measured without being held.
  if (r->body.size() < (1 << 20)) r->body.append(data, size * count);
  // Anything less than the full count would make curl abort the transfer.
  return size * count;
}

// curl calls this once for each header line, so the name can be matched at the start of the line.
size_t header(char* data, size_t size, size_t count, void* userdata) {
  std::string_view line(data, size * count);
  if (line.starts_with("Content-Range: ")) {
    auto* r = static_cast<curlResult*>(userdata);
    // "Content-Range: " is 15 characters long; trimming takes off the line end.
    r->contentRange = std::string(TrimSpace(line.substr(15)));
  }
  return size * count;
}

// Sends one request and waits for it. A non-null upload makes it an upload by method; otherwise it
// is a HEAD or a GET. chunked matters for uploads only.
curlResult fetch(const std::string& url, const std::string& method, generated* upload,
                 bool chunked, const std::string& range = {}) {
  curlResult out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
  // A stalled stream fails the test after two minutes and doesn't hang it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_slist* headers = nullptr;
  if (upload != nullptr) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // CURLOPT_UPLOAD alone would send a PUT, so the method is named here.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readGenerated);
    curl_easy_setopt(c, CURLOPT_READDATA, upload);
    if (chunked) {
      // No length is declared in this case: the server learns the end from the last chunk.
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->n));
    }
  } else if (method == "HEAD") {
    // Without this curl would send a GET and take in the whole body.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.code);
  // The list has to live until the transfer is over, as curl doesn't copy it. Freeing a null list
  // does nothing.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

TEST(IsoLibraryListener, UploadsAndDownloadsStreamThroughTheListener) {
  ::wendrel::testing::TempDir tmp("isos");
  // The store and the log are declared before the server and so outlive it.
  store::Memory st;
  ::wendrel::testing::LogCapture log;
  auto srv = NewServer(st, log.logger());
  // fetch sends no credentials, and the uploads would need them.
  srv->SetAuth(false);
  RestStartOptions opts;
  // Port 0 lets the system pick a free one; Addr gives the real address below.
  opts.restListen = "127.0.0.1:0";
  opts.listen = "127.0.0.1:9443";
  opts.isoDir = (tmp.path() / "lib").string();
  auto started = StartREST(opts, *srv);
  ASSERT_TRUE(started) << started.error().message();
  const std::string base = "http://" + (*started)->Addr() + "/api/v1/isos/";

  // Larger than any buffer on the way, with and without a declared length
  // (curl asks for "100 Continue" first with the length).
  constexpr size_t kSize = 48 << 20;
  for (bool chunked : {false, true}) {
    // A new one for each round, because reading moves its position to the end.
    generated body{.n = kSize};
    auto up = fetch(base + "big.iso", "POST", &body, chunked);
    ASSERT_EQ(up.code, 200) << up.body;
    // 48 * 1,048,576 = 50,331,648. The second round gives the same count and replaces the first
    // file.
    EXPECT_EQ(up.body, R"({"name":"big.iso","sizeBytes":50331648})" "\n");
  }
  ASSERT_EQ(fs::file_size(tmp.path() / "lib" / "big.iso"), kSize);
  {
    std::ifstream in(tmp.path() / "lib" / "big.iso", std::ios::binary);
    std::vector<char> buf(1 << 20);
    size_t at = 0, wrong = 0;
    // The last read may come up short, which fails the stream although gcount still holds bytes;
    // the second test keeps those in the check.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      // Counts the wrong bytes, since one expectation per byte would mean 50 million of them.
      for (std::streamsize i = 0; i < in.gcount(); ++i) wrong += buf[i] != generatedByte(at + i);
      at += static_cast<size_t>(in.gcount());
    }
    EXPECT_EQ(at, kSize);
    EXPECT_EQ(wrong, 0u);
  }

  auto whole = fetch(base + "big.iso", "GET", nullptr, false);
  EXPECT_EQ(whole.code, 200);
  // Taken from the counter, because body keeps just the beginning of the file.
  EXPECT_EQ(whole.bytes, kSize);
  EXPECT_EQ(whole.body.substr(0, 4), std::string({generatedByte(0), generatedByte(1),
                                                  generatedByte(2), generatedByte(3)}));

  // A bounded range stops at its end, deep inside the file.
  const size_t from = 30'000'000;
  // Both ends are included: 30,000,000 to 30,099,999 is 100,000 bytes.
  auto part = fetch(base + "big.iso", "GET", nullptr, false,
                    std::to_string(from) + "-" + std::to_string(from + 99'999));
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.bytes, 100'000u);
  EXPECT_EQ(part.contentRange, "bytes 30000000-30099999/50331648");
  // Stops the test here, as the next lines index into the body.
  ASSERT_FALSE(part.body.empty());
  // The first and the last byte carry the values of their place in the file, so the range neither
  // started nor ended off by one.
  EXPECT_EQ(part.body[0], generatedByte(from));
  EXPECT_EQ(part.body[99'999], generatedByte(from + 99'999));

  // Begins beyond the 50,331,648 bytes of the file, so the answer names just the size.
  auto past = fetch(base + "big.iso", "GET", nullptr, false, "60000000-60000010");
  EXPECT_EQ(past.code, 416);
  EXPECT_EQ(past.contentRange, "bytes */50331648");

  auto head = fetch(base + "big.iso", "HEAD", nullptr, false);
  EXPECT_EQ(head.code, 200);
  // The status arrives without a single body byte.
  EXPECT_EQ(head.bytes, 0u);
}

}  // namespace
}  // namespace wendrel::rest
