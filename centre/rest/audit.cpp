// The audit trail: one finished job record per operator change.
#include "centre/rest/audit.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "base/unicode.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

constexpr size_t kMaxActionLength = 48;

// The actions the web UI names on its saves.
constexpr std::array<std::string_view, 26> kUIActions = {
    "AdoptHost",
    "AdoptVM",
    "AssignSite",
    "ClusterAddNode",
    "ConfigureClusterStorage",
    "ConfigureClusterSwitch",
    "ConfigureHostBMC",
    "ConfigureHostStorage",
    "ConfigureISOLibrary",
    "ConfigureMigration",
    "ConfigureReplication",
    "ConfigureSwitch",
    "ConfigureVNIC",
    "ConfigureVNICIPs",
    "ConfigureWitness",
    "CreateSite",
    "EditSite",
    "EditSpec",
    "EditVMMeta",
    "FixVMNetwork",
    "JoinDomain",
    "RemapAdapters",
    "RemoveReplicaBroker",
    "SetNICIP",
    "SetStoragePath",
    "SetWindowsLicensing",
};

bool isASCIIAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string reduceAction(std::string_view header) {
  // Every byte of a multi-byte UTF-8 sequence (and every invalid byte) is
  // 0x80 or above, so keeping ASCII letters and digits byte by byte drops
  // exactly the characters a rune-by-rune walk would drop.
  std::string out;
  for (char c : TrimSpace(header)) {
    if (out.size() == kMaxActionLength) break;
    if (isASCIIAlnum(c)) out.push_back(c);
  }
  return out;
}

std::string auditAction(const http::Request& r) {
  std::string action = reduceAction(r.header(kActionHeader));
  if (action.empty()) return action;
  if (std::find(kUIActions.begin(), kUIActions.end(), action) != kUIActions.end() ||
      action == "importdesiredstate" || action.starts_with("declarevolume")) {
    return action;
  }
  return "";
}

std::vector<std::string> specChangesJSON(std::string_view previous, std::string_view next) {
  using Members = std::map<std::string, json::Raw>;
  Members before;
  Members after;
  // A JSON null decodes into an empty map without complaint, but it is no
  // object, so it is refused here like any other non-object value.
  auto isObject = [](std::string_view text) {
    std::string_view t = TrimSpace(text);
    return !t.empty() && t.front() == '{';
  };
  if (!isObject(previous) || !isObject(next)) return {};
  if (!json::Decode(previous, before) || !json::Decode(next, after)) return {};
  std::vector<std::string> changed;
  for (const auto& [name, text] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second.text != text.text) changed.push_back(name);
  }
  for (const auto& [name, text] : before) {
    if (!after.contains(name)) changed.push_back(name);
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

std::string editMessage(int64_t generation, const std::vector<std::string>& changed) {
  constexpr size_t kMaxListed = 8;
  std::string msg = "updated desired state (generation " + std::to_string(generation) + ")";
  if (changed.empty()) return msg;
  msg += " \u00b7 changed: ";
  const size_t listed = std::min(changed.size(), kMaxListed);
  for (size_t i = 0; i < listed; ++i) {
    if (i > 0) msg += ", ";
    msg += changed[i];
  }
  if (changed.size() > kMaxListed) msg += ", \u2026";
  return msg;
}

void Server::audit(const http::Request& r, std::string_view target, std::string_view kind,
                   std::string_view message, types::JobParams params) {
  // One call writes the record already finished: a record that passed
  // through "Pending" could be handed to an agent whose host bears the
  // target's name.
  types::Job job;
  job.hostName = std::string(target);
  job.kind = std::string(kind);
  job.params = std::move(params);
  job.state = "Succeeded";
  job.message = std::string(message);
  job.createdBy = jobActor(r);
  if (auto rec = store->RecordJob(r.context(), job); !rec) {
    log.Warn("audit record failed", {{"kind", kind}, {"target", target}, {"err", rec.error()}});
  }
}

void Server::auditWrite(const http::Request& r, std::string_view noun, std::string_view name,
                        bool existed, int64_t previousGeneration, int64_t newGeneration,
                        const std::vector<std::string>& changed) {
  const std::string action = auditAction(r);
  auto kindOr = [&](std::string_view verb) {
    return action.empty() ? std::string(verb) + std::string(noun) : action;
  };
  if (!existed) {
    audit(r, name, kindOr("Create"), "created (generation 1)");
    return;
  }
  if (newGeneration != previousGeneration) {
    audit(r, name, kindOr("Edit"), editMessage(newGeneration, changed));
    return;
  }
  if (!action.empty()) audit(r, name, action, "updated metadata");
}

}  // namespace wendrel::rest
