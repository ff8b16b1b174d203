// The host storage browser: operators look into a host's data volumes and
// its Cluster Shared Volume folder, make and delete folders there, and put
// media on the host, either uploaded through the centre (staged in the ISO
// library folder, then fetched by the agent) or fetched by the agent from a
// URL or a share. Listing, making and deleting run a short script on the
// host at once; placing media queues one FetchISO for the agent.
#include "centre/rest/storage.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/failover/failover.h"
#include "centre/rest/isos.h"
#include "centre/rest/rdp.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

// Lists the folder's children, hidden and system ones too, one object per
// child; a child whose details cannot be read is left out. -InputObject
// keeps an empty or one-child listing an array.
const std::string_view kBrowseScript = R"ps(if (-not (Test-Path -LiteralPath $p)) { throw ('not found: ' + $p) }
$list = New-Object System.Collections.ArrayList
foreach ($c in @(Get-ChildItem -LiteralPath $p -Force -ErrorAction SilentlyContinue)) {
  try {
    $dir = [bool]$c.PSIsContainer
    $size = [int64]0
    if (-not $dir) { $size = [int64]$c.Length }
    [void]$list.Add([ordered]@{ name = [string]$c.Name; isDir = $dir; sizeBytes = $size; modified = $c.LastWriteTimeUtc.ToString('o') })
  } catch { }
}
ConvertTo-Json -InputObject @{ entries = @($list) } -Compress -Depth 3)ps";

// Creates the folder with any missing parents. CreateDirectory reads no
// wildcards, so "[" and "]" in a name are plain characters.
const std::string_view kMkdirScript = R"ps(if (Test-Path -LiteralPath $p) { throw 'already exists' }
[void][System.IO.Directory]::CreateDirectory($p)
'OK')ps";

// Removes the item with everything beneath it, hidden, system and
// read-only items included. A junction or symbolic link goes as the link
// itself: Remove-Item -Recurse would follow it and delete its target's
// content outside the folder, while Directory.Delete removes a link without
// entering it. Read-only attributes are cleared first in a walk that never
// enters a link either.
const std::string_view kDeleteScript = R"ps(if (-not (Test-Path -LiteralPath $p)) { throw ('not found: ' + $p) }
$rp = [System.IO.FileAttributes]::ReparsePoint
$keep = -bnot [int][System.IO.FileAttributes]::ReadOnly
$item = Get-Item -LiteralPath $p -Force
if ($item.Attributes -band $rp) {
  if ($item.PSIsContainer) { [System.IO.Directory]::Delete($p, $false) } else { [System.IO.File]::Delete($p) }
} elseif (-not $item.PSIsContainer) {
  $item.Attributes = [System.IO.FileAttributes]([int]$item.Attributes -band $keep)
  [System.IO.File]::Delete($p)
} else {
  $todo = New-Object System.Collections.Stack
  $todo.Push([System.IO.DirectoryInfo]$item)
  while ($todo.Count -gt 0) {
    $d = $todo.Pop()
    $d.Attributes = [System.IO.FileAttributes]([int]$d.Attributes -band $keep)
    foreach ($c in $d.EnumerateFileSystemInfos()) {
      if ($c.Attributes -band $rp) { continue }
      if ($c -is [System.IO.DirectoryInfo]) { $todo.Push($c) } else { $c.Attributes = [System.IO.FileAttributes]([int]$c.Attributes -band $keep) }
    }
  }
  [System.IO.Directory]::Delete($p, $true)
}
'OK')ps";

