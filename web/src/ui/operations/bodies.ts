// The bodies of the long-running operations, built from what the operator
// entered: pure functions, checked by table tests. Bodies follow their
// records exactly; actions on a run or a migration post {}.
import { ApiError } from "../../api/client";
import { DEFAULT_MIGRATION_PAGE_SIZE } from "../../state/storage";

const trim = (s: string | undefined) => (s ?? "").trim();

// ---------------------------------------------------------------------------
// Rolling updates.

export function updateBody(forceRebootAll: boolean): { forceRebootAll: boolean } {
  return { forceRebootAll };
}

// ---------------------------------------------------------------------------
// Evacuations: a whole record, exactly one source and one target.

export interface EvacuationInput {
  name: string;
  sourceKind: "host" | "cluster";
  source: string;
  targetKind: "host" | "cluster";
  target: string;
  destinationPath: string;
  vms: string[];
  strategy: "" | "move" | "copy";
  concurrency: number;
  continueOnFailure: boolean;
}

export function evacuationBody(i: EvacuationInput): { meta: { name: string }; spec: Record<string, unknown> } {
  const spec: Record<string, unknown> = {};
  spec[i.sourceKind === "cluster" ? "sourceCluster" : "sourceHost"] = trim(i.source);
  spec[i.targetKind === "cluster" ? "targetCluster" : "targetHost"] = trim(i.target);
  spec.destinationPath = trim(i.destinationPath);
  const vms = i.vms.map(trim).filter(Boolean);
  if (vms.length) spec.vms = vms;
  if (i.strategy) spec.strategy = i.strategy;
  if (i.concurrency > 0) spec.concurrency = i.concurrency;
  spec.continueOnFailure = i.continueOnFailure;
  return { meta: { name: trim(i.name) }, spec };
}

// ---------------------------------------------------------------------------
// vSphere migrations.

export interface SourceInput {
  name: string;
  kind: "vCenter" | "ESXi";
  address: string;
  credentialSecret: string;
  insecureTLS: boolean;
  datacenter: string;
}

export function sourceBody(i: SourceInput): { meta: { name: string }; spec: Record<string, unknown> } {
  const spec: Record<string, unknown> = { address: trim(i.address), kind: i.kind, credentialSecret: i.credentialSecret };
  if (i.insecureTLS) spec.insecureTLS = true;
  if (trim(i.datacenter)) spec.datacenter = trim(i.datacenter);
  return { meta: { name: trim(i.name) }, spec };
}

export interface MigrationInput {
  name: string;
  sourceName: string;
  moRef: string;
  sourceVm: string;
  targetHost: string;
  targetCluster: string;
  destinationPath: string;
  newName: string;
  processorCount: number;
  memoryStartupBytes: number;
  keepMac: boolean;
  warm: boolean;
  startAfterCutover: boolean;
  networkMap: { sourceNetwork: string; switch?: string; dvport?: string; vlanId?: number }[];
}

export function migrationBody(i: MigrationInput): { meta: { name: string }; spec: Record<string, unknown> } {
  const spec: Record<string, unknown> = {
    sourceName: i.sourceName,
    moRef: i.moRef,
    targetHost: i.targetHost,
    destinationPath: trim(i.destinationPath),
  };
  if (trim(i.sourceVm)) spec.sourceVm = trim(i.sourceVm);
  if (i.targetCluster) spec.targetCluster = i.targetCluster;
  if (trim(i.newName)) spec.newName = trim(i.newName);
  if (i.processorCount > 0) spec.processorCount = i.processorCount;
  if (i.memoryStartupBytes > 0) spec.memoryStartupBytes = i.memoryStartupBytes;
  if (i.networkMap.length) spec.networkMap = i.networkMap;
  spec.keepMac = i.keepMac;
  spec.warm = i.warm;
  spec.startAfterCutover = i.startAfterCutover;
  return { meta: { name: trim(i.name) || trim(i.sourceVm) || i.moRef }, spec };
}

// The migration actions and the route word of each; every one posts {}.
export const MIGRATION_ACTIONS: Readonly<Record<string, string>> = {
  Cutover: "cutover",
  CancelMigration: "cancel",
  RetryCleanup: "cleanup",
  ArchiveMigration: "archive",
  RetryMigration: "retry",
};

export function migrationActionPath(action: string, name: string): string {
  return `/api/v1/migrations/${encodeURIComponent(name)}/${MIGRATION_ACTIONS[action]}`;
}

// ---------------------------------------------------------------------------
// Migration list paging.

export const PAGE_SIZES: readonly number[] = [10, 25, 50, 100];

// The stored size when it is one of the choices, else the default.
export function pageSizeOf(stored: number): number {
  return PAGE_SIZES.includes(stored) ? stored : DEFAULT_MIGRATION_PAGE_SIZE;
}

export function pageCount(total: number, size: number): number {
  return Math.max(1, Math.ceil(total / size));
}

// The page to show (from 0): kept across polls, pulled back when the list shrinks.
export function clampPage(page: number, total: number, size: number): number {
  return Math.min(Math.max(0, page), pageCount(total, size) - 1);
}

