// jemalloc's settings for the executables wendrel_use_jemalloc links it into
// (cmake/deps.cmake). jemalloc reads this symbol at start; MALLOC_CONF in the
// environment still overrides it.
//
// Freed pages go back to the system after a second instead of ten, purged
// by a thread of jemalloc's own: a status report copies and drops about a
// megabyte, and at hundreds of reports a second ten seconds' worth of freed
// pages stayed resident (a 5,000-host centre held 3.2 GB instead of 2.9).
extern "C" {
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0,background_thread:true";
}
