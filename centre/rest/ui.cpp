#include "centre/rest/ui.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "centre/http/content_type.h"
#include "centre/http/serve_content.h"

namespace wendrel::rest {

namespace {

constexpr std::string_view kShell = "index.html";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// The console's types, fixed here so that what a browser is told never
// depends on the machine's MIME tables. Other names are sniffed.
struct uiType {
  std::string_view ext;
  std::string_view type;
};
constexpr uiType kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},
    {".woff2", "font/woff2"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".webmanifest", "application/manifest+json"},
};

std::string_view typeOf(const EmbeddedFile& f, std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot);
    for (const auto& t : kTypes) {
      if (ext == t.ext) return t.type;
    }
  }
  return http::DetectContentType(f.bytes().substr(0, http::kSniffLen));
}

// The sub-tree, by path under the root, sorted as the table is.
struct uiTree {
  std::vector<EmbeddedFile> files;

  const EmbeddedFile* file(std::string_view path) const {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    return it != files.end() && it->path == path ? &*it : nullptr;
  }

  // True when some file lies under path + "/". Sorting puts them right
  // after path + "/" itself.
  bool folder(std::string_view path) const {
    if (path.empty() || path.back() == '/') return false;
    std::string prefix = std::string(path) + "/";
    auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    return it != files.end() && it->path.starts_with(prefix);
  }
};

// A redirect relative to the request's own folder, its query kept, as a
// static file server sends it.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string location) {
  if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
  w.header().set("Location", std::move(location));
  w.writeHeader(301);
}

void serve(const uiTree& tree, http::ResponseWriter& w, http::Request& r) {
  std::string_view path = r.path();
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = kShell;

  const EmbeddedFile* f = tree.file(path);
  bool shell = false;
  if (!f && !tree.folder(path)) {
    if (path.find('.') != std::string_view::npos) {
      http::TextError(w, "404 page not found", 404);
      return;
    }
    // A route of the single-page application: the shell, as for "/".
    shell = true;
    path = kShell;
    f = tree.file(kShell);
  }

  w.header().set("Cache-Control", std::string(path.starts_with("assets/") ? kImmutable : "no-cache"));

  if (!f) {
    // A folder named without its "/".
    size_t slash = path.rfind('/');
    localRedirect(w, r, std::string(path.substr(slash + 1)) + "/");
    return;
  }
  if (!shell && r.path().ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }

  w.header().set("Content-Type", std::string(typeOf(*f, path)));
  w.header().set("ETag", "\"" + std::string(f->sha256) + "\"");
  http::ServeContent(r, w, path, Time(), http::ContentSource::Bytes(f->bytes()));
}

}  // namespace

Result<http::Handler> uiHandler(const EmbeddedFiles& embedded) {
  auto tree = std::make_shared<uiTree>();
  const std::string prefix = std::string(kUIRoot) + "/";
  for (const EmbeddedFile& f : embedded.files()) {
    if (!f.path.starts_with(prefix)) continue;
    EmbeddedFile sub = f;
    sub.path.remove_prefix(prefix.size());
    tree->files.push_back(sub);
  }
  auto missing = [](std::string_view why) {
    return Fail("frontend dist missing from embed: " + std::string(why));
  };
  if (tree->files.empty()) return missing("no files under " + prefix);
  if (!tree->file(kShell)) return missing(prefix + std::string(kShell) + " not found");
  return http::Handler(
      [tree](http::ResponseWriter& w, http::Request& r) { serve(*tree, w, r); });
}

}  // namespace wendrel::rest