export function pageRows<T>(rows: readonly T[], page: number, size: number): T[] {
  const p = clampPage(page, rows.length, size);
  return rows.slice(p * size, p * size + size);
}

// ---------------------------------------------------------------------------
// Runbooks.

export type RunMode = "Test" | "Planned" | "Unplanned";

export function runBody(mode: RunMode, dryRun: boolean): { mode: RunMode; dryRun: boolean } {
  return { mode, dryRun };
}

export const RUN_ACTIONS: Readonly<Record<string, string>> = { HaltRun: "halt", ResumeRun: "resume", EndTest: "end-test" };

// Run IDs are used as given.
export function runActionPath(action: string, id: string): string {
  return `/api/v1/runbook-runs/${id}/${RUN_ACTIONS[action]}`;
}

// A refusal's lines: the error, then every problem the centre listed, in order.
export function refusalLines(err: unknown): string[] {
  const head = err instanceof Error ? err.message : String(err);
  const problems = err instanceof ApiError && err.problems ? err.problems.map((p) => (typeof p === "string" ? p : JSON.stringify(p))) : [];
  return [head, ...problems];
}

export interface EditorMember {
  vmName: string;
  network: string;
  dvport: string;
  vlanId: string;
  recoveryPoint: string;
  guestAddress: string;
  guestGateway: string;
  guestDNS: string;
  guestCredential: string;
}

export interface EditorGroup {
  name: string;
  gateKind: "" | "ICMP" | "Heartbeat" | "TCP" | "Script";
  gateAddress: string;
  gatePort: string;
  gateScript: string;
  timeoutSeconds: string;
  continueOnMemberFailure: boolean;
  members: EditorMember[];
}

export interface RunbookInput {
  name: string;
  description: string;
  groups: EditorGroup[];
  isolationSwitch: string;
  removeOnTeardown: boolean;
}

export function runbookBody(i: RunbookInput): { meta: { name: string }; spec: Record<string, unknown> } {
  const groups = i.groups.map((g) => {
    const gate: Record<string, unknown> = {};
    if (g.gateKind) gate.kind = g.gateKind;
    if (trim(g.gateAddress)) gate.address = trim(g.gateAddress);
    if (g.gateKind === "TCP" && Number(g.gatePort) > 0) gate.port = Number(g.gatePort);
    if (g.gateKind === "Script" && trim(g.gateScript)) gate.scriptPath = trim(g.gateScript);
    const group: Record<string, unknown> = {
      name: trim(g.name),
      members: g.members.map((m) => {
        const out: Record<string, unknown> = { vmName: trim(m.vmName) };
        if (trim(m.network)) out.network = trim(m.network);
        if (trim(m.dvport)) out.dvport = trim(m.dvport);
        if (trim(m.vlanId)) out.vlanId = Number(m.vlanId);
        if (trim(m.recoveryPoint)) out.recoveryPoint = trim(m.recoveryPoint);
        if (trim(m.guestAddress)) {
          const gn: Record<string, unknown> = { address: trim(m.guestAddress) };
          if (trim(m.guestGateway)) gn.gateway = trim(m.guestGateway);
          const dns = m.guestDNS.split(/[,\s]+/).filter(Boolean);
          if (dns.length) gn.dnsServers = dns;
          if (m.guestCredential) gn.credentialSecret = m.guestCredential;
          out.guestNetwork = gn;
        }
        return out;
      }),
      gate,
    };
    if (Number(g.timeoutSeconds) > 0) group.timeoutSeconds = Number(g.timeoutSeconds);
    if (g.continueOnMemberFailure) group.continueOnMemberFailure = true;
    return group;
  });
  const spec: Record<string, unknown> = { groups };
  if (trim(i.description)) spec.description = trim(i.description);
  if (trim(i.isolationSwitch)) spec.testIsolation = { switchName: trim(i.isolationSwitch), removeOnTeardown: i.removeOnTeardown };
  return { meta: { name: trim(i.name) }, spec };
}

// ---------------------------------------------------------------------------
// Replication and failover.

export const FAILOVER_ACTIONS = ["test", "stop-test", "planned", "unplanned", "cancel", "reverse"] as const;
export type FailoverAction = (typeof FAILOVER_ACTIONS)[number];

export interface FailoverInput {
  action: FailoverAction;
  recoveryPoint: string;
  network: string;
  dvport: string;
  vlan: string;
}

export function failoverBody(i: FailoverInput): Record<string, unknown> {
  const body: Record<string, unknown> = { action: i.action };
  if (trim(i.recoveryPoint)) body.recoveryPoint = trim(i.recoveryPoint);
  if (trim(i.network)) body.network = trim(i.network);
  if (trim(i.dvport)) body.dvport = trim(i.dvport);
  body.vlan = Number.parseInt(trim(i.vlan) || "0", 10) || 0;
  return body;
}

export function removeReplicaBody(host: string): { host: string } {
  return { host: trim(host) };
}
