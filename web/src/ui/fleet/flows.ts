// The fleet's multi-call flows and whole-record writes as pure functions:
// (what the operator entered, the records read) → the calls to make, in
// order. run.ts sends them; the tables in test/flows.test.ts check them
// without a browser.
import { latin1 } from "../../api/client";
import type { Cluster, ClusterSwitchSpec, Host, HostView, OnboardReply, VM } from "../../api/types";

const V1 = "/api/v1";
const seg = encodeURIComponent;

export interface Call {
  method: "GET" | "PUT" | "POST" | "DELETE";
  path: string;
  body?: unknown;
  // X-Wendrel-Action, when the write is made for a named purpose.
  action?: string;
  // A failure of this call is ignored and the flow goes on.
  optional?: boolean;
}

// A flow's outcome: the calls, or the text that stops it before any call.
export type Plan = { calls: Call[]; error?: undefined } | { calls?: undefined; error: string };

const same = (a: string | undefined, b: string | undefined) => (a ?? "").toLowerCase() === (b ?? "").toLowerCase();
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

export function jobCall(hostName: string, kind: string, params: Record<string, string> = {}, optional = false): Call {
  const call: Call = { method: "POST", path: `${V1}/jobs`, body: { hostName, kind, params } };
  if (optional) call.optional = true;
  return call;
}

export function putCall(kind: "hosts" | "clusters" | "vms", name: string, body: unknown, action?: string): Call {
  const call: Call = { method: "PUT", path: `${V1}/${kind}/${seg(name)}`, body };
  if (action) call.action = action;
  return call;
}

// ---------------------------------------------------------------------------
// Header values.

// Names that become part of X-Wendrel-Action keep only Latin-1 (fetch
// refuses anything else); the centre keeps only ASCII letters and digits
// of it anyway.
export { latin1 };

export function adoptVolumeCall(cluster: string, volume: string, serial: string): Call {
  return {
    method: "POST",
    path: `${V1}/clusters/${seg(cluster)}/adopt-volume`,
    body: { volume, serial },
    action: latin1(`declare volume ${volume}`),
  };
}

// ---------------------------------------------------------------------------
// New host.

export interface NewHostInput {
  name: string;
  fqdn: string;
  deploy: boolean;
  address: string;
  credentialSecret: string;
  username: string;
  password: string;
  computerName: string;
  cluster: string;
  rebootPolicy: string;
  mgmtAdapter: string;
  mgmtAddress: string;
  mgmtGateway: string;
  domain: string;
  domainCredential: string;
  site: string;
}

export const EMPTY_NEW_HOST: NewHostInput = {
  name: "",
  fqdn: "",
  deploy: false,
  address: "",
  credentialSecret: "",
  username: "",
  password: "",
  computerName: "",
  cluster: "",
  rebootPolicy: "IfNeeded",
  mgmtAdapter: "",
  mgmtAddress: "",
  mgmtGateway: "",
  domain: "",
  domainCredential: "",
  site: "",
};

export function validateNewHost(i: NewHostInput): string {
  if (!i.deploy && !i.name.trim()) return "Registration name is required when not deploying (there is no host to query for it).";
  if (i.deploy) {
    if (!i.address.trim()) return "Address is required to deploy the agent.";
    if (!i.credentialSecret && !(i.username.trim() && i.password)) return "Pick a stored credential or enter a username and password.";
  }
  if (i.domain.trim() && !i.domainCredential) return "Pick a credential for the domain join, or clear the domain.";
  return "";
}

// The onboarding call when deploying, else null.
export function newHostOnboard(i: NewHostInput): Call | null {
  if (!i.deploy) return null;
  const body = i.credentialSecret
    ? { address: i.address.trim(), credentialSecret: i.credentialSecret }
    : { address: i.address.trim(), username: i.username.trim(), password: i.password };
  const name = i.name.trim();
  return { method: "POST", path: name ? `${V1}/hosts/${seg(name)}/onboard` : `${V1}/hosts/onboard`, body };
}

// The declaration, once onboarding (if any) has answered.
export function newHostPut(i: NewHostInput, reply?: OnboardReply): Plan {
  let name = i.name.trim();
  let fqdn = i.fqdn.trim();
  if (reply) {
    if (typeof reply.host === "string" && reply.host) name = reply.host;
    if (!fqdn && typeof reply.fqdn === "string") fqdn = reply.fqdn;
  }
  if (!name) return { error: "Could not determine the host name." };
  const spec: Record<string, unknown> = {
    fqdn,
    enableHyperVRole: true,
    rebootPolicy: i.rebootPolicy || "IfNeeded",
    networking: {},
  };
  if (i.computerName.trim()) spec.computerName = i.computerName.trim();
  if (i.cluster) spec.clusterMembership = { clusterName: i.cluster };
  if (i.mgmtAdapter.trim()) {
    const ipConfig: Record<string, string> = { address: i.mgmtAddress.trim() };
    if (i.mgmtGateway.trim()) ipConfig.gateway = i.mgmtGateway.trim();
    spec.managementNIC = { adapterName: i.mgmtAdapter.trim(), ipConfig };
  }
  if (i.domain.trim()) spec.domainJoin = { domainName: i.domain.trim(), credentialSecret: i.domainCredential };
  const body: Record<string, unknown> = { spec };
  if (i.site) body.meta = { labels: { site: i.site } };
  return { calls: [putCall("hosts", name, body)] };
}

