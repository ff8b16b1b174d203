#include "api/types/vm.h"

namespace wendrel::types {

bool Deployable(const VMTemplate& t) {
  return t.status.phase == VMTemplatePhase::Ready && !t.sourceDiskPath.empty();
}

}  // namespace wendrel::types