namespace {

constexpr std::string_view kFetchISO = "FetchISO";
constexpr std::string_view kNotUnder = "path must be under a managed storage volume";

// The body of browse, mkdir, delete and fetch.
struct storageReq {
  std::string host;
  std::string path;
  std::string name;
  std::string credentialSecret;
  std::string username;
  std::string password;
  std::string url;
};
WENDREL_JSON(storageReq, F("host", &R::host), F("path", &R::path), F("name", &R::name),
             F("credentialSecret", &R::credentialSecret), F("username", &R::username),
             F("password", &R::password), F("url", &R::url))

struct browseEntry {
  std::string name;
  bool isDir = false;
  int64_t sizeBytes = 0;
  std::string modified;
};
WENDREL_JSON(browseEntry, F("name", &R::name), F("isDir", &R::isDir),
             F("sizeBytes", &R::sizeBytes), F("modified", &R::modified))

// Set in place, so that an empty folder answers [] and never null.
struct browseReply {
  std::string path;
  std::optional<std::vector<json::Raw>> entries;
  std::optional<std::vector<std::string>> roots;
};
WENDREL_JSON(browseReply, F("path", &R::path), F("entries", &R::entries), F("roots", &R::roots))

struct pathReply {
  std::string status;
  std::string path;
};
WENDREL_JSON(pathReply, F("status", &R::status), F("path", &R::path))

struct placingReply {
  std::string status;
  std::string jobId;
  std::string name;
  std::string host;
};
WENDREL_JSON(placingReply, F("status", &R::status), F("jobId", &R::jobId), F("name", &R::name),
             F("host", &R::host))

// What a browse script writes.
struct browseListing {
  json::Raw entries;
};
WENDREL_JSON(browseListing, F("entries", &R::entries))

// The elements of a path as sameStoragePath compares them.
std::vector<std::string> pathElements(std::string_view path) {
  std::string p = ToLower(TrimSpace(path));
  std::replace(p.begin(), p.end(), '/', '\\');
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= p.size()) {
    size_t cut = p.find('\\', at);
    if (cut == std::string::npos) cut = p.size();
    std::string e = p.substr(at, cut - at);
    if (!e.empty() && e != ".") out.push_back(std::move(e));
    at = cut + 1;
  }
  return out;
}

// A storage route's body, 64 KiB at most.
bool decodeStorageReq(http::ResponseWriter& w, http::Request& r, storageReq& req) {
  return decodeSmallBody(w, r, req, "invalid body: ", kSmallBodyLimit);
}

// What the roots are made of: whether the desired spec names a cluster,
// and the volume paths of the latest report. Nothing when the store holds
// no such host or cannot read it.
struct hostStorage {
  bool member = false;
  std::vector<std::string> volumes;  // reported paths, as reported
};

std::optional<hostStorage> readHostStorage(const Context& ctx, store::Store& st,
                                           std::string_view host) {
  const std::string name = failover::ResolveRegisteredHost(ctx, st, host);
  auto got = st.GetHost(ctx, name);
  if (!got || !*got) return std::nullopt;
  const store::HostView& h = **got;
  hostStorage out;
  out.member = h.hasDesired && h.desired.spec.clusterMembership &&
               !h.desired.spec.clusterMembership->clusterName.empty();
  if (h.hasStatus) {
    for (const auto& v : h.status.resources.volumes) out.volumes.push_back(v.path);
  }
  return out;
}

std::vector<std::string> rootsOf(const std::optional<hostStorage>& hs) {
  std::vector<std::string> roots;
  if (hs) {
    if (hs->member) roots.emplace_back(kCSVRoot);
    for (const auto& v : hs->volumes) {
      std::string_view p = TrimSpace(v);
      while (!p.empty() && p.back() == '\\') {
        p.remove_suffix(1);
        p = TrimSpace(p);
      }
      if (p.empty() || EqualFold(p, "c:") || HasPrefixFold(p, "c:\\clusterstorage")) continue;
      roots.emplace_back(p);
    }
  }
  if (roots.empty()) roots.emplace_back(kCSVRoot);
  return roots;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths, scripts and listings.

Result<std::string> safeStoragePathIn(std::string_view path,
                                      const std::vector<std::string>& roots) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  p = std::string(TrimSpace(p));
  if (p.find("..") != std::string::npos) {
    return Fail("path traversal is not allowed", ErrorKind::Invalid);
  }
  if (p.empty()) {
    for (const auto& root : roots) {
      if (EqualFold(root, kCSVRoot)) return std::string(kCSVRoot);
    }
    if (roots.empty()) return Fail(std::string(kNotUnder), ErrorKind::Invalid);
    return roots.front();
  }
  for (const auto& root : roots) {
    std::string_view r = root;
    while (!r.empty() && r.back() == '\\') r.remove_suffix(1);
    if (r.empty()) continue;
    if (EqualFold(p, r)) return p;
    if (p.size() > r.size() && p[r.size()] == '\\' && EqualFold(std::string_view(p).substr(0, r.size()), r)) {
      return p;
    }
  }
  return Fail(std::string(kNotUnder), ErrorKind::Invalid);
}

