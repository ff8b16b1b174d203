// The ISO library: boot media kept in one flat folder (-iso-dir), listed,
// uploaded and deleted by operators, fetched by hosts over HTTP with ranges,
// and placed on a host volume by one FetchISO job. Images are gigabytes and
// staged disks tens of them: uploads and downloads stream in fixed pieces.
#include "centre/rest/isos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/id.h"
#include "base/json.h"
#include "base/unicode.h"
#include "centre/failover/failover.h"
#include "centre/http/serve_content.h"
#include "centre/refs/csv.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

constexpr std::string_view kNotConfigured = "iso library not configured (no -iso-dir)";
constexpr std::string_view kNeedsAdvertise =
    "iso placement needs -advertise so agents can reach the centre";
constexpr std::string_view kFetchISO = "FetchISO";
// The message that downloadKeyFor signs under the secret key to get the link key. Changing it
// changes that key and so voids the links signed under the old one.
constexpr std::string_view kStagedLinkLabel = "wendrel-staged-download-v1";
// Uploads and downloads move this much at a time, whatever the file's size.
constexpr size_t kChunk = 256 << 10;

// The last element of name read as a slash-separated path: "." for an
// empty name, "/" for one of slashes only.
std::string_view lastElement(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return name;
  // "dir/sub/x.iso/" has lost its closing slash by now and gives "x.iso".
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name;
}

