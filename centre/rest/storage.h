// The host storage browser's rules that need no store: confining a path to
// a host's storage roots, telling a root from a folder under it, binding a
// path into a host script as data, and reading the listing a host writes.
// All pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wendrel::rest {

// The folder every cluster member keeps its Cluster Shared Volumes under.
inline constexpr std::string_view kCSVRoot = "C:\\ClusterStorage";

// path confined to roots: "/" read as "\" and white space trimmed; ".."
// anywhere is refused ("path traversal is not allowed"); an empty path is
// the default root (kCSVRoot when it is a root, else the first); otherwise
// the path must equal a root or lie under one on a "\" boundary, ignoring
// letter case ("path must be under a managed storage volume"). The path
// comes back as written, trailing backslashes kept.
Result<std::string> safeStoragePathIn(std::string_view path, const std::vector<std::string>& roots);

// True when a and b name the same folder: letter case, "/" for "\", empty
// and "." elements ignored, so "E:\" and "E:\." both name "E:".
bool sameStoragePath(std::string_view a, std::string_view b);

// True for a Cluster Shared Volume's own folder: exactly one element under
// kCSVRoot, compared as sameStoragePath does.
bool isCSVVolumeFolder(std::string_view path);

// The script text to run with path bound to $p. The path travels as the
// base64 of its UTF-8 bytes, decoded on the host, so that no quote of any
// kind in a file name can end a literal and turn the rest into code.
std::string remoteBody(std::string_view path, std::string_view script);

// The three host scripts, each run after remoteBody's preamble.
extern const std::string_view kBrowseScript;
extern const std::string_view kMkdirScript;
extern const std::string_view kDeleteScript;

// The entries of a browse script's output: the text trimmed and cut to its
// outermost braces, decoded as {"entries": [object, ...]}, each object kept
// byte for byte. Anything else is an error.
Result<std::vector<json::Raw>> browseEntries(std::string_view output);

}  // namespace wendrel::rest
