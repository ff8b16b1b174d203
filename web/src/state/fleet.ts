// The fleet model: what the views read, built in the browser from the lists
// one load brings. Every derived piece is rebuilt only when one of the lists
// it is made from changed (by reply text, see load.ts), so that a poll of an
// unchanged fleet of thousands of VMs costs next to nothing.
import type {
  Alarm,
  CertStatus,
  CertsOverview,
  Cluster,
  ClusterUpdateRun,
  Dvport,
  Event as FleetEvent,
  Health,
  HostView,
  Job,
  Migration,
  MigrationSource,
  Runbook,
  RunbookRun,
  SecretView,
  Site,
  VM,
  VMFolder,
  VMTemplate,
} from "../api/types";

// The lists of one load, each [] when its route failed (certs null).
export interface Lists {
  hosts: HostView[];
  clusters: Cluster[];
  vms: VM[];
  secrets: SecretView[];
  jobs: Job[];
  sites: Site[];
  dvports: Dvport[];
  vmfolders: VMFolder[];
  templates: VMTemplate[];
  events: FleetEvent[];
  alarms: Alarm[];
  clusterUpdates: ClusterUpdateRun[];
  runbooks: Runbook[];
  runbookRuns: RunbookRun[];
  migrationSources: MigrationSource[];
  migrations: Migration[];
  certs: CertsOverview | null;
  health: Health;
}

export type Health3 = "healthy" | "warning" | "critical";

// ---------------------------------------------------------------------------
// Reading single values.

// "Ready" is healthy, "Error" or "Degraded" critical, anything else a warning.
export function phaseHealth(phase: string | undefined): Health3 {
  if (phase === "Ready") return "healthy";
  if (phase === "Error" || phase === "Degraded") return "critical";
  return "warning";
}

// The zero time ("0001-01-01T00:00:00Z") and empty text mean "never".
export function isZeroTime(t: string | undefined | null): boolean {
  return !t || t.startsWith("0001");
}

export function timeMs(t: string | undefined | null): number {
  if (isZeroTime(t)) return 0;
  const ms = Date.parse(t as string);
  return Number.isFinite(ms) ? ms : 0;
}

