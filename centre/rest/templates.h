// The template library's rules, kept apart from its handlers so that they
// test without a server: what a template's profile must meet, how a
// template reads over REST (with whether it can be deployed now), and the
// record a capture starts from. All pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/types/objects.h"
#include "api/types/vm.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace wendrel::rest {

// The clusters a request judges template availability against, read once
// and indexed by lower-cased name (the first of a name wins, as in the
// store's order).
class templateClusterIndex {
 public:
  templateClusterIndex() = default;
  explicit templateClusterIndex(std::vector<types::Cluster> clusters);
  // The cluster of that name, letter case ignored; null when none.
  const types::Cluster* find(std::string_view name) const;

 private:
  std::vector<types::Cluster> clusters_;
  std::unordered_map<std::string, size_t> byName_;
};

// Why a template cannot be deployed now although it is "Ready": its image
// is on a Cluster Shared Volume its cluster no longer reports. Empty when
// nothing stands in the way.
std::string templateUnavailable(const templateClusterIndex& clusters, const types::VMTemplate& t);

// The template as REST shows it: the record's members, then "deployable"
// (always) and "unavailable" (left out when empty). One JSON text.
std::string viewTemplate(const templateClusterIndex& clusters, const types::VMTemplate& t);

// The rules of a template's hardware and guest profile, first failure
// wins; the error's text is the operator's message.
Status validateTemplateProfile(const types::VMTemplate& t);

// Copies the operator's members (the profile) of from into to, leaving
// the members the centre owns (source, size, status, creation) as they are.
void takeTemplateProfile(types::VMTemplate& to, const types::VMTemplate& from);

// What a capture of vm writes into the library before its job exists.
struct captureRequest {
  std::string name;         // the trimmed template name
  std::string description;  // as sent
  std::string dest;         // the image path
  bool generalise = false;
  std::string host;   // the host that runs the VM now
  std::string actor;  // the acting user
  Time now;
};
// The new template: the VM's hardware, the image path, its source (the
// VM's cluster as written, else the host), "Capturing" without a job.
types::VMTemplate templateFromVM(const types::VM& vm, const captureRequest& req);

// A deploy request: a new VM from a template.
struct deployRequest {
  std::string name;
  types::VMPlacementSpec placement;
  std::string datastore;
  int64_t processorCount = 0;
  uint64_t memoryStartupBytes = 0;
  std::vector<types::VMNetworkAdapterSpec> networkAdapters;
  std::string computerName;
  bool powerOn = false;
};
WENDREL_JSON(deployRequest,
             F("name", &R::name),
             F("placement", &R::placement),
             F("datastore", &R::datastore),
             F("processorCount", &R::processorCount),
             F("memoryStartupBytes", &R::memoryStartupBytes),
             F("networkAdapters", &R::networkAdapters),
             F("computerName", &R::computerName),
             F("powerOn", &R::powerOn))

// The path of a template's data disk for a VM in folder: a UNC or drive
// path (trimmed) as it is, another path under the folder (its leading
// backslashes dropped), none "<folder>\<vm>-data<index>.vhdx" (index from
// 1).
std::string resolveDataDiskPath(std::string_view path, std::string_view folder,
                                std::string_view vm, size_t index);

// The new VM's spec: the request's placement as sent, the template's
// hardware with the request's overrides (processors when above 0, memory
// when not 0, adapters when any), the system disk "<folder>\<vm>.vhdx"
// then the data disks, and the power state the request asks for. vm is the
// trimmed VM name.
types::VMSpec specFromTemplate(std::string_view folder, std::string_view vm,
                               const types::VMTemplate& t, const deployRequest& req);

}  // namespace wendrel::rest