bool sameStoragePath(std::string_view a, std::string_view b) {
  return pathElements(a) == pathElements(b);
}

bool isCSVVolumeFolder(std::string_view path) {
  const auto e = pathElements(path);
  return e.size() == 3 && e[0] == "c:" && e[1] == "clusterstorage";
}

std::string remoteBody(std::string_view path, std::string_view script) {
  std::string out = "$ErrorActionPreference='Stop'\n";
  out += "$p = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('";
  out += EncodeStdBase64(path);
  out += "'))\n";
  out += script;
  return out;
}

Result<std::vector<json::Raw>> browseEntries(std::string_view output) {
  std::string_view text = TrimSpace(output);
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    text = text.substr(open, close - open + 1);
  }
  browseListing listing;
  auto bad = [] { return Fail("not a listing", ErrorKind::Invalid); };
  if (!json::Decode(text, listing) || !listing.entries.text.starts_with('[')) return bad();
  std::vector<json::Raw> entries;
  if (!json::Decode(listing.entries.text, entries)) return bad();
  for (const auto& e : entries) {
    if (!e.text.starts_with('{')) return bad();
  }
  return entries;
}

// ---------------------------------------------------------------------------
// Server parts.

std::vector<std::string> Server::storageRootsFor(const Context& ctx, std::string_view host) {
  return rootsOf(readHostStorage(ctx, *store, host));
}

Result<Server::storageTarget> Server::resolveStorageTarget(const Context& ctx,
                                                           const std::string& host,
                                                           const std::string& credentialSecret,
                                                           const std::string& username,
                                                           const std::string& password) {
  const std::string name = failover::ResolveRegisteredHost(ctx, *store, host);
  auto got = store->GetHost(ctx, name);
  if (!got) return Fail(got.error().Wrap("get host"));
  if (!*got) return Fail("host " + GoQuote(host) + " not found", ErrorKind::Invalid);
  std::string address = rdpAddress(**got);
  if (address.empty()) {
    return Fail("no reachable address for host " + GoQuote(host) + " yet", ErrorKind::Invalid);
  }
  WASSIGN(credentialPair creds, resolveCredential(ctx, credentialSecret, username, password));
  return storageTarget{std::move(address), std::move(creds)};
}

// ---------------------------------------------------------------------------
// Handlers.

namespace {

// Answers a failed host run: 502 with the prefix and the host's output,
// never the runner's own error text.
void hostFailed(http::ResponseWriter& w, std::string_view prefix, const remoteOutput& run) {
  writeError(w, 502, std::string(prefix) + trimmedOutput(run.output));
}

}  // namespace