// The extension from the last "." of a base name; empty without one.
std::string_view extension(std::string_view base) {
  // ".iso" is all extension, while "iso" has none.
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// The steps isoName and mediaName share; invalid is the caller's error text. Reducing to the last
// element comes first, so "../x.iso" is accepted as "x.iso", while "a\b.iso" is refused because
// only "/" separates elements here.
Result<std::string> libraryName(std::string_view name, std::string_view invalid) {
  const std::string_view base = lastElement(TrimSpace(name));
  // A NUL would cut the name short at the first system call.
  if (base == "." || base == ".." || base.find_first_of(std::string_view("/\\\0", 3)) !=
                                         std::string_view::npos) {
    return Fail(std::string(invalid), ErrorKind::Invalid);
  }
  return std::string(base);
}

// Closes its descriptor when it leaves scope, which covers the early returns of the handlers. -1
// means it owns nothing. Don't copy one: both copies would close the same descriptor.
struct fileCloser {
  int fd = -1;
  ~fileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// One write may take fewer bytes than asked, so this goes on from where the last one stopped.
// After a failure an unknown part of the data is already in the file, and the caller has to
// discard it.
Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      // Interrupted before any byte was taken: the same bytes are tried again.
      if (errno == EINTR) continue;
      return Fail(errnoText("write", errno));
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return Ok();
}

// Makes the folder and its missing parents. Folders that exist already are no error, so every
// upload can call it.
Status makeDirs(const std::string& dir) {
  // Each prefix ending before a "/", then the folder itself.
  for (size_t i = 1; i <= dir.size(); ++i) {
    // "/srv/isos" makes "/srv" at i = 4 and "/srv/isos" at i = 9. Starting at 1 keeps the leading
    // "/" from giving an empty prefix.
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Fail(errnoText(part, errno));
  }
  // EEXIST above is also what a plain file in the folder's place gives, so only this check tells
  // the two apart. stat follows links, so a link to a folder will do.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(errnoText(dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir + ": not a folder");
  return Ok();
}

Time modTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

struct isoView {
  std::string name;
  int64_t sizeBytes = 0;
};
WENDREL_JSON(isoView, F("name", &R::name), F("sizeBytes", &R::sizeBytes))

struct deployBody {
  std::string host;
  std::string volumePath;
};
WENDREL_JSON(deployBody, F("host", &R::host), F("volumePath", &R::volumePath))

// The library file named in the path, by rule (isoName or mediaName);
// nullopt once the refusal is written: 503 without a library folder (or,
// for a placement, without a base URL), 400 for a bad name.
std::optional<std::string> fileOrReply(const Server& s, http::ResponseWriter& w,
                                       const http::Request& r,
                                       Result<std::string> (*rule)(std::string_view),
                                       bool placement = false) {
  if (s.isoDir.empty()) {
    writeError(w, 503, kNotConfigured);
    return std::nullopt;
  }
  if (placement && s.isoBaseURL.empty()) {
    writeError(w, 503, kNeedsAdvertise);
    return std::nullopt;
  }
  // The name is checked last, so a server without a library answers 503 even for a bad name.
  auto name = rule(r.pathValue("name"));
  if (!name) {
    writeError(w, 400, name.error().message());
    return std::nullopt;
  }
  return std::move(*name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Names, paths and links.

Result<std::string> isoName(std::string_view name) {
  WASSIGN(std::string base, libraryName(name, "invalid iso name"));
  // Checked after libraryName, so a name with both faults reports "invalid iso name".
  if (!EqualFold(extension(base), ".iso")) {
    return Fail("name must end in .iso", ErrorKind::Invalid);
  }
  return base;
}

Result<std::string> mediaName(std::string_view name) {
  WASSIGN(std::string base, libraryName(name, "invalid file name"));
  const std::string ext = ToLower(extension(base));
  if (ext != ".iso" && ext != ".vhdx" && ext != ".vhd") {
    return Fail("name must end in .iso, .vhdx, .vhd", ErrorKind::Invalid);
  }
  return base;
}

bool isStagedDisk(std::string_view name) {
  const std::string ext = ToLower(extension(name));
  return ext == ".vhdx" || ext == ".vhd";
}

std::string joinWinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    std::string p(part);
    std::replace(p.begin(), p.end(), '/', '\\');
    // A share's "\\" is what makes the path absolute.
    const bool unc = first && p.starts_with("\\\\");
    // For "D:\Lib\\" b is 0 and e is 5, which leaves "D:\Lib". A part of backslashes only becomes
    // empty but still gets its separator.
    const size_t b = p.find_first_not_of('\\');
    const size_t e = p.find_last_not_of('\\');
    p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
    if (!first) out += '\\';
    if (unc) out += "\\\\";
    out += p;
    first = false;
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Read as unsigned, so that bytes above 0x7F index kHex correctly: 0xC3 gives "%C3".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string downloadKeyFor(std::string_view secretKeyB64) {
  // A secret that doesn't decode, or decodes to another length than 32 bytes, is treated like none
  // and falls through to the random key.
  if (auto key = DecodeStdBase64(secretKeyB64); key && key->size() == 32) {
    return HMACSHA256(*key, kStagedLinkLabel);
  }
  if (auto random = RandomBytes(32)) return *random;
  // No random source: no link can be checked, so none is ever valid.
  return {};
}

std::string downloadSignature(std::string_view key, std::string_view name,
                              std::string_view expires) {
  std::string data(name);
  // The newline keeps the two fields apart. Without it, name "a1" with expiry "23" and name "a12"
  // with expiry "3" would sign the same bytes.
  data += '\n';
  data += expires;
  return HexEncode(HMACSHA256(key, data));
}

bool downloadLinkValid(std::string_view key, std::string_view name, std::string_view expires,
                       std::string_view sig, Time now) {
  // An empty key is downloadKeyFor's sign for no key. Eighteen digits stay below 10^18, which fits
  // int64_t, so the sum below cannot overflow.
  if (key.empty() || expires.empty() || expires.size() > 18) return false;
  int64_t at = 0;
  for (char c : expires) {
    // Digits only: a sign or a space is refused even when the signature covers it.
    if (c < '0' || c > '9') return false;
    at = at * 10 + (c - '0');
  }
  // The second named by expires still counts as valid.
  if (at < now.Unix()) return false;
  return ConstantTimeEqual(downloadSignature(key, name, expires), sig);
}

// ---------------------------------------------------------------------------
// Server parts.

std::string Server::stagedDownloadURL(std::string_view name, Time now) const {
  // The same text goes into the query and the signature, because the check signs the text again,
  // not the number. The name is signed unescaped, so the check needs the decoded name.
  const std::string expires = std::to_string(now.Add(kStagedLinkLifetime).Unix());
  return isoBaseURL + "/api/v1/isos/" + escapePathSegment(name) + "?expires=" + expires +
         "&sig=" + downloadSignature(downloadKey, name, expires);
}

// The registered host that owns the Cluster Shared Volume path names, as seen from host's own
// cluster. Empty means no owner was found, and handleDeployISO then keeps the host it was given; a
// failed cluster listing ends the same way.
std::string Server::csvOwnerForPath(const Context& ctx, std::string_view path,
                                    std::string_view host) {
  if (!ToLower(path).starts_with("c:\\clusterstorage\\")) return {};
  // The prefix just matched ends in a backslash, so a separator is always found. A path that ends
  // in one has an empty last element and gets no owner.
  const size_t cut = path.find_last_of("\\/");
  const std::string_view element = path.substr(cut + 1);
  if (element.empty()) return {};
  auto clusters = store->ListClusters(ctx);
  if (!clusters) return {};
  const std::string_view who = TrimSpace(host);
  for (const auto& c : *clusters) {
    // Every cluster has its own C:\ClusterStorage\Volume1: only the host's
    // own clusters can own the path it names.
    bool mine = false;
    if (c.spec.members) {
      mine = std::any_of(c.spec.members->begin(), c.spec.members->end(),
                         [&](const std::string& m) { return EqualFold(m, who); });
    }
    // Membership comes from the spec or from the nodes the cluster reports; either is enough.
    mine = mine || std::any_of(c.status.nodes.begin(), c.status.nodes.end(),
                               [&](const types::ClusterNodeStatus& n) {
                                 return EqualFold(n.name, who);
                               });
    if (!mine) continue;
    for (const auto& csv : c.status.csvs) {
      // The whole volume name must match, so "Volume1" does not pick "Volume10". An entry without
      // an owner is passed over, because a later one may have it.
      if (csv.ownerNode.empty() || !EqualFold(refs::csvVolumeOfCSVName(csv.name), element)) {
        continue;
      }
      return failover::ResolveRegisteredHost(ctx, *store, csv.ownerNode);
    }
  }
  return {};
}

// The first unfinished FetchISO job of host that writes to dest. An empty optional means there is
// none; an error means the store could not tell.
Result<std::optional<types::Job>> Server::inflightISOFetch(const Context& ctx,
                                                           const std::string& host,
                                                           const std::string& dest) {
  WASSIGN(auto jobs, store->ListUnfinishedJobs(ctx, host, std::string(kFetchISO)));
  for (auto& j : jobs) {
    auto d = j.params.find("dest");
    // Compared without letter case, as Windows paths are: "e:\ISOs\x.iso" finds a job for
    // "E:\ISOs\x.iso".
    if (d != j.params.end() && EqualFold(d->second, dest)) return std::optional(std::move(j));
  }
  return std::optional<types::Job>();
}

// ---------------------------------------------------------------------------
// Handlers.

void Server::handleListISOs(http::ResponseWriter& w, http::Request&) {
  // Set even when empty, so that no images reads [] and never null.
  std::optional<std::vector<isoView>> out(std::in_place);
  if (isoDir.empty()) {
    writeJSON(w, 200, out);
    return;
  }
  DIR* dir = ::opendir(isoDir.c_str());
  if (dir == nullptr) {
    // The folder is made by the first upload, so its absence only means an empty library.
    if (errno == ENOENT) {
      writeJSON(w, 200, out);
    } else {
      serverError(w, "list isos", Error(errnoText(isoDir, errno)));
    }
    return;
  }
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!EqualFold(extension(name), ".iso")) continue;
    struct stat st {};
    // Flag 0 follows links, so a link to an image is listed with the image's size. An entry
    // deleted since readdir is skipped.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
    // Folders, FIFOs and devices named like images are no images.
    if (!S_ISREG(st.st_mode)) continue;
    out->push_back(isoView{std::string(name), static_cast<int64_t>(st.st_size)});
  }
  ::closedir(dir);
  // readdir promises no order. Names compare by byte, which puts "Server.ISO" before "a.iso".
  std::sort(out->begin(), out->end(),
            [](const isoView& a, const isoView& b) { return a.name < b.name; });
  writeJSON(w, 200, out);
}

// Streams the request body into a temporary file and renames it to name once it is complete, so a
// failed upload leaves an older file of that name as it was. Returns the byte count, or nullopt
// once the error is written. name must have passed a name rule already; ops holds the texts for
// serverError.
std::optional<int64_t> Server::stageLibraryFile(http::ResponseWriter& w, http::Request& r,
                                                const std::string& name, const stagingOps& ops) {
  if (auto made = makeDirs(isoDir); !made) {
    serverError(w, ops.makeDir, made.error());
    return std::nullopt;
  }
  auto suffix = NewID();
  if (!suffix) {
    serverError(w, ops.temp, suffix.error());
    return std::nullopt;
  }
  // In the library folder itself, because rename works only within one file system.
  const std::string temp = isoDir + "/.upload-" + *suffix;
  fileCloser out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) {
    serverError(w, ops.temp, Error(errnoText(temp, errno)));
    return std::nullopt;
  }

  int64_t copied = 0;
  Status copy = Ok();
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = r.readSome(buf);
    if (!n) {
      copy = Fail(n.error().Wrap("read body"));
      break;
    }
    if (*n == 0) break;
    if (copy = writeAll(out.fd, buf.data(), *n); !copy) break;
    copied += static_cast<int64_t>(*n);
  }
  if (copy) {
    // Taken out of the closer so that it isn't closed twice. The close is checked because some
    // file systems report a failed write only then.
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) copy = Fail(errnoText("close", errno));
  }
  if (!copy) {
    ::unlink(temp.c_str());
    serverError(w, ops.write, copy.error());
    return std::nullopt;
  }
  const std::string stored = isoDir + "/" + name;
  if (::rename(temp.c_str(), stored.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    serverError(w, ops.rename, Error(errnoText(stored, err)));
    return std::nullopt;
  }
  return copied;
}

