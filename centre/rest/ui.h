// The browser console's files, built into the executable: the handler that
// answers every GET and HEAD no other route takes.
#pragma once

#include "base/embedded.h"
#include "base/error.h"
#include "centre/http/http.h"

namespace wendrel::rest {

// The prefix of the embedded files the console is served from: "dist/x" is
// served at "/x".
inline constexpr std::string_view kUIRoot = "dist";

// Builds the handler over the sub-tree kUIRoot of embedded, which must
// outlive it. Fails with "frontend dist missing from embed: <reason>" when
// the sub-tree is empty or holds no index.html: a centre that cannot show
// its console must not start serving.
//
// The handler answers a request path (its one leading "/" dropped, empty
// meaning "index.html"):
//  - a file of the tree: the file, typed from a fixed table by extension
//    (sniffed otherwise), with a strong ETag of its SHA-256, byte ranges,
//    conditional requests and HEAD; no Last-Modified, as embedded files
//    have no time;
//  - a folder of the tree without its "/": 301 to the folder with "/";
//  - "index.html" asked for by name: 301 to "./";
//  - anything else missing: 404 "404 page not found" when the path holds
//    a "." anywhere, else the shell (index.html), since every other path
//    is a route of the single-page application.
// Cache-Control is "public, max-age=31536000, immutable" under "assets/",
// whose names carry a content hash, and "no-cache" for everything else but
// the 404, which has none.
Result<http::Handler> uiHandler(const EmbeddedFiles& embedded);

}  // namespace wendrel::rest
