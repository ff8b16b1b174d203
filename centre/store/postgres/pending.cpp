// The families the PostgreSQL store does not carry yet: library records,
// secrets, jobs, events, alarms, metrics, users, sessions, settings and
// operation documents. Each refuses loudly instead of succeeding silently.

#include <fmt/core.h>

#include "centre/store/postgres/postgres.h"

namespace wendrel::store {

namespace {

// Builds the one error that every method below returns. Being a std::unexpected and not a finished
// result, it converts to Status as well as to Result of any value type. The operation name leads
// the message, as in "PutSite: not built yet", and is typed by hand at each call, so it must be
// kept equal to the method's name. ErrorKind::Unavailable lets callers tell this refusal from
// other kinds of error.
std::unexpected<Error> notBuilt(std::string_view operation) {
  return Fail(fmt::format("{}: not built yet", operation), ErrorKind::Unavailable);
}

}  // namespace

// The parameters are left unnamed because nothing reads them: neither the context nor the record
// has any influence, and no statement is sent to the database. This holds for all the methods that
// follow.
Status Postgres::PutSite(const Context&, const types::Site&) { return notBuilt("PutSite"); }

// Returns an error, not an empty optional. An empty optional would be a successful answer saying
// that there is no such site, and a caller could act on it, for instance by creating one.
Result<std::optional<types::Site>> Postgres::GetSite(const Context&, const std::string&) {
  return notBuilt("GetSite");
}

// An empty vector would claim that no sites exist; the error keeps "none" and "cannot say" apart.
Result<std::vector<types::Site>> Postgres::ListSites(const Context&) {
  return notBuilt("ListSites");
}

// Succeeding here would tell the caller that the site is gone although nothing was removed.
Status Postgres::DeleteSite(const Context&, const std::string&) { return notBuilt("DeleteSite"); }

Status Postgres::PutDvport(const Context&, const types::Dvport&) { return notBuilt("PutDvport"); }

// The lookup takes a whole Dvport beside the string, and DeleteDvport has the same pair of
// arguments. Both are ignored, so the outcome is the same for every combination.
Result<std::optional<types::Dvport>> Postgres::GetDvport(const Context&, const types::Dvport&,
                                                         const std::string&) {
  return notBuilt("GetDvport");
}

Result<std::vector<types::Dvport>> Postgres::ListDvports(const Context&) {
  return notBuilt("ListDvports");
}

Status Postgres::DeleteDvport(const Context&, const types::Dvport&, const std::string&) {
  return notBuilt("DeleteDvport");
}

Status Postgres::PutVMFolder(const Context&, const types::VMFolder&) {
  return notBuilt("PutVMFolder");
}

Result<std::vector<types::VMFolder>> Postgres::ListVMFolders(const Context&) {
  return notBuilt("ListVMFolders");
}

// Takes the whole VMFolder where most deletes in this file take a string, so callers must have the
// record in hand and not just a name.
Status Postgres::DeleteVMFolder(const Context&, const types::VMFolder&) {
  return notBuilt("DeleteVMFolder");
}

Status Postgres::PutVMTemplate(const Context&, const types::VMTemplate&) {
  return notBuilt("PutVMTemplate");
}

// The same rule as for sites: absence is never reported, only the refusal.
Result<std::optional<types::VMTemplate>> Postgres::GetVMTemplate(const Context&,
                                                                 const std::string&) {
  return notBuilt("GetVMTemplate");
}

Result<std::vector<types::VMTemplate>> Postgres::ListVMTemplates(const Context&) {
  return notBuilt("ListVMTemplates");
}

Status Postgres::DeleteVMTemplate(const Context&, const std::string&) {
  return notBuilt("DeleteVMTemplate");
}

Status Postgres::PutClusterBlueprint(const Context&, const types::ClusterBlueprint&) {
  return notBuilt("PutClusterBlueprint");
}

// Callers must check for the error before they look at the optional inside; here there is never an
// optional to look at.
Result<std::optional<types::ClusterBlueprint>> Postgres::GetClusterBlueprint(const Context&,
                                                                             const std::string&) {
  return notBuilt("GetClusterBlueprint");
}

Result<std::vector<types::ClusterBlueprint>> Postgres::ListClusterBlueprints(const Context&) {
  return notBuilt("ListClusterBlueprints");
}

Status Postgres::DeleteClusterBlueprint(const Context&, const std::string&) {
  return notBuilt("DeleteClusterBlueprint");
}

// A put that returned success without storing would lose the progress of a run unnoticed; with the
// error the caller knows that nothing was kept.
Status Postgres::PutClusterUpdateRun(const Context&, const types::ClusterUpdateRun&) {
  return notBuilt("PutClusterUpdateRun");
}

Result<std::optional<types::ClusterUpdateRun>> Postgres::GetClusterUpdateRun(const Context&,
                                                                             const std::string&) {
  return notBuilt("GetClusterUpdateRun");
}

Result<std::vector<types::ClusterUpdateRun>> Postgres::ListClusterUpdateRuns(const Context&) {
  return notBuilt("ListClusterUpdateRuns");
}

Status Postgres::PutMigrationSource(const Context&, const types::MigrationSource&) {
  return notBuilt("PutMigrationSource");
}

Result<std::optional<types::MigrationSource>> Postgres::GetMigrationSource(const Context&,
                                                                           const std::string&) {
  return notBuilt("GetMigrationSource");
}

Result<std::vector<types::MigrationSource>> Postgres::ListMigrationSources(const Context&) {
  return notBuilt("ListMigrationSources");
}

Status Postgres::DeleteMigrationSource(const Context&, const std::string&) {
  return notBuilt("DeleteMigrationSource");
}

Status Postgres::PutMigration(const Context&, const types::Migration&) {
  return notBuilt("PutMigration");
}

Result<std::optional<types::Migration>> Postgres::GetMigration(const Context&, const std::string&) {
  return notBuilt("GetMigration");
}

Result<std::vector<types::Migration>> Postgres::ListMigrations(const Context&) {
  return notBuilt("ListMigrations");
}

Status Postgres::DeleteMigration(const Context&, const std::string&) {
  return notBuilt("DeleteMigration");
}

Status Postgres::PutEvacuation(const Context&, const types::Evacuation&) {
  return notBuilt("PutEvacuation");
}

Result<std::optional<types::Evacuation>> Postgres::GetEvacuation(const Context&,
                                                                 const std::string&) {
  return notBuilt("GetEvacuation");
}

Result<std::vector<types::Evacuation>> Postgres::ListEvacuations(const Context&) {
  return notBuilt("ListEvacuations");
}

Status Postgres::DeleteEvacuation(const Context&, const std::string&) {
  return notBuilt("DeleteEvacuation");
}

Status Postgres::PutRunbook(const Context&, const types::Runbook&) {
  return notBuilt("PutRunbook");
}

Result<std::optional<types::Runbook>> Postgres::GetRunbook(const Context&, const std::string&) {
  return notBuilt("GetRunbook");
}

Result<std::vector<types::Runbook>> Postgres::ListRunbooks(const Context&) {
  return notBuilt("ListRunbooks");
}

Status Postgres::DeleteRunbook(const Context&, const std::string&) {
  return notBuilt("DeleteRunbook");
}

Status Postgres::PutRunbookRun(const Context&, const types::RunbookRun&) {
  return notBuilt("PutRunbookRun");
}

Result<std::optional<types::RunbookRun>> Postgres::GetRunbookRun(const Context&,
                                                                 const std::string&) {
  return notBuilt("GetRunbookRun");
}

Result<std::vector<types::RunbookRun>> Postgres::ListRunbookRuns(const Context&) {
  return notBuilt("ListRunbookRuns");
}

Status Postgres::DeleteRunbookRun(const Context&, const std::string&) {
  return notBuilt("DeleteRunbookRun");
}

Status Postgres::PutSecret(const Context&, const types::Secret&) { return notBuilt("PutSecret"); }

// The error reaches the caller before any question of whether the secret exists, so it must not be
// read as "no such secret".
Result<std::optional<types::Secret>> Postgres::GetSecret(const Context&, const std::string&) {
  return notBuilt("GetSecret");
}

// Yields SecretView entries, a different type from the types::Secret that GetSecret returns, so
// the two results are not interchangeable.
Result<std::vector<SecretView>> Postgres::ListSecretViews(const Context&) {
  return notBuilt("ListSecretViews");
}

Status Postgres::DeleteSecret(const Context&, const std::string&) {
  return notBuilt("DeleteSecret");
}

// On success this would hand back a Job, not just a status. With the error the caller has no job
// to track, so it must not go on with the one it passed in as if that had been queued.
Result<types::Job> Postgres::EnqueueJob(const Context&, const types::Job&) {
  return notBuilt("EnqueueJob");
}

Result<types::Job> Postgres::RecordJob(const Context&, const types::Job&) {
  return notBuilt("RecordJob");
}

// Fails without reading its three strings, so an unknown job and a known one get the same answer.
Status Postgres::UpdateJobState(const Context&, const std::string&, const std::string&,
                                const std::string&) {
  return notBuilt("UpdateJobState");
}

Result<std::vector<types::Job>> Postgres::ListJobs(const Context&) { return notBuilt("ListJobs"); }

// The time bound is not looked at; even a range that could hold no jobs gives the error and not an
// empty list.
Result<std::vector<types::Job>> Postgres::ListJobsSince(const Context&, Time) {
  return notBuilt("ListJobsSince");
}

Result<std::vector<types::Job>> Postgres::ListPendingJobsByHost(const Context&,
                                                                const std::string&) {
  return notBuilt("ListPendingJobsByHost");
}

Status Postgres::PutUser(const Context&, const types::User&) { return notBuilt("PutUser"); }

// An error here is not the same as an unknown user: code that checks a login has to treat it as a
// failed lookup, not as a user who does not exist.
Result<std::optional<types::User>> Postgres::GetUser(const Context&, const std::string&) {
  return notBuilt("GetUser");
}

Result<std::vector<UserView>> Postgres::ListUserViews(const Context&) {
  return notBuilt("ListUserViews");
}

Status Postgres::DeleteUser(const Context&, const std::string&) { return notBuilt("DeleteUser"); }

// Zero would be a meaningful count, namely a store without users, so the refusal must travel as an
// error and never as a number.
Result<int64_t> Postgres::CountUsers(const Context&) { return notBuilt("CountUsers"); }

Status Postgres::PutSession(const Context&, const Session&) { return notBuilt("PutSession"); }

// As with users, no session is reported as absent; the caller learns only that the lookup could
// not be done.
Result<std::optional<Session>> Postgres::GetSession(const Context&, const std::string&) {
  return notBuilt("GetSession");
}

Status Postgres::DeleteSession(const Context&, const std::string&) {
  return notBuilt("DeleteSession");
}

Status Postgres::DeleteSessionsForUser(const Context&, const std::string&) {
  return notBuilt("DeleteSessionsForUser");
}

// Nothing is purged, whatever time is given, and the error says so to a caller that runs this as
// regular cleanup.
Status Postgres::DeleteExpiredSessions(const Context&, Time) {
  return notBuilt("DeleteExpiredSessions");
}

// The result is a plain string with no optional around it, so an empty string would pass for a
// stored value. The error is the only way to say that nothing was read.
Result<std::string> Postgres::GetSetting(const Context&, const std::string&) {
  return notBuilt("GetSetting");
}

Status Postgres::PutSetting(const Context&, const std::string&, const std::string&) {
  return notBuilt("PutSetting");
}

Status Postgres::AppendEvent(const Context&, const Event&) { return notBuilt("AppendEvent"); }

// The int is not checked, so zero or a negative number gives the same error as any other value.
Result<std::vector<Event>> Postgres::ListEvents(const Context&, int) {
  return notBuilt("ListEvents");
}

// The bool belongs to a successful call. Returning false would be an answer about the alarm, so
// the refusal uses the error side; callers have to test for the error before they read the bool.
Result<bool> Postgres::UpsertAlarm(const Context&, const Alarm&) { return notBuilt("UpsertAlarm"); }

Result<std::vector<Alarm>> Postgres::ListAlarms(const Context&) { return notBuilt("ListAlarms"); }

// Like UpsertAlarm, it keeps a false answer distinct from a call that did nothing.
Result<bool> Postgres::ClearAlarm(const Context&, const std::string&, const std::string&) {
  return notBuilt("ClearAlarm");
}

Status Postgres::AcknowledgeAlarm(const Context&, const std::string&, const std::string&,
                                  const std::string&) {
  return notBuilt("AcknowledgeAlarm");
}

// The sample is dropped, and the caller is told so for each one; nothing is buffered here for a
// later write.
Status Postgres::AppendMetric(const Context&, const std::string&, const std::string&,
                              const MetricSample&) {
  return notBuilt("AppendMetric");
}

// An empty series would look like a quiet period in the data, so this too answers with the error.
Result<std::vector<MetricSample>> Postgres::ListMetrics(const Context&, const std::string&,
                                                        const std::string&, Time) {
  return notBuilt("ListMetrics");
}

}  // namespace wendrel::store
