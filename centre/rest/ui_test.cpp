// The console's files as the REST server answers them, over a fixture tree
// embedded the way the real one is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "centre/http/httptest.h"
#include "centre/rest/embedded/rest_ui_fixture.h"
#include "centre/rest/server.h"
#include "centre/rest/ui.h"
#include "centre/store/memory_store.h"
#include "testing/log_capture.h"

namespace wendrel::rest {
namespace {

using ::testing::HasSubstr;
using http::httptest::Do;

const EmbeddedFiles& fixture() { return embedded::rest_ui_fixture(); }

std::string fileBytes(std::string_view path) {
  const EmbeddedFile* f = fixture().Find(path);
  return f ? std::string(f->bytes()) : "<missing fixture " + std::string(path) + ">";
}

std::string etagOf(std::string_view path) {
  const EmbeddedFile* f = fixture().Find(path);
  return f ? "\"" + std::string(f->sha256) + "\"" : "";
}

// The centre's whole handler, sign-in on, with the console built from the
// fixture as StartREST builds it.
class RestUI : public ::testing::Test {
 protected:
  RestUI() : srv_(NewServer(st_, log_.logger())) {
    srv_->SetAuth(true);
    srv_->SetWebTree(fixture());
    auto ui = uiHandler(fixture());
    EXPECT_TRUE(ui) << ui.error().message();
    if (ui) srv_->ui = *ui;
    handler_ = srv_->Handler();
  }