void Server::handleUploadISO(http::ResponseWriter& w, http::Request& r) {
  auto name = fileOrReply(*this, w, r, isoName);
  if (!name) return;
  auto copied = stageLibraryFile(w, r, *name,
                                 {.makeDir = "create iso dir",
                                  .temp = "create temp",
                                  .write = "write iso",
                                  .rename = "store iso"});
  if (!copied) return;
  log.Info("iso uploaded", {{"name", *name}, {"bytes", *copied}});
  writeJSON(w, 200, isoView{*name, *copied});
}

void Server::handleServeISO(http::ResponseWriter& w, http::Request& r) {
  auto name = fileOrReply(*this, w, r, mediaName);
  if (!name) return;
  const std::string path = isoDir + "/" + *name;
  // Non-blocking, so that a FIFO named like an image cannot hold the
  // request waiting for a writer; it changes nothing for a regular file.
  fileCloser in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) {
    writeError(w, 404, "iso not found");
    return;
  }
  struct stat st {};
  // Asked of the open descriptor, so the file checked is the file served even if the name is
  // replaced meanwhile.
  if (::fstat(in.fd, &st) != 0) {
    serverError(w, "stat iso", Error(errnoText(path, errno)));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    writeError(w, 404, "iso not found");
    return;
  }
  w.header().set("Content-Type", "application/octet-stream");
  http::ServeContent(r, w, *name, modTime(st), http::ContentSource::File(in.fd));
}

