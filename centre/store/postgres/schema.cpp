// The PostgreSQL schema, run whole with one call at every open.
//
// There is no version table and no separate migration step: every statement
// does nothing when its effect is already in place, and each change to an
// older layout is a conditional step that finds its own starting point. The
// server runs a multi-statement text as one implicit transaction, so a
// failing step leaves the database exactly as it was. Keep it that way: no
// BEGIN/COMMIT and nothing that cannot run inside a transaction
// (CREATE INDEX CONCURRENTLY, VACUUM).

#include "centre/store/postgres/schema.h"

namespace wendrel::store::pg {

const char* const kSchema = R"sql(
-- 1. Reconciled objects, secrets and the job queue.
CREATE TABLE IF NOT EXISTS hosts (
  name         TEXT PRIMARY KEY,
  uid          TEXT NOT NULL,
  fqdn         TEXT NOT NULL DEFAULT '',
  desired      JSONB,
  status       JSONB,
  inventory    JSONB,
  last_contact TIMESTAMPTZ
);
CREATE TABLE IF NOT EXISTS clusters (
  name    TEXT PRIMARY KEY,
  uid     TEXT NOT NULL,
  desired JSONB,
  status  JSONB
);
CREATE TABLE IF NOT EXISTS vms (
  name    TEXT PRIMARY KEY,
  uid     TEXT NOT NULL,
  desired JSONB,
  status  JSONB
);
CREATE TABLE IF NOT EXISTS secrets (
  name       TEXT PRIMARY KEY,
  type       TEXT NOT NULL,
  data       BYTEA NOT NULL,
  updated_at TIMESTAMPTZ NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs (
  id         TEXT PRIMARY KEY,
  host_name  TEXT NOT NULL,
  kind       TEXT NOT NULL,
  params     JSONB,
  state      TEXT NOT NULL,
  message    TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL,
  updated_at TIMESTAMPTZ NOT NULL
);

-- Host names are matched ignoring letter case by registration and by the
-- desired write; VMs are looked up by their placement host or cluster on
-- every pull.
CREATE INDEX IF NOT EXISTS hosts_lower_name ON hosts (lower(name));
CREATE INDEX IF NOT EXISTS vms_placement_host ON vms ((desired->'spec'->'placement'->>'hostName'));
CREATE INDEX IF NOT EXISTS vms_placement_cluster
  ON vms ((desired->'spec'->'placement'->>'clusterName'));

-- 2. Job creators, sealed parameters and the job indexes. The queue is also
-- the audit trail and is never pruned, so every per-request read needs an
-- index: pending jobs on each agent pull, recent jobs on each watcher tick.
ALTER TABLE jobs ADD COLUMN IF NOT EXISTS created_by TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN IF NOT EXISTS sealed_params BYTEA;
CREATE INDEX IF NOT EXISTS jobs_host_state ON jobs (host_name, state);
CREATE INDEX IF NOT EXISTS jobs_pending_host ON jobs (lower(host_name), created_at)
  WHERE state = 'Pending';
CREATE INDEX IF NOT EXISTS jobs_updated ON jobs (updated_at DESC);
CREATE INDEX IF NOT EXISTS jobs_unfinished_host ON jobs (lower(host_name), kind)
  WHERE state NOT IN ('Succeeded', 'Failed', 'Cancelled');
CREATE INDEX IF NOT EXISTS jobs_power_updated ON jobs (updated_at DESC)
  WHERE state = 'Succeeded' AND kind IN ('RebootHost', 'ShutdownHost');
-- A drain before an agent update polls the running jobs every few seconds.
CREATE INDEX IF NOT EXISTS jobs_running_created ON jobs (created_at) WHERE state = 'Running';

-- 2a. Agents' reports find their host's cluster by member name, and look
-- for recent jobs of a few kinds: both through indexes, never a walk over
-- every cluster or over the whole job history. The member names are
-- compared lower-cased, as host names are elsewhere.
CREATE OR REPLACE FUNCTION wendrel_member_keys(doc jsonb) RETURNS text[]
  LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT COALESCE(array_agg(lower(m)), '{}')
      FROM jsonb_array_elements_text(
             CASE WHEN jsonb_typeof(doc->'spec'->'members') = 'array'
                  THEN doc->'spec'->'members' ELSE '[]'::jsonb END) AS m
  $$;
CREATE INDEX IF NOT EXISTS clusters_member_keys ON clusters USING gin (wendrel_member_keys(desired));
CREATE INDEX IF NOT EXISTS jobs_kind_updated ON jobs (kind, updated_at DESC);

-- 3. Sites and declared VM folders. A folder is unique in its scope
-- whatever the letter case of its name.
CREATE TABLE IF NOT EXISTS sites (
  name        TEXT PRIMARY KEY,
  location    TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS vm_folders (
  cluster_name TEXT NOT NULL DEFAULT '',
  host_name    TEXT NOT NULL DEFAULT '',
  name         TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS vm_folders_scope_name
  ON vm_folders (cluster_name, host_name, lower(name));

-- 4. Distributed ports, first keyed by name alone; rows from before scoping
-- become unscoped.
CREATE TABLE IF NOT EXISTS dvports (
  name        TEXT PRIMARY KEY,
  switch_name TEXT NOT NULL DEFAULT '',
  vlan_id     INTEGER NOT NULL DEFAULT 0,
  description TEXT NOT NULL DEFAULT ''
);
ALTER TABLE dvports ADD COLUMN IF NOT EXISTS cluster_name TEXT NOT NULL DEFAULT '';
ALTER TABLE dvports ADD COLUMN IF NOT EXISTS host_name TEXT NOT NULL DEFAULT '';

-- 5. A port is keyed by its scope and name: the same name in two scopes is
-- two ports. Replace the one-column key; with the three-column key in place
-- this does nothing.
DO $$
BEGIN
  IF EXISTS (
    SELECT 1 FROM pg_constraint
     WHERE conrelid = to_regclass('dvports') AND conname = 'dvports_pkey'
       AND contype = 'p' AND cardinality(conkey) = 1
  ) THEN
    ALTER TABLE dvports DROP CONSTRAINT dvports_pkey;
    ALTER TABLE dvports ADD CONSTRAINT dvports_pkey PRIMARY KEY (cluster_name, host_name, name);
  END IF;
END
$$;

-- 6. Library and operation documents, accounts, events, history, alarms and
-- metrics.
CREATE TABLE IF NOT EXISTS vm_templates (
  name TEXT PRIMARY KEY,
  doc  JSONB NOT NULL
);
CREATE TABLE IF NOT EXISTS migration_sources (
  name TEXT PRIMARY KEY,
  doc  JSONB NOT NULL
);
CREATE TABLE IF NOT EXISTS cluster_blueprints (
  name TEXT PRIMARY KEY,
  doc  JSONB NOT NULL
);
CREATE TABLE IF NOT EXISTS migrations (
  name       TEXT PRIMARY KEY,
  created_at TIMESTAMPTZ NOT NULL,
  doc        JSONB NOT NULL
);
CREATE INDEX IF NOT EXISTS migrations_created ON migrations (created_at DESC);
CREATE TABLE IF NOT EXISTS evacuations (
  name       TEXT PRIMARY KEY,
  created_at TIMESTAMPTZ NOT NULL,
  doc        JSONB NOT NULL
);
CREATE INDEX IF NOT EXISTS evacuations_created ON evacuations (created_at DESC);
CREATE TABLE IF NOT EXISTS cluster_update_runs (
  id         TEXT PRIMARY KEY,
  started_at TIMESTAMPTZ NOT NULL,
  doc        JSONB NOT NULL
);
CREATE INDEX IF NOT EXISTS cluster_update_runs_started ON cluster_update_runs (started_at DESC);
CREATE TABLE IF NOT EXISTS runbooks (
  name TEXT PRIMARY KEY,
  doc  JSONB NOT NULL
);
CREATE TABLE IF NOT EXISTS runbook_runs (
  id         TEXT PRIMARY KEY,
  started_at TIMESTAMPTZ NOT NULL,
  doc        JSONB NOT NULL
);
CREATE INDEX IF NOT EXISTS runbook_runs_started ON runbook_runs (started_at DESC);
CREATE TABLE IF NOT EXISTS users (
  username      TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL DEFAULT '',
  role          TEXT NOT NULL DEFAULT 'operator',
  source        TEXT NOT NULL DEFAULT 'local',
  updated_at    TIMESTAMPTZ NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  username   TEXT NOT NULL,
  role       TEXT NOT NULL DEFAULT 'operator',
  expires_at TIMESTAMPTZ NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id          TEXT PRIMARY KEY,
  time        TIMESTAMPTZ NOT NULL,
  severity    TEXT NOT NULL DEFAULT 'info',
  kind        TEXT NOT NULL,
  object_type TEXT NOT NULL DEFAULT '',
  object_name TEXT NOT NULL DEFAULT '',
  message     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS events_time ON events (time DESC);
-- History rows carry the UID of the record they were written for, so that a
-- re-created object starts a history of its own.
CREATE TABLE IF NOT EXISTS spec_history (
  object_type TEXT NOT NULL,
  object_name TEXT NOT NULL,
  uid         TEXT NOT NULL DEFAULT '',
  generation  BIGINT NOT NULL,
  changed_by  TEXT NOT NULL DEFAULT '',
  changed_at  TIMESTAMPTZ NOT NULL,
  spec        JSONB,
  PRIMARY KEY (object_type, object_name, uid, generation)
);
ALTER TABLE spec_history ADD COLUMN IF NOT EXISTS uid TEXT NOT NULL DEFAULT '';
DO $$
DECLARE
  pk  name;
  has boolean;
BEGIN
  SELECT c.conname,
         EXISTS (SELECT 1 FROM pg_attribute a
                  WHERE a.attrelid = c.conrelid AND a.attname = 'uid'
                    AND a.attnum = ANY (c.conkey))
    INTO pk, has
    FROM pg_constraint c
   WHERE c.conrelid = to_regclass('spec_history') AND c.contype = 'p';
  IF pk IS NULL OR NOT has THEN
    IF pk IS NOT NULL THEN
      EXECUTE format('ALTER TABLE spec_history DROP CONSTRAINT %I', pk);
    END IF;
    ALTER TABLE spec_history
      ADD CONSTRAINT spec_history_pkey PRIMARY KEY (object_type, object_name, uid, generation);
  END IF;
END
$$;
CREATE TABLE IF NOT EXISTS alarms (
  rule         TEXT NOT NULL,
  object_name  TEXT NOT NULL,
  severity     TEXT NOT NULL DEFAULT 'warn',
  object_type  TEXT NOT NULL DEFAULT '',
  message      TEXT NOT NULL DEFAULT '',
  raised_at    TIMESTAMPTZ NOT NULL,
  acknowledged BOOLEAN NOT NULL DEFAULT false,
  acked_by     TEXT,
  acked_at     TIMESTAMPTZ,
  PRIMARY KEY (rule, object_name)
);
CREATE TABLE IF NOT EXISTS metrics (
  object_name    TEXT NOT NULL,
  object_type    TEXT NOT NULL DEFAULT 'host',
  time           TIMESTAMPTZ NOT NULL,
  cpu_pct        INTEGER NOT NULL DEFAULT 0,
  mem_used_bytes BIGINT NOT NULL DEFAULT 0
);

-- 7. Older metrics were host samples only. The new index is made only after
-- the rename and the new column, so that it can be built on an old table.
DO $$
BEGIN
  IF EXISTS (
    SELECT 1 FROM pg_attribute
     WHERE attrelid = to_regclass('metrics') AND attname = 'host_name' AND NOT attisdropped
  ) THEN
    ALTER TABLE metrics RENAME COLUMN host_name TO object_name;
  END IF;
END
$$;
ALTER TABLE metrics ADD COLUMN IF NOT EXISTS object_type TEXT NOT NULL DEFAULT 'host';
DROP INDEX IF EXISTS metrics_host_time;
CREATE INDEX IF NOT EXISTS metrics_obj_time ON metrics (object_type, object_name, time);

-- 8. Host identity ignores letter case. Remove an unmanaged row when a case
-- variant of it is managed, was seen later, or was seen at the same time
-- and sorts after it. A comparison with a missing contact time is never
-- true, and a row with desired state is never removed.
DELETE FROM hosts h
 WHERE h.desired IS NULL
   AND EXISTS (
     SELECT 1 FROM hosts k
      WHERE lower(k.name) = lower(h.name) AND k.name <> h.name
        AND (k.desired IS NOT NULL
             OR k.last_contact > h.last_contact
             OR (k.last_contact = h.last_contact AND k.name > h.name)));

-- 9. Every real VM row has desired state; a row with status alone is a
-- phantom left by an older status write.
DELETE FROM vms WHERE desired IS NULL;

-- 10. A VM's screen picture lives in a column of its own, so that the reads
-- that do not hand it out never fetch or parse it. Pictures still inside a
-- status document move out when they are standard base64 (what the centre
-- writes); anything else stays where it is, and readers take it from there.
ALTER TABLE vms ADD COLUMN IF NOT EXISTS screen BYTEA;
UPDATE vms SET screen = decode(status->>'screenPng', 'base64'), status = status - 'screenPng'
 WHERE jsonb_typeof(status) = 'object' AND jsonb_typeof(status->'screenPng') = 'string'
   AND length(status->>'screenPng') % 4 = 0
   AND status->>'screenPng' ~ '^[A-Za-z0-9+/]*={0,2}$';
)sql";

}  // namespace wendrel::store::pg
