// A new VM from a template: the centre picks a host that can run it and
// read the image, builds the VM's spec and its Windows answer file, and
// queues one "VMDeployFromTemplate" job. The VM's desired record is written
// only when the job succeeds (templates::SettleDeploy).
#include <string>
#include <utility>

#include "api/types/validate.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "centre/controllers/job_kinds.h"
#include "centre/failover/failover.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/templates.h"
#include "centre/rest/vms.h"
#include "centre/store/store.h"
#include "centre/templates/unattend.h"

namespace wendrel::rest {

// --- the deployed VM's desired record ---------------------------------------------

std::string resolveDataDiskPath(std::string_view path, std::string_view folder,
                                std::string_view vm, size_t index) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) {
    return std::string(folder) + "\\" + std::string(vm) + "-data" + std::to_string(index) +
           ".vhdx";
  }
  if (p.starts_with("\\\\") || (p.size() >= 2 && p[1] == ':')) return std::string(p);
  while (p.starts_with('\\')) p.remove_prefix(1);
  // With folder D:\VMs\web01, both "extra.vhdx" and "\extra.vhdx" end up as
  // D:\VMs\web01\extra.vhdx.
  return std::string(folder) + "\\" + std::string(p);
}

// Merges the template with the request's overrides. It reads no store and checks nothing, so
// handleTemplateDeploy validates the name and datastore first and resolves the distributed ports
// afterwards.
types::VMSpec specFromTemplate(std::string_view folder, std::string_view vm,
                               const types::VMTemplate& t, const deployRequest& req) {
  types::VMSpec spec;
  spec.placement = req.placement;
  spec.hyperVGeneration = t.hyperVGeneration;
  spec.secureBoot = t.secureBoot;
  spec.computerName = std::string(TrimSpace(req.computerName));
  if (spec.computerName.empty()) spec.computerName = std::string(vm);
  spec.bootOrder = t.bootOrder;
  // Zero and negative counts both mean "not set": with 4 in the template, -1 gives 4 and 8 gives
  // 8.
  spec.processorCount = req.processorCount > 0 ? req.processorCount : t.processorCount;
  spec.memoryStartupBytes =
      req.memoryStartupBytes != 0 ? req.memoryStartupBytes : t.memoryStartupBytes;
  spec.dynamicMemory = t.dynamicMemory;
  // The system disk must stay first, because handleTemplateDeploy sends disks.front().path as the
  // job's "dest".
  spec.disks.push_back(
      {.path = std::string(folder) + "\\" + std::string(vm) + ".vhdx"});
  // The index is the disk's place in the template, counted from 1 and including disks with their
  // own path. A blank path in fifth place therefore becomes web01-data5.vhdx even if it is the
  // sole blank one.
  for (size_t i = 0; i < t.additionalDisks.size(); ++i) {
    const auto& d = t.additionalDisks[i];
    spec.disks.push_back({.path = resolveDataDiskPath(d.path, folder, vm, i + 1),
                          .sizeBytes = d.sizeBytes,
                          .dynamic = d.dynamic});
  }
  // The request's adapters replace the template's list as a whole. One adapter in the request
  // drops both of a template's two.
  spec.networkAdapters = req.networkAdapters.empty() ? t.networkAdapters : req.networkAdapters;
  spec.desiredPowerState = req.powerOn ? "Running" : "Off";
  return spec;
}

// --- the host ---------------------------------------------------------------------

Result<std::string> Server::registeredHostOrError(const Context& ctx, const std::string& name) {
  // Callers get the store's spelling back, so a request for "H1" puts "h1" on the job. The error
  // texts keep the name as it was asked for.
  const std::string stored = failover::ResolveRegisteredHost(ctx, *store, name);
  auto host = store->GetHost(ctx, stored);
  if (!host) return Fail("look up host " + name + ": " + host.error().message());
  if (!*host) {
    return Fail("host " + name +
                " is not registered with the centre, so no agent would pick the deploy up");
  }
  return stored;
}

