// Clone, storage move and rename of a declared VM: each checks the request
// against desired state, queues one job on the host that runs the VM and
// answers at once. The agent does the work; a succeeded rename or move is
// settled into desired state by the agent service.
#include "centre/rest/vmops.h"

#include <optional>
#include <string>
#include <utility>

#include "api/types/validate.h"
#include "base/json.h"
#include "base/unicode.h"
#include "centre/controllers/job_kinds.h"
#include "centre/failover/failover.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/vms.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

// The limit counts characters, not bytes. vmNameRefused spells the same 100 out in its message
// text, so the two must change together.
constexpr size_t kMaxVMNameRunes = 100;

// Both fields hold the text as the client sent it. handleVMClone trims them and refuses empty ones
// before use.
struct cloneBody {
  std::string name;
  std::string datastore;
};
WENDREL_JSON(cloneBody, F("name", &R::name), F("datastore", &R::datastore))

struct moveBody {
  std::string datastore;
};
WENDREL_JSON(moveBody, F("datastore", &R::datastore))

struct renameBody {
  std::string newName;
};
WENDREL_JSON(renameBody, F("newName", &R::newName))

// The datastore trimmed, without any trailing backslash.
std::string folderOf(std::string_view datastore) {
  std::string_view d = TrimSpace(datastore);
  while (!d.empty() && d.back() == '\\') d.remove_suffix(1);
  return std::string(d);
}

// The last element of a slash-separated path: "." for an empty path, "/"
// for one made only of slashes.
std::string slashBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so a path of slashes alone arrives here as "/". Without
  // this return the rfind below would find that slash and yield an empty name.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Counts the characters of UTF-8 text by skipping continuation bytes, those of the form 10xxxxxx.
// "é" is the two bytes C3 A9: C3 counts, A9 does not, so the result is 1.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Queues job, audits it on the VM and answers 202 with it.
void queueAndAnswer(Server& s, http::ResponseWriter& w, const http::Request& r, types::Job job,
                    std::string_view op, const std::string& vm, const std::string& message,
                    types::JobParams details) {
  auto queued = s.store->EnqueueJob(r.context(), job);
  if (!queued) {
    s.serverError(w, op, queued.error());
    return;
  }
  // The audit entry follows the enqueue, so a job that could not be queued leaves none. The kind
  // is read from the stored job, and the client gets that job only after it has passed through
  // redactJob.
  s.audit(r, vm, queued->kind, message, std::move(details));
  writeJSON(w, 202, redactJob(*queued));
}

}  // namespace

// An empty result means the 409 has already been written, so the caller must return without
// writing anything more.
std::optional<std::string> holdingHost(Server& s, http::ResponseWriter& w, const Context& ctx,
                                       const types::VM& vm) {
  std::string host = failover::ExecHost(ctx, *s.store, vm);
  if (host.empty()) {
    writeError(w, 409, "cannot determine the host holding " + vm.meta.name);
    return std::nullopt;
  }
  return host;
}

