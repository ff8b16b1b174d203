// The schema text every open of the PostgreSQL store runs.
#pragma once

namespace wendrel::store::pg {

// All 23 tables, their indexes, the moves from older layouts and the
// open-time clean-ups, as one multi-statement text. Running it again does
// nothing new.
extern const char* const kSchema;

}  // namespace wendrel::store::pg
