/*
 * Decides whether a library template can be deployed and whether two adapter lists match, from the
 * arguments alone.
 */
#include "api/types/vm.h"

namespace wendrel::types {

bool Deployable(const VMTemplate& t) {
  return t.status.phase == VMTemplatePhase::Ready && !t.sourceDiskPath.empty();
}

bool SameAdapters(const std::vector<VMNetworkAdapterSpec>& a,
                  const std::vector<VMNetworkAdapterSpec>& b) {
  // Sizes must agree first, or b[i] below could run past b's end.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].switchName != b[i].switchName ||
        a[i].vlanID != b[i].vlanID || a[i].dvportName != b[i].dvportName ||
        a[i].macAddress != b[i].macAddress)
      return false;
  }
  return true;
}

}  // namespace wendrel::types
