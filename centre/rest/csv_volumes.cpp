// Cluster Shared Volumes: what points into one volume before it goes, and
// the adoption of a LUN the members already see into the cluster's spec.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/refs/csv.h"
#include "centre/rest/clusters.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

struct csvReferencesReply {
  std::string volume;
  std::string path;
  // Always set, so that none reads as [] rather than null.
  std::optional<std::vector<refs::Reference>> references;
  // The subset of references with repointable false, in the same order. Being optional, it has to
  // be emplaced before it is filled, and an emplaced empty list encodes as [] where an unset one
  // would be null.
  std::optional<std::vector<refs::Reference>> blocking;
  std::vector<std::string> repointTo;  // null when no other volume is declared
};
WENDREL_JSON(csvReferencesReply,
             F("volume", &R::volume),
             F("path", &R::path),
             F("references", &R::references),
             F("blocking", &R::blocking),
             F("repointTo", &R::repointTo))

struct adoptVolumeBody {
  std::string volume;
  std::string serial;
};
WENDREL_JSON(adoptVolumeBody, F("volume", &R::volume), F("serial", &R::serial))

struct adoptVolumeReply {
  std::string status;
  // Zero is dropped by OmitEmpty, so the "unchanged" reply, which never sets it, has no generation
  // key at all.
  int64_t generation = 0;  // only when declared
  std::string note;
};
WENDREL_JSON(adoptVolumeReply,
             F("status", &R::status),
             F("generation", &R::generation, OmitEmpty),
             F("note", &R::note))

bool memberSeesSerial(const types::ClusterStatus& status, const std::string& serial) {
  // One disk on one node is enough, and letter case is ignored: "abc" matches a reported "ABC". A
  // status with no nodes or no disks falls through to false, which the adoption answers with a
  // 409.
  for (const auto& node : status.iscsi) {
    for (const auto& disk : node.disks) {
      if (EqualFold(disk.serialNumber, serial)) return true;
    }
  }
  return false;
}

}  // namespace

// Gathers the cluster, hosts, VMs and templates, then has the refs functions work out the answer
// from those copies. A read that fails replies and returns at once, so nothing is written to w
// twice and no partial list is sent.
void Server::handleCSVReferences(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  const std::string name = r.pathValue("name");
  const std::string volume = r.pathValue("volume");
  // The reply for a missing cluster or a failed read is already written when this comes back
  // empty, hence the bare return.
  auto cluster = clusterOrReply(*this, w, ctx, name);
  if (!cluster) return;
  auto views = store->ListHosts(ctx);
  if (!views) {
    serverError(w, "list hosts", views.error());
    return;
  }
  std::vector<types::Host> hosts;
  for (auto& v : *views) {
    // Hosts without a desired spec have no declared paths to search. The spec is moved out, so
    // views must not be read after this loop.
    if (v.hasDesired) hosts.push_back(std::move(v.desired));
  }
  // Only disk paths are read: the screens would be copied for nothing.
  auto vms = store->ListVMsWithoutScreens(ctx);
  if (!vms) {
    serverError(w, "list vms", vms.error());
    return;
  }
  auto templates = store->ListVMTemplates(ctx);
  if (!templates) {
    serverError(w, "list templates", templates.error());
    return;
  }

  csvReferencesReply reply;
  reply.volume = volume;
  // Built from the name as requested, not as declared: asking for VOL1 gives a path ending in
  // VOL1.
  reply.path = std::string(refs::kClusterStorageRoot) + volume;
  reply.references = refs::FindCSVReferences(volume, hosts, *vms, *cluster, *templates);
  reply.blocking.emplace();
  std::copy_if(reply.references->begin(), reply.references->end(),
               std::back_inserter(*reply.blocking),
               [](const refs::Reference& ref) { return !ref.repointable; });
  reply.repointTo = refs::RemainingVolumes(volume, *cluster);
  writeJSON(w, 200, reply);
}

// The checks run from cluster (404) to body (400), visible serial (409) and existing declarations
// (200 or 409). The single write comes last, so a refusal leaves the spec and its generation as
// they were.
void Server::handleAdoptVolume(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  const std::string name = r.pathValue("name");
  auto got = store->GetCluster(ctx, name);
  // Two layers to unwrap: the outer one is a failed read (500), the inner one a cluster that does
  // not exist (404).
  if (!got) {
    serverError(w, "adopt volume", got.error());
    return;
  }
  if (!*got) {
    writeError(w, 404, "no cluster named " + name);
    return;
  }
  // The whole record is kept, because its status is checked below and its spec is extended and put
  // back in full.
  types::Cluster cluster = std::move(**got);

  adoptVolumeBody body;
  if (!decodeSmallBody(w, r, body, "invalid request: ")) return;
  // Trimmed before the empty check, so a name of only spaces is refused and stray blanks never
  // reach the spec.
  const std::string volume(TrimSpace(body.volume));
  const std::string serial(TrimSpace(body.serial));
  if (volume.empty() || serial.empty()) {
    writeError(w, 400,
               "a volume name and the serial of the disk it is on are both required — the serial "
               "is what identifies a LUN cluster-wide");
    return;
  }
  if (!memberSeesSerial(cluster.status, serial)) {
    writeError(w, 409,
               fmt::format("no member of {} is reporting a disk with serial {}. Declaring a "
                           "volume against a serial nobody can see would author intent that "
                           "cannot be satisfied — check the LUN is presented and the members "
                           "are reporting.",
                           name, serial));
    return;
  }
  // The first declaration that matches either way decides.
  for (const auto& declared : cluster.spec.volumes) {
    // Tested before the name, so repeating an adoption with the same name and serial answers
    // "unchanged" instead of a conflict. A declaration without a source can only match by name.
    if (declared.source && EqualFold(declared.source->serialNumber, serial)) {
      writeJSON(w, 200,
                adoptVolumeReply{.status = "unchanged",
                                 .note = fmt::format("{} already declares {} against that serial.",
                                                     name, GoQuote(declared.name))});
      return;
    }
    if (EqualFold(declared.name, volume)) {
      writeError(w, 409,
                 fmt::format("{} already declares a volume named {}, against a different disk. "
                             "Two declarations of one name is how a spec stops meaning anything; "
                             "rename one, or adopt against the serial that is already declared.",
                             name, GoQuote(declared.name)));
      return;
    }
  }

  // The serial is stored as the caller typed it, not as the member reports it; the comparisons
  // above ignore case, so both spellings match later.
  cluster.spec.volumes.push_back(
      types::CSVSpec{.name = volume, .source = types::CSVSourceSpec{.serialNumber = serial}});
  // The members need nothing new: the LUN is already theirs, so there is no
  // fan-out.
  auto stored = store->PutCluster(ctx, cluster);
  if (!stored) {
    serverError(w, "adopt volume", stored.error());
    return;
  }
  // Recorded only once the put has succeeded, so a failed store write leaves no audit of an
  // adoption.
  audit(r, name, "AdoptVolume",
        fmt::format("declared existing volume {} against serial {}; nothing on the disk was changed",
                    volume, serial));
  // The generation comes from the stored result, since the local cluster still carries the one it
  // was read with.
  writeJSON(w, 200,
            adoptVolumeReply{
                .status = "declared",
                .generation = stored->meta.generation,
                .note = fmt::format("{} is now declared against serial {}. Nothing on the disk "
                                    "changed — the next reconcile finds it already correct.",
                                    volume, serial)});
}

}  // namespace wendrel::rest