// ---------------------------------------------------------------------------
// New cluster.

export interface NewClusterInput {
  name: string;
  members: string[];
  managementIP: string;
  storage: "" | "S2D" | "iSCSI";
  portals: string[];
  targets: string[];
  volumes: { name: string; sizeBytes?: number }[];
  site: string;
  // The cluster switch; none when name is empty.
  switchName: string;
  allowManagementOS: boolean;
  mtuBytes: number;
  hostNICs: Record<string, string[]>;
  managementVNICs: unknown[];
}

export const EMPTY_NEW_CLUSTER: NewClusterInput = {
  name: "",
  members: [],
  managementIP: "",
  storage: "",
  portals: [],
  targets: [],
  volumes: [],
  site: "",
  switchName: "",
  allowManagementOS: true,
  mtuBytes: 0,
  hostNICs: {},
  managementVNICs: [],
};

// The hosts to read before the switch is declared: those whose adapters it takes.
export function switchTakesFrom(i: NewClusterInput): string[] {
  if (!i.switchName.trim()) return [];
  return Object.entries(i.hostNICs)
    .filter(([, nics]) => nics.length > 0)
    .map(([h]) => h);
}

// Whether a member's initiator holds portals the cluster does not declare.
function needsPrune(h: HostView | undefined, portals: string[]): boolean {
  const reported = h?.hasStatus ? h.status.iscsi?.portals ?? [] : [];
  return reported.some((p) => !portals.some((q) => same(p, q)));
}

// members: the host views of the members as read; taken: the hosts the
// switch takes adapters from, each as read just now.
export function newClusterCalls(i: NewClusterInput, members: HostView[], taken: HostView[]): Plan {
  const name = i.name.trim();
  if (i.members.length === 0) return { error: "No members selected." };
  if (!name) return { error: "Name the cluster." };
  const calls: Call[] = [];
  if (i.storage === "S2D") for (const m of i.members) calls.push(jobCall(m, "ResetPoolDisks", {}, true));
  if (i.storage === "iSCSI") {
    const byName = new Map(members.map((h) => [h.name.toLowerCase(), h]));
    for (const m of i.members) {
      if (needsPrune(byName.get(m.toLowerCase()), i.portals))
        calls.push(jobCall(m, "PruneISCSIPortals", { portals: i.portals.join(","), targets: i.targets.join(",") }, true));
    }
  }
  const spec: Record<string, unknown> = {
    members: i.members,
    managementIP: i.managementIP.trim(),
    enableS2D: i.storage === "S2D",
    volumes: i.volumes,
  };
  if (i.storage === "S2D") spec.storage = { kind: "S2D" };
  if (i.storage === "iSCSI") spec.storage = { kind: "iSCSI", iscsi: { portals: i.portals, targets: i.targets } };
  if (i.switchName.trim()) {
    const sw: Record<string, unknown> = {
      name: i.switchName.trim(),
      allowManagementOS: i.allowManagementOS,
      hostNICs: i.hostNICs,
    };
    if (i.mtuBytes > 0) sw.mtuBytes = i.mtuBytes;
    sw.managementVNICs = i.managementVNICs;
    spec.switches = [sw];
  }
  const body: Record<string, unknown> = { spec };
  if (i.site) body.meta = { labels: { site: i.site } };
  calls.push(putCall("clusters", name, body));
  for (const view of taken) {
    const nics = Object.entries(i.hostNICs).find(([h]) => same(h, view.name))?.[1] ?? [];
    const host = view.hasDesired ? releaseAdapters(view.desired, nics) : null;
    if (host) calls.push({ ...putCall("hosts", view.name, host, "ConfigureClusterSwitch"), optional: true });
  }
  return { calls };
}

// The host without its own use of the adapters a cluster switch takes
// (addresses and the management NIC), or null when it had none.
export function releaseAdapters(host: Host, adapters: string[]): Host | null {
  const taken = (a: string | undefined) => adapters.some((n) => same(n, a));
  const out = clone(host);
  let changed = false;
  const nicConfigs = out.spec.networking?.nicConfigs;
  if (nicConfigs) {
    const kept = nicConfigs.filter((c) => !taken(c.adapterName));
    if (kept.length !== nicConfigs.length) {
      out.spec.networking.nicConfigs = kept;
      changed = true;
    }
  }
  if (out.spec.managementNIC && taken(out.spec.managementNIC.adapterName)) {
    delete out.spec.managementNIC;
    changed = true;
  }
  return changed ? out : null;
}