// Returns the stored name of the host that will run the deploy. A named host is either accepted or
// refused; a cluster yields its first member, in list order, that is registered and not in
// maintenance.
Result<std::string> Server::deployExecHost(const Context& ctx, const std::string& host,
                                           const std::string& cluster) {
  if (!host.empty() && !cluster.empty()) {
    return Fail("placement names both a host and a cluster; choose one");
  }
  if (!host.empty()) {
    WASSIGN(std::string stored, registeredHostOrError(ctx, host));
    // The reason brings its own leading space and brackets, as in "h3 is in maintenance
    // (patching), so", which is why it is joined on directly.
    if (auto [reason, paused] = hostInMaintenance(ctx, stored); paused) {
      return Fail(stored + " is in maintenance" + reason +
                  ", so it is not accepting new placements — take it out of maintenance, or "
                  "deploy elsewhere");
    }
    return stored;
  }
  if (cluster.empty()) {
    return Fail("placement is required: name the host or cluster the VM should run on");
  }
  // The cluster is looked up exactly as written, unlike a host: with "c1" in the store, "C1" is
  // reported as not existing.
  auto c = store->GetCluster(ctx, cluster);
  if (!c) return Fail("get cluster: " + c.error().message());
  if (!*c) return Fail("cluster " + cluster + " does not exist");
  const std::vector<std::string> members = (*c)->spec.members.value_or(std::vector<std::string>{});
  if (members.empty()) return Fail("cluster " + cluster + " has no members to run the deploy on");
  int paused = 0;
  std::string lastRefusal;
  // For members {ghost, h3, H2} with h3 in maintenance, ghost sets lastRefusal, h3 raises the
  // count to 1, and H2 is returned as h2. A store error on one member is treated like an
  // unregistered one, so the walk goes on.
  for (const auto& member : members) {
    auto stored = registeredHostOrError(ctx, member);
    if (!stored) {
      lastRefusal = stored.error().message();
      continue;
    }
    if (hostInMaintenance(ctx, *stored).second) {
      ++paused;
      continue;
    }
    return *stored;
  }
  // Maintenance is reported ahead of missing registration, as ending it is something the operator
  // can do at once. The count leaves out unregistered members: {ghost, h3} says 1.
  if (paused > 0) {
    return Fail("every available member of cluster " + cluster + " is in maintenance (" +
                std::to_string(paused) +
                "), so there is nowhere to run the deploy — take one out of maintenance first");
  }
  // Getting here means each member failed registeredHostOrError, so lastRefusal is set and holds
  // the last member's text.
  return Fail("no member of cluster " + cluster + " is registered with the centre (" +
              lastRefusal + ")");
}

// Decides whether the chosen host can read the image. A source host is tested before a source
// cluster, and a template that names neither passes.
Status Server::checkTemplateReachable(const Context& ctx, const std::string& host,
                                      const std::string& cluster, const types::VMTemplate& t) {
  if (!t.sourceHost.empty()) {
    if (EqualFold(host, t.sourceHost)) return Ok();
    return Fail("template " + t.name + "'s image is on " + t.sourceHost + "'s local storage at " +
                t.sourceDiskPath + ", which " + host +
                " cannot read. Capture the template to a cluster shared volume to deploy it "
                "anywhere, or copy the VHDX to a volume the target can reach and declare a "
                "template over it.");
  }
  // A placement on the source cluster needs no member check, because deployExecHost already took
  // the host from that cluster's list.
  if (t.sourceCluster.empty() || EqualFold(cluster, t.sourceCluster)) return Ok();
  // A placement by host still qualifies if that host belongs to the source cluster. Member names
  // are resolved before comparing, since the host passed in is already a stored name. A failed
  // read or an absent cluster falls through to the refusal.
  if (auto c = store->GetCluster(ctx, t.sourceCluster); c && *c) {
    for (const auto& member : (*c)->spec.members.value_or(std::vector<std::string>{})) {
      if (EqualFold(failover::ResolveRegisteredHost(ctx, *store, member), host)) return Ok();
    }
  }
  return Fail("template " + t.name + "'s image is on cluster " + t.sourceCluster +
              "'s shared storage at " + t.sourceDiskPath + ", which " + host +
              " is not a member of and cannot read. Copy the VHDX to a volume the target can "
              "reach and declare a template over it.");
}

