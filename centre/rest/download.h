// What every file handed to operators shares: its name ends in the UTC
// minute it was made, and it goes out as an attachment nobody caches.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "centre/http/http.h"

namespace wendrel::rest {

// t in UTC as YYYYMMDD-HHMM, the minutes cut rather than rounded.
std::string fileStamp(Time t);

// Sets Content-Disposition "attachment; filename=\"<fileName>\"" and
// Cache-Control "no-store". fileName is one the centre made (safeFileName).
void setAttachment(http::ResponseWriter& w, std::string_view fileName);

}  // namespace wendrel::rest
