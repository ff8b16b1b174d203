// Spec history inside the PostgreSQL desired write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "centre/store/postgres/pg.h"

namespace wendrel::store::pg {

// Rows kept per object incarnation (UID).
inline constexpr int64_t kHistoryRetention = 50;

// Writes the history row of a desired write inside its transaction: the
// actor of ctx ("system" without one), at now. A row of the same type,
// name, UID and generation is replaced. After generation g > 50 the rows of
// that UID at g − 50 and below go. Failures ("store spec history: …",
// "prune spec history: …") undo the whole write with the transaction.
Status appendHistoryTx(const Context& ctx, Tx& tx, std::string_view objectType,
                       const std::string& name, const std::string& uid, int64_t generation,
                       const std::string& specJSON, Time now);

}  // namespace wendrel::store::pg