// --- the answer file --------------------------------------------------------------

Result<std::string> Server::unattendForDeploy(const Context& ctx, const std::string& vm,
                                              const types::VMTemplate& t,
                                              const deployRequest& req) {
  // An empty string means no answer file, which is a success. The job still carries its "unattend"
  // parameter, empty.
  if (!t.guest) return std::string();
  const types::GuestProfileSpec& g = *t.guest;
  // A profile without an OS family is treated as Windows.
  if (!g.osFamily.empty() && !EqualFold(g.osFamily, "windows")) return std::string();

  templates::unattendInput in;
  // The same fallback as in specFromTemplate. Keep the two in step, or the guest's name and the
  // VM's record will differ.
  in.computerName = std::string(TrimSpace(req.computerName));
  if (in.computerName.empty()) in.computerName = vm;
  // Checked after the fallback, so a VM name of 16 characters is refused here too when no computer
  // name was sent.
  WTRY(types::ValidateNetBIOSName("computer", in.computerName));
  in.timeZone = g.timeZone;
  in.locale = g.locale;
  in.organisation = g.organisationName;
  in.workgroup = g.workgroup;
  in.runOnce = g.runOnce;

  // A missing key reads as empty, which lets the checks below treat absent and blank values alike.
  auto value = [](const types::Secret& s, const char* key) {
    auto it = s.data.find(key);
    return it == s.data.end() ? std::string() : it->second;
  };
  if (!g.adminPasswordSecret.empty()) {
    auto s = store->GetSecret(ctx, g.adminPasswordSecret);
    if (!s) return Fail("read administrator password secret: " + s.error().message());
    if (!*s) return Fail("credential " + GoQuote(g.adminPasswordSecret) + " not found");
    in.adminPassword = value(**s, "password");
    if (in.adminPassword.empty()) {
      return Fail("credential " + GoQuote(g.adminPasswordSecret) + " has no password value");
    }
  }
  if (!g.productKeySecret.empty()) {
    auto s = store->GetSecret(ctx, g.productKeySecret);
    if (!s) return Fail("read product key secret: " + s.error().message());
    if (!*s) return Fail("credential " + GoQuote(g.productKeySecret) + " not found");
    in.productKey = value(**s, "productKey");
    // "productKey" wins and "password" is the fallback. With neither, the answer file is built
    // without a key rather than refused.
    if (in.productKey.empty()) in.productKey = value(**s, "password");
  }
  if (g.domainJoin) {
    const std::string& name = g.domainJoin->credentialSecret;
    auto s = store->GetSecret(ctx, name);
    if (!s) return Fail("read domain-join credential: " + s.error().message());
    if (!*s) return Fail("credential " + GoQuote(name) + " not found");
    in.joinUser = value(**s, "username");
    in.joinPassword = value(**s, "password");
    if (in.joinUser.empty() || in.joinPassword.empty()) {
      return Fail("credential " + GoQuote(name) + " has no username/password");
    }
    in.joinDomain = g.domainJoin->domain;
    in.ouPath = g.domainJoin->ouPath;
  }
  // buildUnattend can still refuse, for instance a profile that names both a domain and a
  // workgroup.
  return templates::buildUnattend(in);
}

// --- the route ----------------------------------------------------------------------

