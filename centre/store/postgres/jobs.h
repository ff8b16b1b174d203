// The job-queue statements that run on every agent pull and watcher tick,
// named here so that tests and benchmarks can check the plans the server
// picks for exactly these texts.
#pragma once

#include "centre/store/postgres/pg.h"

namespace wendrel::store::pg {

// $1 host name, any letter case: the jobs in state exactly "Pending",
// oldest created first. Served by the partial index jobs_pending_host.
extern const Statement kListPendingJobsByHost;
// $1 instant: the jobs updated at or after it, newest first. Served by
// jobs_updated.
extern const Statement kListJobsSince;
// $1 host name, any letter case, $2 kind: the jobs of that kind in no
// terminal state, newest updated first. Served by jobs_unfinished_host.
extern const Statement kListUnfinishedJobs;
extern const Statement kListPowerJobsSince;
// The jobs in state exactly "Running", oldest created first: a drain's
// poll. Served by the partial index jobs_running_created.
extern const Statement kListRunningJobs;
// $1 state: any other state, oldest created first.
extern const Statement kListJobsInState;
// $1 TEXT[] of kinds, $2 instant: the jobs of those kinds updated at or
// after it, newest first. Served by jobs_kind_updated.
extern const Statement kListJobsOfKindsSince;

}  // namespace wendrel::store::pg