void Server::handleStorageBrowse(http::ResponseWriter& w, http::Request& r) {
  storageReq req;
  if (!decodeStorageReq(w, r, req)) return;
  const Context& ctx = r.context();
  std::vector<std::string> roots = storageRootsFor(ctx, req.host);
  if (TrimSpace(req.path).empty() && roots.size() >= 2) {
    // The roots themselves, without asking the host.
    browseReply out{.entries = std::vector<json::Raw>(), .roots = roots};
    for (const auto& root : roots) {
      out.entries->push_back(json::Raw{json::Encode(browseEntry{.name = root, .isDir = true})});
    }
    writeJSON(w, 200, out);
    return;
  }
  auto path = safeStoragePathIn(req.path, roots);
  if (!path) {
    writeError(w, 400, path.error().message());
    return;
  }
  auto target = resolveStorageTarget(ctx, req.host, req.credentialSecret, req.username, req.password);
  if (!target) {
    writeError(w, 400, target.error().message());
    return;
  }
  remoteOutput run = runRemote(ctx, target->address, target->creds.username,
                               target->creds.password, remoteBody(*path, kBrowseScript));
  if (!run.ok()) {
    hostFailed(w, "browse failed: ", run);
    return;
  }
  auto entries = browseEntries(run.output);
  if (!entries) {
    writeError(w, 502, "unexpected browse output: " + trimmedOutput(run.output));
    return;
  }
  writeJSON(w, 200, browseReply{*path, std::move(*entries), std::move(roots)});
}

void Server::handleStorageMkdir(http::ResponseWriter& w, http::Request& r) {
  storageReq req;
  if (!decodeStorageReq(w, r, req)) return;
  const std::string_view name = TrimSpace(req.name);
  if (name.empty() || name.find_first_of("\\/:*?\"<>|") != std::string_view::npos) {
    writeError(w, 400, "invalid folder name");
    return;
  }
  const Context& ctx = r.context();
  const std::vector<std::string> roots = storageRootsFor(ctx, req.host);
  auto parent = safeStoragePathIn(req.path, roots);
  if (!parent) {
    writeError(w, 400, parent.error().message());
    return;
  }
  auto path = safeStoragePathIn(*parent + "\\" + std::string(name), roots);
  if (!path) {
    writeError(w, 400, path.error().message());
    return;
  }
  auto target = resolveStorageTarget(ctx, req.host, req.credentialSecret, req.username, req.password);
  if (!target) {
    writeError(w, 400, target.error().message());
    return;
  }
  remoteOutput run = runRemote(ctx, target->address, target->creds.username,
                               target->creds.password, remoteBody(*path, kMkdirScript));
  if (!run.ok()) {
    hostFailed(w, "create folder failed: ", run);
    return;
  }
  writeJSON(w, 200, pathReply{"created", *path});
}

void Server::handleStorageDelete(http::ResponseWriter& w, http::Request& r) {
  storageReq req;
  if (!decodeStorageReq(w, r, req)) return;
  const Context& ctx = r.context();
  const auto hs = readHostStorage(ctx, *store, req.host);
  const std::vector<std::string> roots = rootsOf(hs);
  auto path = safeStoragePathIn(req.path, roots);
  if (!path) {
    writeError(w, 400, path.error().message());
    return;
  }
  // A root, a Cluster Shared Volume's folder or any volume the host
  // reports would take a whole volume's content with it.
  bool root = isCSVVolumeFolder(*path) ||
              std::any_of(roots.begin(), roots.end(),
                          [&](const std::string& x) { return sameStoragePath(*path, x); });
  if (hs) {
    root = root || std::any_of(hs->volumes.begin(), hs->volumes.end(), [&](const std::string& v) {
             return !pathElements(v).empty() && sameStoragePath(*path, v);
           });
  }
  if (root) {
    writeError(w, 400, "refusing to delete a storage root");
    return;
  }
  auto target = resolveStorageTarget(ctx, req.host, req.credentialSecret, req.username, req.password);
  if (!target) {
    writeError(w, 400, target.error().message());
    return;
  }
  remoteOutput run = runRemote(ctx, target->address, target->creds.username,
                               target->creds.password, remoteBody(*path, kDeleteScript));
  if (!run.ok()) {
    hostFailed(w, "delete failed: ", run);
    return;
  }
  writeJSON(w, 200, pathReply{"deleted", *path});
}

namespace {

// The CSV root itself names no volume to write into.
bool isCSVRoot(std::string_view folder) { return sameStoragePath(folder, kCSVRoot); }

}  // namespace