// ---------------------------------------------------------------------------
// Add or evict a node, reconcile.

export interface AddNodeInput {
  node: string;
  via: string; // the existing member that runs the join
  resetDisks: boolean;
  // The new node's vNIC addresses by switch and vNIC name.
  addresses: { switchName: string; vnic: string; address: string }[];
}

export function addNodeCalls(cluster: Cluster, i: AddNodeInput): Plan {
  const node = i.node.trim();
  if (!node) return { error: "Pick the node to add." };
  const c = clone(cluster);
  const members = c.spec.members ?? [];
  if (!members.some((m) => same(m, node))) members.push(node);
  c.spec.members = members;
  for (const a of i.addresses) {
    if (!a.address.trim()) continue;
    const sw = (c.spec.switches ?? []).find((s: ClusterSwitchSpec) => same(s.name, a.switchName));
    const vnic = sw?.managementVNICs?.find((v) => same(v.name, a.vnic));
    if (!vnic) continue;
    vnic.hostIPs = { ...(vnic.hostIPs ?? {}), [node]: a.address.trim() };
  }
  const calls: Call[] = [putCall("clusters", c.meta.name, c, "ClusterAddNode")];
  const reported = (c.status?.nodes ?? []).some((n) => same(n.name, node));
  if (!reported) {
    if (!i.via) return { error: "Pick the member that runs the join." };
    calls.push(jobCall(i.via, "ClusterAddNode", { node }));
  }
  if (i.resetDisks) calls.push(jobCall(node, "ResetPoolDisks", {}, true));
  return { calls };
}

export function evictCall(via: string, node: string): Call {
  return jobCall(via, "ClusterEvict", { node });
}

// "Resync" on the host, or on every declared member of the cluster.
export function reconcileCalls(target: { host: string } | { cluster: Cluster }): Call[] {
  if ("host" in target) return [jobCall(target.host, "Resync")];
  return (target.cluster.spec.members ?? []).map((m) => jobCall(m, "Resync"));
}

// ---------------------------------------------------------------------------
// Whole-record writes.

function withLabel<T extends { meta: { labels?: Record<string, string> } }>(rec: T, key: string, value: string): T {
  const out = clone(rec);
  const labels = { ...(out.meta.labels ?? {}) };
  if (value) labels[key] = value;
  else delete labels[key];
  out.meta.labels = labels;
  return out;
}

export function assignSiteCall(kind: "hosts" | "clusters", record: Host | Cluster, site: string): Call {
  return putCall(kind, record.meta.name, withLabel(record, "site", site.trim()), "AssignSite");
}

export interface VMMeta {
  folder: string;
  notes: string;
  tags: Record<string, string>;
}

export function editVMMetaCall(vm: VM, m: VMMeta): Call {
  const out = clone(vm);
  const old = out.meta.labels ?? {};
  const labels: Record<string, string> = {};
  if (old.site) labels.site = old.site;
  for (const [k, v] of Object.entries(m.tags)) if (k.trim() && k !== "site" && k !== "folder") labels[k.trim()] = v;
  if (m.folder.trim()) labels.folder = m.folder.trim();
  out.meta.labels = labels;
  const annotations = { ...(out.meta.annotations ?? {}) };
  if (m.notes.trim()) annotations.notes = m.notes;
  else delete annotations.notes;
  out.meta.annotations = annotations;
  return putCall("vms", vm.meta.name, out, "EditVMMeta");
}

// "key=value" lines (or "key" alone) to tags.
export function parseTags(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split(/[\n,]/)) {
    const t = line.trim();
    if (!t) continue;
    const i = t.indexOf("=");
    if (i < 0) out[t] = "";
    else out[t.slice(0, i).trim()] = t.slice(i + 1).trim();
  }
  return out;
}

export function ejectISOCall(vm: VM): Call {
  const out = clone(vm);
  delete out.spec.isoPath;
  return putCall("vms", vm.meta.name, out);
}

// The record with one part of its spec replaced, written with the action's name.
export function specEditCall(kind: "hosts" | "clusters" | "vms", record: Host | Cluster | VM, path: string[], value: unknown, action: string): Call {
  const out = clone(record) as unknown as { meta: { name: string }; spec: Record<string, unknown> };
  let at: Record<string, unknown> = out.spec;
  for (const k of path.slice(0, -1)) {
    if (typeof at[k] !== "object" || at[k] === null) at[k] = {};
    at = at[k] as Record<string, unknown>;
  }
  const last = path[path.length - 1];
  if (value === undefined || value === null) delete at[last];
  else at[last] = value;
  return putCall(kind, out.meta.name, out, action);
}

// ---------------------------------------------------------------------------
// Thumbnails.

// The screen thumbnail's next reload: 3 s, then 15 s after one to three
// failures in a row, 60 s after four or more.
export function thumbnailDelay(failures: number): number {
  if (failures <= 0) return 3000;
  if (failures <= 3) return 15000;
  return 60000;
}
