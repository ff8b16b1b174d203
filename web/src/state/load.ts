// One full load of the fleet: seventeen API lists and /healthz in parallel.
// Hosts, clusters and VMs must all arrive or the load fails; every other
// list falls back to empty (routes not built yet answer 501 and load so).
//
// A list whose reply text equals the previous load's keeps the previous
// load's object, so the model (fleet.ts) and the views skip it.
import { apiGetText } from "../api/client";
import { wendrelApi } from "../api/api";
import type { Health } from "../api/types";
import type { Lists } from "./fleet";

type ListKey = Exclude<keyof Lists, "health">;

// Route of each list, in the order they are requested.
export const LIST_ROUTES: ReadonlyArray<[ListKey, string, "required" | "list" | "object"]> = [
  ["hosts", "/api/v1/hosts", "required"],
  ["clusters", "/api/v1/clusters", "required"],
  ["vms", "/api/v1/vms", "required"],
  ["secrets", "/api/v1/secrets", "list"],
  ["jobs", "/api/v1/jobs", "list"],
  ["sites", "/api/v1/sites", "list"],
  ["dvports", "/api/v1/dvports", "list"],
  ["vmfolders", "/api/v1/vmfolders", "list"],
  ["templates", "/api/v1/templates", "list"],
  ["events", "/api/v1/events", "list"],
  ["alarms", "/api/v1/alarms", "list"],
  ["clusterUpdates", "/api/v1/cluster-updates", "list"],
  ["runbooks", "/api/v1/runbooks", "list"],
  ["runbookRuns", "/api/v1/runbook-runs", "list"],
  ["migrationSources", "/api/v1/migration-sources", "list"],
  ["migrations", "/api/v1/migrations", "list"],
  ["certs", "/api/v1/certs", "object"],
];

// The reply texts of the previous load, by list, and the objects made of them.
export interface LoadMemo {
  texts: Map<string, string>;
  values: Map<string, unknown>;
}

export function newMemo(): LoadMemo {
  return { texts: new Map(), values: new Map() };
}

// One empty list for every failed one, so that an unchanged failure is an
// unchanged list to the model.
const EMPTY: readonly never[] = Object.freeze([]);

async function one(key: ListKey, path: string, memo: LoadMemo): Promise<unknown> {
  const text = await apiGetText(path);
  if (memo.texts.get(key) === text && memo.values.has(key)) return memo.values.get(key);
  const value: unknown = text ? JSON.parse(text) : undefined;
  memo.texts.set(key, text);
  memo.values.set(key, value);
  return value;
}

function forget(memo: LoadMemo, key: string) {
  memo.texts.delete(key);
  memo.values.delete(key);
}

export async function loadWendrelData(memo: LoadMemo = newMemo()): Promise<Lists> {
  const parts = LIST_ROUTES.map(async ([key, path, kind]) => {
    try {
      const v = await one(key, path, memo);
      if (kind === "object") return v && typeof v === "object" && !Array.isArray(v) ? v : null;
      return Array.isArray(v) ? v : EMPTY;
    } catch (err) {
      forget(memo, key);
      if (kind === "required") throw err;
      return kind === "object" ? null : EMPTY;
    }
  });
  const health: Promise<Health> = wendrelApi.health().catch(() => ({}));
  const [values, h] = await Promise.all([Promise.all(parts), health]);
  const lists = { health: h && typeof h === "object" ? h : {} } as Lists;
  LIST_ROUTES.forEach(([key], i) => {
    (lists as unknown as Record<string, unknown>)[key] = values[i];
  });
  return lists;
}