void Server::handleDeleteISO(http::ResponseWriter& w, http::Request& r) {
  auto name = fileOrReply(*this, w, r, isoName);
  if (!name) return;
  const std::string path = isoDir + "/" + *name;
  // An image that is gone already counts as deleted, so a repeated request also gets 204.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    serverError(w, "delete iso", Error(errnoText(path, errno)));
    return;
  }
  w.writeHeader(204);
}

void Server::handleDeployISO(http::ResponseWriter& w, http::Request& r) {
  auto name = fileOrReply(*this, w, r, isoName, true);
  if (!name) return;
  deployBody body;
  if (!decodeSmallBody(w, r, body, "invalid deploy body: ")) return;
  // Trimmed only for this test: the job gets the host as it was sent.
  if (TrimSpace(body.host).empty() || TrimSpace(body.volumePath).empty()) {
    writeError(w, 400, "host and volumePath are required");
    return;
  }
  struct stat st {};
  const std::string path = isoDir + "/" + *name;
  // Checked before queuing, so that no job is made for a file the host could not fetch.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    writeError(w, 404, "iso not found in library");
    return;
  }

  const Context& ctx = r.context();
  // Volume "E:\" and image "x.iso" give "E:\ISOs\x.iso".
  const std::string dest = joinWinPath({body.volumePath, "ISOs", *name});
  // A Cluster Shared Volume is written through its owner node.
  std::string target = csvOwnerForPath(ctx, body.volumePath, body.host);
  if (target.empty()) target = body.host;

  // Looked up under target, not body.host, because that is the host the job is queued for.
  auto inflight = inflightISOFetch(ctx, target, dest);
  if (!inflight) {
    serverError(w, "check in-flight iso placement", inflight.error());
    return;
  }
  if (*inflight) {
    const types::Job& j = **inflight;
    log.Info("iso placement already in flight; returning existing job",
             {{"name", *name}, {"host", target}, {"job", j.id}, {"state", j.state}});
    writeJSON(w, 200, redactJob(j));
    return;
  }
  types::Job job{.hostName = target,
                 .kind = std::string(kFetchISO),
                 .params = {{"url", isoBaseURL + "/api/v1/isos/" + escapePathSegment(*name)},
                            {"dest", dest},
                            {"name", *name}},
                 .createdBy = jobActor(r)};
  auto queued = store->EnqueueJob(ctx, job);
  if (!queued) {
    serverError(w, "enqueue fetch iso", queued.error());
    return;
  }
  log.Info("iso placement enqueued", {{"name", *name},
                                      {"host", target},
                                      {"volume", body.volumePath},
                                      {"job", queued->id}});
  writeJSON(w, 200, redactJob(*queued));
}

}  // namespace wendrel::rest
