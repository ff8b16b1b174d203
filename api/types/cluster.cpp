/*
 * Answers storage and node-state questions from cluster records, which it reads without changing.
 */
#include "api/types/cluster.h"

#include "api/types/enums.h"
#include "base/unicode.h"

namespace wendrel::types {

std::string StorageKind(const ClusterSpec& spec) {
  // A non-empty kind wins over the flag: "iSCSI" with enableS2D true still gives "iSCSI".
  if (spec.storage && !spec.storage->kind.empty()) return spec.storage->kind;
  if (spec.enableS2D) return std::string(ClusterStorageKind::S2D);
  return {};
}

bool NodeIsolated(const ClusterNodeStatus& node) {
  return EqualFold(TrimSpace(node.statusInformation), "isolated");
}

bool NodeQuarantined(const ClusterNodeStatus& node) {
  return ToLower(node.statusInformation).starts_with("quarantine");
}

}  // namespace wendrel::types
