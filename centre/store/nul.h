// The one text rule both stores share: no U+0000 in what they keep.
//
// PostgreSQL holds U+0000 neither in a text column (a bound parameter ends
// at it) nor in JSONB, so a record carrying it cannot be stored there whole.
// The in-memory store refuses it alike, so that a record one store takes
// the other takes too, and so that bad input reads as bad input (kind
// Invalid, "host "h1" must not contain the NUL character"), never as a
// failure of the store.
#pragma once

#include <string>
#include <string_view>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/error.h"

namespace wendrel::store {

// Whether JSON text holds U+0000: the escape \u0000 or a bare NUL byte.
bool JSONHoldsNUL(std::string_view json);

// Ok, or the refusal of the record. A desired write is judged on its meta
// and spec, the parts it stores; the others on every text they carry.
Status RefuseNUL(const types::Host& host);
Status RefuseNUL(const types::Cluster& cluster);
Status RefuseNUL(const types::VM& vm);
Status RefuseNUL(const types::Secret& secret);
Status RefuseNUL(const types::User& user);
Status RefuseNULInSetting(std::string_view key, std::string_view value);

}  // namespace wendrel::store