std::string Server::storagePlacementHost(const Context& ctx, const std::string& folder,
                                         const std::string& host) {
  std::string target = csvOwnerForPath(ctx, folder, host);
  if (target.empty()) target = failover::ResolveRegisteredHost(ctx, *store, host);
  return target;
}

void Server::handleStorageUpload(http::ResponseWriter& w, http::Request& r) {
  const std::string host = r.query("host");
  auto name = mediaName(r.query("name"));
  if (!name) {
    writeError(w, 400, name.error().message());
    return;
  }
  const Context& ctx = r.context();
  auto folder = safeStoragePathIn(r.query("path"), storageRootsFor(ctx, host));
  if (!folder) {
    writeError(w, 400, folder.error().message());
    return;
  }
  if (isCSVRoot(*folder)) {
    writeError(w, 400, "choose a folder under a volume to upload into, not the storage root");
    return;
  }
  const std::string target = storagePlacementHost(ctx, *folder, host);
  if (isoDir.empty() || isoBaseURL.empty()) {
    writeError(w, 503,
               "cannot stream to the host and staging is not configured (needs -iso-dir and "
               "-advertise)");
    return;
  }
  auto copied = stageLibraryFile(w, r, *name,
                                 {.makeDir = "create staging dir",
                                  .temp = "create temp",
                                  .write = "write upload",
                                  .rename = "stage upload"});
  if (!copied) return;
  // The link is signed: a staged disk is a whole VM's disk, and only the
  // host this job goes to should read it without signing in.
  auto job = queueFetch(w, r, target, stagedDownloadURL(*name, store->Now()),
                        joinWinPath({*folder, *name}), *name);
  if (!job) return;
  log.Info("storage upload staged (fallback)",
           {{"name", *name}, {"bytes", *copied}, {"dest", *folder}, {"host", target}});
  writeJSON(w, 202, placingReply{"placing", job->id, *name, target});
}

void Server::handleStorageFetch(http::ResponseWriter& w, http::Request& r) {
  storageReq req;
  if (!decodeStorageReq(w, r, req)) return;
  const std::string src(TrimSpace(req.url));
  if (src.empty()) {
    writeError(w, 400, "a source URL or UNC path is required");
    return;
  }
  std::string given(TrimSpace(req.name));
  if (given.empty()) {
    std::string s = src;
    std::replace(s.begin(), s.end(), '\\', '/');
    if (const size_t slash = s.rfind('/'); slash != std::string::npos) given = s.substr(slash + 1);
  }
  auto name = mediaName(given);
  if (!name) {
    writeError(w, 400,
               "could not determine a valid file name from the source — set one explicitly: " +
                   name.error().message());
    return;
  }
  const Context& ctx = r.context();
  auto folder = safeStoragePathIn(req.path, storageRootsFor(ctx, req.host));
  if (!folder) {
    writeError(w, 400, folder.error().message());
    return;
  }
  if (isCSVRoot(*folder)) {
    writeError(w, 400, "choose a folder under a volume, not the storage root");
    return;
  }
  const std::string target = storagePlacementHost(ctx, *folder, req.host);
  auto job = queueFetch(w, r, target, src, joinWinPath({*folder, *name}), *name);
  if (!job) return;
  log.Info("storage fetch enqueued",
           {{"name", *name}, {"src", src}, {"dest", *folder}, {"host", target}});
  writeJSON(w, 202, placingReply{"placing", job->id, *name, target});
}

std::optional<types::Job> Server::queueFetch(http::ResponseWriter& w, const http::Request& r,
                                             const std::string& host, const std::string& url,
                                             const std::string& dest, const std::string& name) {
  types::Job job{.hostName = host,
                 .kind = std::string(kFetchISO),
                 .params = {{"url", url}, {"dest", dest}, {"name", name}},
                 .createdBy = jobActor(r)};
  auto queued = store->EnqueueJob(r.context(), job);
  if (!queued) {
    serverError(w, "enqueue fetch", queued.error());
    return std::nullopt;
  }
  return std::move(*queued);
}

}  // namespace wendrel::rest
