// The fleet's scoped nodes under each cluster and host of the tree: VM
// folders, cluster volumes, switches, distributed ports and a host's
// drives. Their ids carry the scope: "volume:c1/CSV1", "drive:h1/C:".
import type { Fleet } from "../../state/fleet";
import type { TreeNode } from "../../state/nav";

const NOTES: Record<string, string> = { folder: "folder", volume: "volume", switch: "switch", drive: "drive", dvport: "port" };

const leaf = (kind: string, scope: string, name: string, note = NOTES[kind] ?? ""): TreeNode => ({
  id: `${kind}:${scope ? `${scope}/` : ""}${name}`,
  label: name,
  kind,
  note,
  children: [],
});

const byLabel = (a: TreeNode, b: TreeNode) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0);
const lower = (s: string | undefined) => (s ?? "").toLowerCase();

export interface ScopedNodes {
  ofCluster(name: string): TreeNode[];
  ofHost(name: string): TreeNode[];
  // Ports and folders of no cluster or host the fleet knows.
  loose: TreeNode[];
}

export function scopedNodes(f: Fleet): ScopedNodes {
  const clusters = new Map<string, TreeNode[]>();
  const hosts = new Map<string, TreeNode[]>();
  const loose: TreeNode[] = [];
  const add = (m: Map<string, TreeNode[]>, k: string, n: TreeNode) => {
    const key = lower(k);
    if (!m.has(key)) m.set(key, []);
    m.get(key)!.push(n);
  };
  const known = (clusterName?: string, hostName?: string) =>
    clusterName ? f.clusterByName.has(clusterName) || f.clusters.some((c) => lower(c.name) === lower(clusterName)) : !!hostName && f.hosts.some((h) => lower(h.name) === lower(hostName));
  for (const fo of f.lists.vmfolders ?? []) {
    const scope = fo.clusterName || fo.hostName || "";
    const n = leaf("folder", scope, fo.name);
    if (!known(fo.clusterName, fo.hostName)) loose.push(n);
    else add(fo.clusterName ? clusters : hosts, scope, n);
  }
  for (const p of f.lists.dvports ?? []) {
    const scope = p.clusterName || p.hostName || "";
    const n = leaf("dvport", scope, p.name, `port · VLAN ${p.vlanId}`);
    if (!known(p.clusterName, p.hostName)) loose.push(n);
    else add(p.clusterName ? clusters : hosts, scope, n);
  }
  for (const c of f.clusters) {
    const vols = new Set<string>();
    for (const v of c.cluster.spec.volumes ?? []) vols.add(v.name);
    for (const v of c.cluster.status?.csvs ?? []) vols.add(v.name);
    for (const v of vols) add(clusters, c.name, leaf("volume", c.name, v));
    for (const s of c.cluster.spec.switches ?? []) add(clusters, c.name, leaf("switch", c.name, s.name));
  }
  for (const h of f.hosts) {
    const v = h.view;
    const switches = new Set<string>();
    for (const s of v.hasDesired ? v.desired.spec.networking?.switches ?? [] : []) switches.add(s.name);
    for (const s of v.hasStatus ? v.status.resources?.switches ?? [] : []) switches.add(s);
    for (const s of switches) add(hosts, h.name, leaf("switch", h.name, s));
    for (const d of v.hasStatus ? v.status.resources?.volumes ?? [] : []) {
      if (!d.shared) add(hosts, h.name, leaf("drive", h.name, d.name || d.path));
    }
  }
  const order = ["folder", "volume", "switch", "dvport", "drive"];
  const sorted = (list: TreeNode[] | undefined) =>
    (list ?? []).sort((a, b) => order.indexOf(a.kind) - order.indexOf(b.kind) || byLabel(a, b));
  return {
    ofCluster: (name) => sorted(clusters.get(lower(name))),
    ofHost: (name) => sorted(hosts.get(lower(name))),
    loose: loose.sort(byLabel),
  };
}
