/*
 * Names exports by their UTC minute and marks replies as uncached attachments, cutting the stamp
 * from fixed columns of the formatted time.
 */
#include "centre/rest/download.h"

namespace wendrel::rest {

std::string fileStamp(Time t) {
  // 2006-01-02T15:04:05...Z
  const std::string f = t.UTC().Format();
  // 2006-01-02T15:04:05Z gives 20060102-1504.
  return f.substr(0, 4) + f.substr(5, 2) + f.substr(8, 2) + "-" + f.substr(11, 2) + f.substr(14, 2);
}

void setAttachment(http::ResponseWriter& w, std::string_view fileName) {
  w.header().set("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
  w.header().set("Cache-Control", "no-store");
}

}  // namespace wendrel::rest