// Accepts both separators, so "D:\vms/os.vhdx" gives "os.vhdx". A path ending in a separator gives
// an empty view, which handleVMMoveStorage uses to refuse the disk. The result points into the
// argument and must not outlive it.
std::string_view diskFileName(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Plans one target per disk, in the order of the disks, so index i means the same disk in both
// lists. With dest "E:\VMs\web", the disk "D:\old\os.vhdx" is planned as "E:\VMs\web\os.vhdx".
// allThere is only ever cleared here: one disk whose path differs by more than letter case is
// enough.
DiskPlan plannedDiskPaths(const std::vector<types::VMDiskSpec>& disks, std::string_view dest) {
  DiskPlan plan;
  plan.paths.reserve(disks.size());
  for (const auto& d : disks) {
    std::string name(diskFileName(d.path));
    // Reached for an empty path or one ending in a separator: "D:/vms/" falls back to "vms" and an
    // empty path to ".". Such a plan is not queued, because handleVMMoveStorage refuses the disk
    // first.
    if (name.empty()) name = slashBase(d.path);
    std::string planned = std::string(dest) + "\\" + name;
    if (!EqualFold(d.path, planned)) plan.allThere = false;
    plan.paths.push_back(std::move(planned));
  }
  return plan;
}

// Shared means below C:\ClusterStorage or a UNC path. Case and slash direction are evened out
// first, so "C:/ClusterStorage/Volume1" matches. The prefix ends in a backslash, so the bare
// "C:\ClusterStorage" does not match, nor does "C:\ClusterStorageOld\x".
bool isClusterSharedPath(std::string_view path) {
  std::string p = ToLower(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p.starts_with("c:\\clusterstorage\\") || p.starts_with("\\\\");
}

// Returns the reason for refusal, or an empty string when the name is accepted. The name must be
// trimmed beforehand: one made of spaces is not empty and would pass the first check.
std::string vmNameRefused(std::string_view name) {
  if (name.empty()) return "a new name is required";
  if (name.find_first_of("\\/:*?\"<>|") != std::string_view::npos) {
    return "a VM name cannot contain \\ / : * ? \" < > or |, because it is used as a folder name for the VM's "
           "files";
  }
  // The agent names the VM's folder after it: "." and ".." are folders
  // already, the VM's own and its parent.
  if (name == "." || name == "..") {
    return "a VM name cannot be \".\" or \"..\", because it is used as a folder name for the VM's files";
  }
  // Exactly 100 characters pass and 101 are refused. A hundred "é" take 200 bytes but still count
  // as 100.
  if (runeCount(name) > kMaxVMNameRunes) return "that name is longer than 100 characters, which Hyper-V will refuse";
  return "";
}

// The flag alone tells whether maintenance is on; the text is a suffix for a message and is empty
// when no reason was given. A reason of "disk swap" gives " (disk swap)" and true.
std::pair<std::string, bool> Server::hostInMaintenance(const Context& ctx, const std::string& host) {
  auto got = store->GetHost(ctx, host);
  if (!got || !*got || !(*got)->hasDesired) return {"", false};
  const auto& m = (*got)->desired.spec.maintenance;
  if (!m || !m->enabled) return {"", false};
  return {m->reason.empty() ? "" : " (" + m->reason + ")", true};
}

void Server::handleVMClone(http::ResponseWriter& w, http::Request& r) {
  const std::string source = r.pathValue("name");
  cloneBody body;
  if (!decodeActionBody(w, r, body)) return;
  const std::string name(TrimSpace(body.name));
  if (name.empty()) {
    writeError(w, 400, "a name for the clone is required");
    return;
  }
  // The clone's folder is named after it under the datastore: a name that
  // is no plain file name would put it somewhere else.
  if (auto safe = types::ValidateFileSafeName("VM", name); !safe) {
    writeError(w, 400, safe.error().message());
    return;
  }
  // Case is ignored, so "Web" is refused as a clone of "web"; on Windows both would normally name
  // the same folder.
  if (EqualFold(name, source)) {
    writeError(w, 400, "the clone's name must differ from the source");
    return;
  }
  const std::string datastore = folderOf(body.datastore);
  if (datastore.empty()) {
    writeError(w, 400, "a target datastore is required");
    return;
  }
  const Context& ctx = r.context();
  auto vm = vmOrReply(*this, w, ctx, source);
  if (!vm) return;
  if (auto taken = store->GetVM(ctx, name); taken && *taken) {
    writeError(w, 409, "a VM named " + name + " already exists");
    return;
  }
  auto host = vmExecHost(w, ctx, *vm);
  if (!host) return;
  const std::string folder = datastore + "\\" + name;
  queueAndAnswer(*this, w, r,
                 vmJob(*host, std::string(controllers::JobKind::VMClone), {{"vm", source}, {"name", name}, {"folder", folder}}, jobActor(r)),
                 "enqueue clone job", source, "clone " + source + " to " + name + " on " + *host,
                 {{"vm", source}, {"name", name}, {"host", *host}});
}

void Server::handleVMMoveStorage(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  moveBody body;
  if (!decodeActionBody(w, r, body)) return;
  const std::string datastore = folderOf(body.datastore);
  if (datastore.empty()) {
    writeError(w, 400, "a destination datastore is required");
    return;
  }
  const Context& ctx = r.context();
  auto vm = vmOrReply(*this, w, ctx, name);
  if (!vm) return;
  auto host = holdingHost(*this, w, ctx, *vm);
  if (!host) return;
  // The cluster setting is part of the declared VM, so this check has to wait until the VM is
  // loaded. A VM without a cluster name may move to a local folder.
  if (!vm->spec.placement.clusterName.empty() && !isClusterSharedPath(datastore)) {
    writeError(w, 400,
               name + " is clustered, so its files must stay on shared storage — " + datastore +
                   " is local to one node, and moving there would leave a role that cannot fail over. Choose a "
                   "cluster shared volume.");
    return;
  }
  // The files go into a subfolder named after the VM, not straight into the datastore, so disks of
  // different VMs with equal file names do not meet.
  const std::string dest = datastore + "\\" + name;
  const auto& disks = vm->spec.disks;
  DiskPlan plan = plannedDiskPaths(disks, dest);
  // A disk without a file name would be moved to the folder itself, and two
  // disks of one file name onto one file: one would overwrite the other.
  for (size_t i = 0; i < disks.size(); i++) {
    if (diskFileName(disks[i].path).empty()) {
      writeError(w, 409,
                 "disk " + std::to_string(i + 1) + " of " + name + " has no file name in its path (" +
                     disks[i].path + "), so it cannot be moved");
      return;
    }
  }
  for (size_t j = 1; j < disks.size(); j++) {
    for (size_t i = 0; i < j; i++) {
      // Planned paths share one folder, so they are equal exactly when the file names match apart
      // from case: "D:\a\os.vhdx" and "E:\b\OS.vhdx" clash. Since i stays below j, each pair is
      // compared once and the message names the lower disk number first.
      if (EqualFold(plan.paths[i], plan.paths[j])) {
        writeError(w, 409,
                   "disks " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " of " + name +
                       " have the same file name (" + std::string(diskFileName(disks[j].path)) +
                       "), so moving them into one folder would overwrite one with the other");
        return;
      }
    }
  }
  // Refused only when every disk is in place. If one is elsewhere, the job carries the full list,
  // including the disks already there.
  if (plan.allThere) {
    writeError(w, 409, name + " already has its disks on " + datastore);
    return;
  }
  queueAndAnswer(*this, w, r,
                 vmJob(*host, std::string(controllers::JobKind::VMMoveStorage), {{"vm", name}, {"dest", dest}, {"disks", json::Encode(plan.paths)}},
                       jobActor(r)),
                 "enqueue move-storage job", name, "move " + name + "'s storage to " + dest + " on " + *host,
                 {{"vm", name}, {"dest", dest}, {"host", *host}});
}

void Server::handleVMRename(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  renameBody body;
  if (!decodeActionBody(w, r, body)) return;
  const std::string newName(TrimSpace(body.newName));
  if (std::string refused = vmNameRefused(newName); !refused.empty()) {
    writeError(w, 400, refused);
    return;
  }
  // A change of letter case alone counts as the same name, so "web" cannot be renamed to "Web"
  // here.
  if (EqualFold(newName, name)) {
    writeError(w, 400, name + " already has that name");
    return;
  }
  const Context& ctx = r.context();
  auto vm = vmOrReply(*this, w, ctx, name);
  if (!vm) return;
  if (auto taken = store->GetVM(ctx, newName); taken && *taken) {
    writeError(w, 409, "a VM named " + newName + " is already declared here");
    return;
  }
  auto host = holdingHost(*this, w, ctx, *vm);
  if (!host) return;
  const std::string cluster = vm->spec.placement.clusterName;
  std::string message = "rename " + name + " to " + newName + " on " + *host;
  if (!cluster.empty()) message += ", and its cluster group with it";
  // The cluster parameter is sent for a VM outside a cluster too, as an empty string. The job and
  // the audit entry are filed under the old name, since the rename has not happened yet when this
  // answers.
  queueAndAnswer(*this, w, r,
                 vmJob(*host, std::string(controllers::JobKind::VMRename), {{"vm", name}, {"newName", newName}, {"cluster", cluster}}, jobActor(r)),
                 "enqueue rename job", name, message,
                 {{"vm", name}, {"newName", newName}, {"host", *host}, {"cluster", cluster}});
}

}  // namespace wendrel::rest
