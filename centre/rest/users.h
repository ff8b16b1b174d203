// What the accounts API shares with the other readers of user records
// inside the REST server.
#pragma once

#include <string_view>

#include "api/types/library.h"

namespace wendrel::rest {

// An account whose password the centre keeps: no source, or "local". Every
// other source signs in through the directory.
bool isLocal(const types::User& u);
// The same test on a user's source alone.
bool isLocalSource(std::string_view source);

}  // namespace wendrel::rest