// "12 s ago", "5 min ago", "3 h ago", "2 d ago"; "—" for the zero time.
export function ageText(t: string | undefined | null, now: number): string {
  const ms = timeMs(t);
  if (!ms) return "—";
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

const same = (a: string | undefined, b: string | undefined) =>
  (a ?? "").toLowerCase() === (b ?? "").toLowerCase();

// ---------------------------------------------------------------------------
// Agent flags.

export const UPDATE_GRACE_MS = 5 * 60 * 1000;

export interface AgentFlags {
  outdated: boolean;
  updating: boolean;
}

// jobs come newest-updated first, as the centre lists them, so the first
// "OnboardAgent" job of the host is its newest.
export function agentFlags(host: HostView, jobs: Job[], centreVersion: string, now: number): AgentFlags {
  const reported = host.hasStatus ? host.status?.agentVersion ?? "" : "";
  const known = centreVersion !== "" && centreVersion !== "unknown";
  const differs = known && reported !== "" && reported !== centreVersion;
  let updating = false;
  const job = jobs.find((j) => j.kind === "OnboardAgent" && same(j.hostName, host.name));
  if (job) {
    if (job.state === "Running") {
      updating = true;
    } else if (job.state === "Succeeded") {
      const at = timeMs(job.updatedAt);
      const contact = timeMs(host.lastContact);
      updating = at > 0 && now - at < UPDATE_GRACE_MS && (contact === 0 || contact < at) && reported !== centreVersion;
    }
  }
  return { outdated: differs && !updating, updating };
}

// ---------------------------------------------------------------------------
// Rows.

export interface HostRow {
  name: string;
  view: HostView;
  cluster: string; // "" for a standalone host
  phase: string;
  health: Health3;
  online: boolean;
  agentVersion: string;
  outdated: boolean;
  updating: boolean;
  cert?: CertStatus;
  drift: string;
  offline: string; // why an offline host is silent; "" when online
  site: string;
}

export interface ClusterRow {
  name: string;
  cluster: Cluster;
  members: string[];
  phase: string;
  health: Health3;
  site: string;
}

export interface VMRow {
  name: string;
  vm?: VM; // absent for a VM only a cluster or a host reports
  declared: boolean;
  host: string;
  cluster: string;
  phase: string;
  health: Health3;
  powerState: string;
}

export function hostDrift(h: HostView): string {
  if (!h.hasDesired || !h.hasStatus) return "";
  if (h.desired.meta.generation === h.status.observedGeneration) return "in sync";
  return h.status.rebootRequired ? "Awaiting reboot (RebootPolicy)" : "Reconcile to latest generation";
}

function nodeState(clusters: Map<string, Cluster>, cluster: string, host: string): string {
  const c = clusters.get(cluster.toLowerCase());
  const n = c?.status?.nodes?.find((x) => same(x.name, host));
  return n?.state ?? "";
}

export function offlineText(h: HostView, clusterNode: string): string {
  if (h.online) return "";
  switch (h.quiet?.reason) {
    case "shutdown":
      return "Shut down from the centre";
    case "rebooting":
      return "Rebooting";
    case "rebootOverdue":
      return "Reboot overdue";
  }
  if (clusterNode === "Up") return "Agent offline · host up";
  if (clusterNode === "Down") return "Host down";
  return "Agent offline";
}

function buildHostRows(
  hosts: HostView[],
  clusters: Cluster[],
  jobs: Job[],
  certs: CertsOverview | null,
  version: string,
  now: number,
): HostRow[] {
  const byName = new Map(clusters.map((c) => [c.meta.name.toLowerCase(), c]));
  const memberOf = new Map<string, string>();
  for (const c of clusters) for (const m of c.spec.members ?? []) memberOf.set(m.toLowerCase(), c.meta.name);
  const certOf = new Map((certs?.agents ?? []).map((a) => [a.host, a]));
  // One pass over the jobs for every host's newest OnboardAgent record.
  const onboard = new Map<string, Job>();
  for (const j of jobs) {
    if (j.kind !== "OnboardAgent") continue;
    const k = j.hostName.toLowerCase();
    if (!onboard.has(k)) onboard.set(k, j);
  }
  return hosts.map((h) => {
    const cluster =
      h.desired?.spec?.clusterMembership?.clusterName ||
      memberOf.get(h.name.toLowerCase()) ||
      (h.hasStatus ? h.status.clusterNodeOf ?? "" : "");
    const phase = h.hasStatus ? h.status.phase || "Pending" : "Pending";
    const job = onboard.get(h.name.toLowerCase());
    const flags = agentFlags(h, job ? [job] : [], version, now);
    return {
      name: h.name,
      view: h,
      cluster,
      phase,
      health: phaseHealth(phase),
      online: h.online,
      agentVersion: h.hasStatus ? h.status.agentVersion ?? "" : "",
      outdated: flags.outdated,
      updating: flags.updating,
      cert: certOf.get(h.name),
      drift: hostDrift(h),
      offline: offlineText(h, cluster ? nodeState(byName, cluster, h.name) : ""),
      site: h.desired?.meta?.labels?.site ?? "",
    };
  });
}

function buildClusterRows(clusters: Cluster[]): ClusterRow[] {
  return clusters.map((c) => {
    const phase = c.status?.phase || "Pending";
    return {
      name: c.meta.name,
      cluster: c,
      members: c.spec.members ?? [],
      phase,
      health: phaseHealth(phase),
      site: c.meta.labels?.site ?? "",
    };
  });
}

// Declared VMs, then the VMs clusters report and hosts observe that no
// record names.
function buildVMRows(vms: VM[], hosts: HostView[], clusters: Cluster[]): VMRow[] {
  const rows: VMRow[] = [];
  const seen = new Set<string>();
  for (const vm of vms) {
    const phase = vm.status?.phase || "Pending";
    seen.add(vm.meta.name.toLowerCase());
    rows.push({
      name: vm.meta.name,
      vm,
      declared: true,
      host: vm.spec.placement?.hostName || vm.status?.reportedBy || "",
      cluster: vm.spec.placement?.clusterName ?? "",
      phase,
      health: phaseHealth(phase),
      powerState: vm.status?.powerState ?? "",
    });
  }
  const observed = (name: string, host: string, cluster: string, powerState: string) => {
    const k = name.toLowerCase();
    if (seen.has(k)) return;
    seen.add(k);
    rows.push({ name, declared: false, host, cluster, phase: "Observed", health: "warning", powerState });
  };
  for (const c of clusters) {
    for (const v of c.status?.vms ?? []) observed(v.name, v.ownerNode ?? "", c.meta.name, v.state ?? "");
  }
  for (const h of hosts) {
    if (!h.hasStatus) continue;
    for (const v of h.status.observedVMs ?? []) observed(v.name, h.name, "", v.powerState ?? "");
  }
  return rows;
}

// ---------------------------------------------------------------------------
// The activity journal: jobs and events together, newest first.

export type JournalEntry =
  | { key: string; at: number; type: "job"; job: Job }
  | { key: string; at: number; type: "event"; event: FleetEvent };

export function buildJournal(jobs: Job[], events: FleetEvent[]): JournalEntry[] {
  const out: JournalEntry[] = [];
  for (const j of jobs) out.push({ key: `job:${j.id}`, at: timeMs(j.updatedAt), type: "job", job: j });
  for (const e of events) out.push({ key: `event:${e.id}`, at: timeMs(e.time), type: "event", event: e });
  out.sort((a, b) => b.at - a.at);
  return out;
}

// Jobs in a terminal state.
export const FINISHED_STATES = new Set(["Succeeded", "Failed", "Cancelled"]);

// ---------------------------------------------------------------------------
// The model.

export interface Fleet {
  lists: Lists;
  version: string;
  tlsEnabled: boolean;
  hosts: HostRow[];
  hostByName: Map<string, HostRow>;
  clusters: ClusterRow[];
  clusterByName: Map<string, ClusterRow>;
  vms: VMRow[];
  vmByName: Map<string, VMRow>;
  journal: JournalEntry[];
  builtAt: number;
}

export function centreVersion(h: Health): string {
  return typeof h?.version === "string" && h.version ? h.version : "unknown";
}

// Builds the model, reusing every piece of prev whose inputs are the very
// same lists (load.ts keeps a list's object when its reply text is unchanged).
// The agent flags depend on the clock too; they are recomputed whenever the
// host rows are and on every build within the update grace of an
// "OnboardAgent" job.
export function buildFleet(lists: Lists, now: number, prev?: Fleet): Fleet {
  const version = centreVersion(lists.health);
  const p = prev?.lists;
  const hostsSame =
    !!prev &&
    p!.hosts === lists.hosts &&
    p!.clusters === lists.clusters &&
    p!.jobs === lists.jobs &&
    p!.certs === lists.certs &&
    prev.version === version &&
    !prev.hosts.some((h) => h.updating);
  const hosts = hostsSame
    ? prev!.hosts
    : buildHostRows(lists.hosts, lists.clusters, lists.jobs, lists.certs, version, now);
  const clusters = prev && p!.clusters === lists.clusters ? prev.clusters : buildClusterRows(lists.clusters);
  const vms =
    prev && p!.vms === lists.vms && p!.hosts === lists.hosts && p!.clusters === lists.clusters
      ? prev.vms
      : buildVMRows(lists.vms, lists.hosts, lists.clusters);
  const journal =
    prev && p!.jobs === lists.jobs && p!.events === lists.events ? prev.journal : buildJournal(lists.jobs, lists.events);
  return {
    lists,
    version,
    tlsEnabled: !!lists.certs?.tlsEnabled,
    hosts,
    hostByName: prev && hosts === prev.hosts ? prev.hostByName : new Map(hosts.map((h) => [h.name, h])),
    clusters,
    clusterByName: prev && clusters === prev.clusters ? prev.clusterByName : new Map(clusters.map((c) => [c.name, c])),
    vms,
    vmByName: prev && vms === prev.vms ? prev.vmByName : new Map(vms.map((v) => [v.name, v])),
    journal,
    builtAt: now,
  };
}