void Server::handleTemplateDeploy(http::ResponseWriter& w, http::Request& r) {
  // The checks run in a fixed order that decides which error a bad request gets, and each one
  // returns before EnqueueJob, so a refusal leaves no job.
  const std::string tmplName = r.pathValue("name");
  deployRequest req;
  if (!decodeSmallBody(w, r, req, "invalid body: ", kBodyLimit)) return;
  const std::string vm(TrimSpace(req.name));
  // The name becomes the VM's folder and disk file names.
  if (auto safe = types::ValidateFileSafeName("VM", vm); !safe) {
    writeError(w, 400, safe.error().message());
    return;
  }
  // Trailing backslashes go because the folder is joined with one: "D:\VMs\" and web02 give
  // D:\VMs\web02. A datastore made of backslashes alone becomes empty and is refused.
  std::string_view datastore = TrimSpace(req.datastore);
  while (datastore.ends_with('\\')) datastore.remove_suffix(1);
  if (datastore.empty()) {
    writeError(w, 400, "a datastore is required: it is where the VM's disk is written");
    return;
  }
  const Context& ctx = r.context();
  auto got = templateOrReply(w, ctx, tmplName);
  if (!got) return;
  const types::VMTemplate& t = *got;
  // The phase is compared exactly, so "ready" does not count as Ready and gets the general
  // message.
  if (t.status.phase != types::VMTemplatePhase::Ready || t.sourceDiskPath.empty()) {
    std::string why = "template " + tmplName + " has no image to deploy from";
    if (t.status.phase == types::VMTemplatePhase::Failed) {
      why = "template " + tmplName + " has no usable image: " +
            (t.status.message.empty() ? std::string("the capture failed") : t.status.message);
    } else if (t.status.phase == types::VMTemplatePhase::Capturing) {
      why = "template " + tmplName + " is still being captured; its image is not complete yet";
    }
    writeError(w, 409, why);
    return;
  }
  // Only a VM record blocks the name. A queued deploy has none yet, so it does not hold the name,
  // and a failed look-up is passed over.
  if (auto taken = store->GetVM(ctx, vm); taken && *taken) {
    writeError(w, 409, "a VM named " + vm + " already exists");
    return;
  }
  auto host = deployExecHost(ctx, req.placement.hostName, req.placement.clusterName);
  if (!host) {
    writeError(w, 400, host.error().message());
    return;
  }
  // Needs the resolved host, not the one in the request, since a cluster placement names no host.
  if (auto reachable = checkTemplateReachable(ctx, *host, req.placement.clusterName, t);
      !reachable) {
    writeError(w, 409, reachable.error().message());
    return;
  }
  const std::string folder = std::string(datastore) + "\\" + vm;
  types::VM next;
  next.meta.name = vm;
  next.spec = specFromTemplate(folder, vm, t, req);
  // Works on the finished spec, so it has to follow specFromTemplate and come before the spec is
  // encoded for the job.
  if (auto bound = resolveDvports(ctx, next); !bound) {
    writeError(w, 400, bound.error().message());
    return;
  }
  // Left until last among the checks, so that requests refused earlier read no secrets.
  auto unattend = unattendForDeploy(ctx, vm, t, req);
  if (!unattend) {
    writeError(w, 400, "guest customisation: " + unattend.error().message());
    return;
  }
  // The codec cannot fail to encode a record: "marshal vm spec" never arises.
  const std::string spec = json::Encode(next.spec);
  // "vmspec" is the record to be written on success, so the job carries all that the settlement
  // needs even if the template changes meanwhile.
  auto queued = store->EnqueueJob(
      ctx, vmJob(*host, std::string(controllers::JobKind::VMDeployFromTemplate),
                 {{"vm", vm},
                  {"template", tmplName},
                  {"source", t.sourceDiskPath},
                  {"dest", next.spec.disks.front().path},
                  {"unattend", std::move(*unattend)},
                  {"vmspec", spec}},
                 jobActor(r)));
  if (!queued) {
    serverError(w, "enqueue deploy job", queued.error());
    return;
  }
  // The audit parameters are names alone. The answer file stays out because it can hold passwords.
  audit(r, vm, controllers::JobKind::VMDeployFromTemplate,
        "deploy " + vm + " from template " + tmplName + " on " + *host,
        {{"vm", vm}, {"template", tmplName}, {"host", *host}});
  // The reply goes through redactJob, which drops the answer file. 202 says the deploy is queued,
  // not done.
  writeJSON(w, 202, redactJob(*queued));
}

}  // namespace wendrel::rest