  store::Memory st_;
  ::wendrel::testing::LogCapture log_;
  std::unique_ptr<Server> srv_;
  http::Handler handler_;
};

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kNotFound = "404 page not found\n";

struct Case {
  std::string_view method;
  std::string_view target;
  http::Headers headers;
  int status;
  std::optional<std::string_view> cacheControl;  // nullopt: no such header
  std::string_view contentType;
  std::string_view location;
  // The body: a fixture file's bytes (from, length; npos: to its end), or
  // literal text when file is empty.
  std::string_view file;
  std::string_view body;
  size_t from = 0;
  size_t length = std::string::npos;
};

TEST_F(RestUI, AnswersEachPathByTheServingRules) {
  const std::string iconSize = std::to_string(fileBytes("dist/icon.png").size());
  const Case cases[] = {
      // The shell: at "/", and for any path without a "." that is no file.
      {"GET", "/", {}, 200, "no-cache", kHTML, "", "dist/index.html"},
      {"GET", "/hosts/h1", {}, 200, "no-cache", kHTML, "", "dist/index.html"},
      {"GET", "/assets/", {}, 200, "no-cache", kHTML, "", "dist/index.html"},
      {"GET", "/api-docs/x/", {}, 200, "no-cache", kHTML, "", "dist/index.html"},
      // Files: hashed assets never revalidate, everything else always.
      {"GET", "/assets/index-Ab_c-9.js", {}, 200, kImmutable, "text/javascript; charset=utf-8", "",
       "dist/assets/index-Ab_c-9.js"},
      {"GET", "/assets/index-Zx9_-q.css", {}, 200, kImmutable, "text/css; charset=utf-8", "",
       "dist/assets/index-Zx9_-q.css"},
      {"GET", "/assets/plex-sans-latin-400-normal.woff2", {}, 200, kImmutable, "font/woff2", "",
       "dist/assets/plex-sans-latin-400-normal.woff2"},
      {"GET", "/manifest.webmanifest", {}, 200, "no-cache", "application/manifest+json", "",
       "dist/manifest.webmanifest"},
      {"GET", "/sw.js", {}, 200, "no-cache", "text/javascript; charset=utf-8", "", "dist/sw.js"},
      {"GET", "/vm-console.html", {}, 200, "no-cache", kHTML, "", "dist/vm-console.html"},
      {"GET", "/vendor/guacamole-common.min.js", {}, 200, "no-cache",
       "text/javascript; charset=utf-8", "", "dist/vendor/guacamole-common.min.js"},
      {"GET", "/icon.png", {}, 200, "no-cache", "image/png", "", "dist/icon.png"},
      // No type of our own: judged from the content.
      {"GET", "/NOTES", {}, 200, "no-cache", kText, "", "dist/NOTES"},
      // Missing files: 404, written before any cache rule.
      {"GET", "/x.js", {}, 404, std::nullopt, kText, "", "", kNotFound},
      {"GET", "/assets/x.js", {}, 404, std::nullopt, kText, "", "", kNotFound},
      {"GET", "/a.b/c", {}, 404, std::nullopt, kText, "", "", kNotFound},
      {"GET", "/sw.js/", {}, 404, std::nullopt, kText, "", "", kNotFound},
      {"GET", "/vendor/index.html", {}, 404, std::nullopt, kText, "", "", kNotFound},
      // Only the sub-tree is served.
      {"GET", "/outside.txt", {}, 404, std::nullopt, kText, "", "", kNotFound},
      {"GET", "/dist/index.html", {}, 404, std::nullopt, kText, "", "", kNotFound},
      // Redirects of a static file server, query kept.
      {"GET", "/index.html", {}, 301, "no-cache", "", "./"},
      {"GET", "/index.html?x=1", {}, 301, "no-cache", "", "./?x=1"},
      {"GET", "/assets", {}, 301, "no-cache", "", "assets/"},
      {"GET", "/assets?v=2", {}, 301, "no-cache", "", "assets/?v=2"},
      // HEAD: the same fields, no body.
      {"HEAD", "/", {}, 200, "no-cache", kHTML, "", "", ""},
      {"HEAD", "/assets/index-Ab_c-9.js", {}, 200, kImmutable, "text/javascript; charset=utf-8",
       "", "", ""},
      // Ranges.
      {"GET", "/icon.png", {{"Range", "bytes=0-9"}}, 206, "no-cache", "image/png", "",
       "dist/icon.png", "", 0, 10},
      {"GET", "/icon.png", {{"Range", "bytes=5-"}}, 206, "no-cache", "image/png", "",
       "dist/icon.png", "", 5},
      {"GET", "/icon.png", {{"Range", "bytes=999999-"}}, 416, "no-cache", kText, "", "",
       "invalid range: failed to overlap\n"},
      // Revalidation of a "no-cache" file by its content hash.
      {"GET", "/sw.js", {{"If-None-Match", etagOf("dist/sw.js")}}, 304, "no-cache", "", "", "", ""},
      {"GET", "/sw.js", {{"If-None-Match", "\"stale\""}}, 200, "no-cache",
       "text/javascript; charset=utf-8", "", "dist/sw.js"},
      // Not this handler's: the route takes GET and HEAD only.
      {"POST", "/", {}, 405, std::nullopt, kText, "", "", "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto rec = Do(handler_, c.method, c.target, {}, c.headers);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.headers().find("Cache-Control"), c.cacheControl);
    EXPECT_EQ(rec.headers().get("Content-Type"), c.contentType);
    EXPECT_EQ(rec.headers().get("Location"), c.location);
    EXPECT_FALSE(rec.headers().has("Last-Modified"));
    std::string want = c.file.empty() ? std::string(c.body)
                                      : fileBytes(c.file).substr(c.from, c.length);
    EXPECT_EQ(rec.body(), want);
    if (c.status == 200 && !c.file.empty()) {
      EXPECT_EQ(rec.headers().get("Content-Length"), std::to_string(want.size()));
      EXPECT_EQ(rec.headers().get("Accept-Ranges"), "bytes");
      EXPECT_EQ(rec.headers().get("ETag"), etagOf(c.file));
    }
  }

  // What the ranges said of themselves.
  auto first = Do(handler_, "GET", "/icon.png", {}, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first.headers().get("Content-Range"), "bytes 0-9/" + iconSize);
  EXPECT_EQ(first.headers().get("Content-Length"), "10");
  auto none = Do(handler_, "GET", "/icon.png", {}, {{"Range", "bytes=999999-"}});
  EXPECT_EQ(none.headers().get("Content-Range"), "bytes */" + iconSize);
  // HEAD still says how long the body would be.
  auto head = Do(handler_, "HEAD", "/", {});
  EXPECT_EQ(head.headers().get("Content-Length"),
            std::to_string(fileBytes("dist/index.html").size()));
  // The 404 is the plain-text error every server sends.
  auto missing = Do(handler_, "GET", "/nope.js", {});
  EXPECT_EQ(missing.headers().get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RestUI, ConsoleIsOpenWhileTheAPIWantsASession) {
  // Sign-in is on and no token is sent: the browser must still load the
  // sign-in screen.
  EXPECT_EQ(Do(handler_, "GET", "/", {}).code(), 200);
  EXPECT_EQ(Do(handler_, "GET", "/assets/index-Ab_c-9.js", {}).code(), 200);
  EXPECT_EQ(Do(handler_, "GET", "/hosts/h1", {}).code(), 200);
  EXPECT_EQ(Do(handler_, "GET", "/api/v1/hosts", {}).code(), 401);
}

TEST(RestUIBuild, RefusesATreeWithoutTheConsole) {
  static constexpr EmbeddedFile kOutside[] = {
      {"other/index.html", "x", 1, ""},
  };
  static constexpr EmbeddedFile kNoShell[] = {
      {"dist/sw.js", "x", 1, ""},
  };
  static constexpr EmbeddedFile kNeighbour[] = {
      {"distant/index.html", "x", 1, ""},
  };
  struct {
    std::string_view name;
    EmbeddedFiles files;
    std::string_view reason;
  } const cases[] = {
      {"empty table", EmbeddedFiles({}), "no files under dist/"},
      {"files elsewhere", EmbeddedFiles(kOutside), "no files under dist/"},
      {"a folder merely starting alike", EmbeddedFiles(kNeighbour), "no files under dist/"},
      {"no shell", EmbeddedFiles(kNoShell), "dist/index.html not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = uiHandler(c.files);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "frontend dist missing from embed: " + std::string(c.reason));
  }
}

TEST(RestUIStart, ServerWithoutFilesKeepsTheStub) {
  store::Memory st;
  testing::LogCapture log;
  auto srv = NewServer(st, log.logger());
  auto rec = Do(srv->Handler(), "GET", "/", {});
  EXPECT_EQ(rec.code(), 501);
}

}  // namespace
}  // namespace wendrel::rest
