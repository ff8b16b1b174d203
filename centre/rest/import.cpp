// POST /api/v1/import: declares the hosts, clusters, ports and VMs of an
// export (or a backup) that this centre does not hold yet, and says which
// credentials they refer to are missing here.
#include <string>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"
#include "centre/rest/backup.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"

namespace wendrel::rest {

namespace {

// Answers an import request by walking the posted export once and turning its objects into plan
// rows; with apply it also writes them during that same walk. The body is checked first, then the
// names already stored are loaded into lowercased sets, then hosts, clusters, ports, VMs and
// credentials are handled in that order. Guards run just before a write, so a plan without apply
// can list a create that apply then refuses. There is no rollback: an apply that stops keeps its
// earlier writes and answers with an error instead of the plan, without an audit entry.
constexpr size_t kImportBodyLimit = size_t{32} << 20;

struct importAction {
  std::string kind;    // "host", "cluster", "dvport", "vm" or "credential"
  std::string name;
  std::string action;  // "create", "update", "exists" or "missing"
  std::string note;
};
WENDREL_JSON(importAction, F("kind", &R::kind), F("name", &R::name), F("action", &R::action),
             F("note", &R::note, OmitEmpty))

struct importResult {
  std::string scope;
  int64_t format = 0;
  std::string fromWendrelVersion;
  bool applied = false;
  std::optional<std::vector<importAction>> plan;  // always set: [] and never null
  int64_t creates = 0;
  // Counts the "exists" rows, stored credentials included; a replaced port is an "update" and
  // counts neither here nor in creates.
  int64_t conflicts = 0;
  std::vector<std::string> missingCredentials;
  std::string next;
};
WENDREL_JSON(importResult, F("scope", &R::scope, OmitEmpty), F("format", &R::format),
             F("fromWendrelVersion", &R::fromWendrelVersion, OmitEmpty),
             F("applied", &R::applied), F("plan", &R::plan), F("creates", &R::creates),
             F("conflicts", &R::conflicts),
             F("missingCredentials", &R::missingCredentials, OmitEmpty), F("next", &R::next))

constexpr std::string_view kAlreadyDeclared = "already declared on this centre; left exactly as it is";
constexpr std::string_view kPortReplaced =
    "already declared on this centre; replaced by the port in this file";
constexpr std::string_view kSecretStored = "already stored on this centre";
constexpr std::string_view kSecretMissing =
    "referenced by this state and not stored here \u2014 add it, or what refers to it will not "
    "work";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so {"h1","h2"} gives "h1, h2" and an
    // empty list gives an empty string.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// The order of the tests matters: a plan has to say that nothing was written even when creates is
// above 0, and hosts are named only once something was really created.
std::string importNext(bool applied, int64_t creates, const std::vector<std::string>& hosts) {
  if (!applied) {
    return "Nothing has been written. Import again with apply to create the objects listed above.";
  }
  if (creates == 0) {
    return "Nothing was created \u2014 everything in that file is already declared here.";
  }
  if (!hosts.empty()) {
    return "These objects are now declared here and nothing is enforcing them yet. Each host "
           "answers the centre written into its Windows service definition when it was "
           "onboarded, so onboard " +
           joined(hosts, ", ") +
           " against this centre \u2014 that is also when this centre's certificate authority "
           "issues them their certificates.";
  }
  return "These objects are now declared on this centre. They will not take effect until an "
         "agent reports to it.";
}

void Server::handleImport(http::ResponseWriter& w, http::Request& r) {
  const std::string refused = "that file is not a Wendrel export: ";
  // The limit is 32 << 20 = 33554432 bytes; a body that cannot be read is answered with 400 like
  // one that does not parse.
  auto body = r.readBody(kImportBodyLimit);
  if (!body) {
    writeError(w, 400, refused + body.error().message());
    return;
  }
  scopedExport doc;
  // Members this centre does not define are ignored: a file from a newer
  // centre still carries the objects this one knows.
  if (auto dec = json::Decode(*body, doc); !dec) {
    writeError(w, 400, refused + dec.error().message());
    return;
  }
  // Checked before the content, so a file of another format is refused for its format and not for
  // looking empty. A file without a format keeps the default and is reported as format 0.
  if (doc.format != kExportFormat) {
    // The trimmed copy only decides whether a version was stated; the message prints the text as
    // it came.
    const std::string_view version = TrimSpace(doc.wendrelVersion);
    writeError(w, 400,
               "this export is format " + std::to_string(doc.format) +
                   " and this centre understands format " + std::to_string(kExportFormat) +
                   ". It was written by Wendrel " +
                   (version.empty() ? std::string("an unstated version") : doc.wendrelVersion) +
                   ". Nothing was imported.");
    return;
  }
  // Ports and credentials do not count here, so a file holding nothing but ports is refused.
  if (doc.hosts.empty() && doc.clusters.empty() && doc.vms.empty()) {
    writeError(w, 400, "that export declares no hosts, clusters or VMs, so there is nothing to import");
    return;
  }
  // The comparison is exact: "TRUE", "1" or no value at all yields a plan and writes nothing.
  const bool apply = r.query("apply") == "true";
  const Context& ctx = r.context();

  // Objects are matched ignoring letter case: a case variant of a stored
  // name is the same object to an operator, and never a second one.
  std::unordered_set<std::string> hostNames, clusterNames, vmNames;
  {
    // Identities rather than declared specs: a host known only because its agent registered also
    // counts as present and is skipped below.
    auto hosts = store->ListHostIdentities(ctx);
    if (!hosts) {
      serverError(w, "import: read host", hosts.error());
      return;
    }
    for (const auto& h : *hosts) hostNames.insert(ToLower(h.name));
    auto clusters = store->ListClustersWithoutStatus(ctx);
    if (!clusters) {
      serverError(w, "import: read cluster", clusters.error());
      return;
    }
    for (const auto& c : *clusters) clusterNames.insert(ToLower(c.meta.name));
    auto vms = store->ListVMsWithoutScreens(ctx);
    if (!vms) {
      serverError(w, "import: read vm", vms.error());
      return;
    }
    for (const auto& vm : *vms) vmNames.insert(ToLower(vm.meta.name));
  }

  importResult res{.scope = doc.scope,
                   .format = doc.format,
                   .fromWendrelVersion = doc.wendrelVersion,
                   .applied = apply};
  // Makes the plan an empty list from the start; row() below dereferences the optional without
  // checking it.
  res.plan.emplace();
  auto row = [&](std::string_view kind, const std::string& name, std::string_view action,
                 std::string_view note = {}) {
    res.plan->push_back(importAction{std::string(kind), name, std::string(action), std::string(note)});
  };
  // A refusal stops the walk; what was written before it stays.
  auto stopped = [&](std::string_view kind, const std::string& name, const GuardOutcome& outcome,
                     std::string_view op = "check iscsi claims") {
    return answerGuards(w, outcome, op,
                        "import stopped at " + std::string(kind) + " " + name + ": ");
  };

  std::vector<std::string> documentHosts;
  for (auto& h : doc.hosts) {
    const std::string name = h.meta.name;
    // Recorded before the check for existing hosts, because the closing advice names all hosts of
    // the file, not just the created ones.
    documentHosts.push_back(name);
    if (hostNames.contains(ToLower(name))) {
      row("host", name, "exists", kAlreadyDeclared);
      continue;
    }
    if (apply) {
      // The uid and generation belong to the centre that made the export; cleared, a host exported
      // at generation 7 starts here at generation 1.
      h.meta.uid.clear();
      h.meta.generation = 0;
      if (stopped("host", name, hostSpecGuards(ctx, name, h.spec, std::nullopt))) return;
      if (auto put = store->PutDesiredHost(ctx, h); !put) {
        serverError(w, "import: create host", put.error());
        return;
      }
      // Makes a later duplicate in the same file count as existing. A plan does not do this, so
      // vm1 followed by VM1 gives two creates in a plan, but one create and one exists on apply.
      hostNames.insert(ToLower(name));
    }
    row("host", name, "create");
  }
  for (auto& c : doc.clusters) {
    const std::string name = c.meta.name;
    if (clusterNames.contains(ToLower(name))) {
      row("cluster", name, "exists", kAlreadyDeclared);
      continue;
    }
    if (apply) {
      c.meta.uid.clear();
      c.meta.generation = 0;
      // Status describes what the exporting centre observed, such as a phase of Healthy, and must
      // not be stored as if it were seen here.
      c.status = {};
      if (stopped("cluster", name, clusterSpecGuards(ctx, c, std::nullopt))) return;
      if (auto put = store->PutCluster(ctx, c); !put) {
        serverError(w, "import: create cluster", put.error());
        return;
      }
      clusterNames.insert(ToLower(name));
    }
    row("cluster", name, "create");
  }
  int64_t replaced = 0;
  for (const auto& p : doc.dvports) {
    // A port is looked up by cluster, host and name together, so equal names in different scopes
    // are different ports.
    const types::Dvport scope{.clusterName = p.clusterName, .hostName = p.hostName};
    // Read in a plan too, since it decides between create and update. Unlike the other kinds, a
    // stored port is overwritten, and the guards get the stored one to compare with.
    auto stored = store->GetDvport(ctx, scope, p.name);
    if (!stored) {
      serverError(w, "import: read network port", stored.error());
      return;
    }
    if (apply) {
      if (stopped("dvport", p.name, dvportGuards(ctx, p, *stored), "list clusters")) return;
      if (auto put = store->PutDvport(ctx, p); !put) {
        serverError(w, "import: create network port", put.error());
        return;
      }
    }
    if (*stored) {
      ++replaced;
      row("dvport", p.name, "update", kPortReplaced);
    } else {
      row("dvport", p.name, "create");
    }
  }
  for (auto& vm : doc.vms) {
    const std::string name = vm.meta.name;
    if (vmNames.contains(ToLower(name))) {
      row("vm", name, "exists", kAlreadyDeclared);
      continue;
    }
    if (apply) {
      vm.meta.uid.clear();
      vm.meta.generation = 0;
      // Drops the exported power state for the same reason as the cluster status above.
      vm.status = {};
      if (stopped("vm", name, vmSpecGuards(ctx, vm, std::nullopt))) return;
      if (auto put = store->PutVM(ctx, vm); !put) {
        serverError(w, "import: create vm", put.error());
        return;
      }
      vmNames.insert(ToLower(name));
    }
    row("vm", name, "create");
  }
  for (const auto& s : doc.secretNames) {
    // An entry without a name refers to nothing and gets no row.
    if (s.name.empty()) continue;
    // A credential that cannot be read is as good as missing here.
    if (auto got = store->GetSecret(ctx, s.name); got && *got) {
      row("credential", s.name, "exists", kSecretStored);
    } else {
      res.missingCredentials.push_back(s.name);
      row("credential", s.name, "missing", kSecretMissing);
    }
  }
  // Counted from the finished rows, so the totals cannot drift from the plan; "update" and
  // "missing" rows add to neither.
  for (const auto& a : *res.plan) {
    if (a.action == "create") ++res.creates;
    if (a.action == "exists") ++res.conflicts;
  }
  res.next = importNext(apply, res.creates, documentHosts);
  // Reached only when the whole walk succeeded; a plan leaves no audit entry.
  if (apply) {
    std::string message = (doc.scope.empty() ? std::string("imported a configuration backup")
                                             : "imported " + doc.scope) +
                          ": created " + std::to_string(res.creates) + " object(s), left " +
                          std::to_string(res.conflicts) + " already here untouched";
    if (replaced > 0) message += ", replaced " + std::to_string(replaced) + " network port(s)";
    audit(r, doc.scope, "Import", message);
  }
  writeJSON(w, 200, res);
}

}  // namespace wendrel::rest
