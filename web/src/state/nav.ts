// The navigation tree and the detail area's tabs, as data: which nodes the
// fleet gives, under which parent, and which tabs each kind of node has.
// Node ids are what "wendrel.route" stores: "fabric", "settings",
// "settings:<page>", a group's own id, or "<kind>:<name>".
import type { Fleet, Health3 } from "./fleet";
import { scopedNodes } from "../ui/fleet/tree";

export const TABS: Readonly<Record<string, readonly string[]>> = {
  fabric: ["Summary", "Hosts", "Virtual machines", "Reports", "Activity"],
  cluster: ["Summary", "Monitor", "Hosts", "Virtual machines", "Networking", "Storage", "Capacity", "Desired state", "Activity"],
  host: ["Summary", "Monitor", "Virtual machines", "Networking", "Storage", "Console", "Desired state", "Activity"],
  vm: ["Summary", "Monitor", "Snapshots", "Desired state", "Activity"],
  template: ["Summary", "Activity"],
};

export const SETTINGS_PAGES = [
  "Credentials",
  "Authentication",
  "Alarms",
  "Certificates",
  "Leftovers",
  "Agents",
  "Domain & DNS",
  "ISO Library",
  "Cluster Blueprints",
  "Backup",
  "Profile",
  "Wendrel Manager",
] as const;

// The kind of a node id: the part before the first ":", or the id itself.
export function kindOf(id: string): string {
  const i = id.indexOf(":");
  return i < 0 ? id : id.slice(0, i);
}

// The name of a node id after its kind.
export function nameOf(id: string): string {
  const i = id.indexOf(":");
  return i < 0 ? id : id.slice(i + 1);
}

export function tabsOf(id: string): readonly string[] {
  return TABS[kindOf(id)] ?? ["Summary"];
}

// The tab to show: the stored one when the node has it, else Summary.
export function tabFor(id: string, tab: string): string {
  const tabs = tabsOf(id);
  return tabs.includes(tab) ? tab : tabs[0];
}

export interface TreeNode {
  id: string;
  label: string;
  kind: string;
  health?: Health3;
  note?: string;
  children: TreeNode[];
}

export interface Tree {
  roots: TreeNode[];
  parent: Map<string, string>;
  byId: Map<string, TreeNode>;
}

const byLabel = (a: { label: string }, b: { label: string }) =>
  a.label < b.label ? -1 : a.label > b.label ? 1 : 0;

function node(id: string, label: string, kind: string, children: TreeNode[] = [], extra: Partial<TreeNode> = {}): TreeNode {
  return { id, label, kind, children, ...extra };
}

// The fleet's tree: clusters with their hosts (and each host's VMs) and the
// VMs placed on the cluster itself; standalone hosts with their VMs; VMs
// with no place in either; sites; the libraries and operations; settings.
export function buildTree(f: Fleet): Tree {
  const scoped = scopedNodes(f);
  const vmsOfHost = new Map<string, TreeNode[]>();
  const vmsOfCluster = new Map<string, TreeNode[]>();
  const hostIds = new Set(f.hosts.map((h) => h.name.toLowerCase()));
  const clusterIds = new Set(f.clusters.map((c) => c.name.toLowerCase()));
  const loose: TreeNode[] = [];
  for (const v of f.vms) {
    const n = node(`vm:${v.name}`, v.name, "vm", [], { health: v.health, note: v.powerState });
    const cluster = v.cluster.toLowerCase();
    const host = v.host.toLowerCase();
    if (v.cluster && clusterIds.has(cluster)) {
      if (!vmsOfCluster.has(cluster)) vmsOfCluster.set(cluster, []);
      vmsOfCluster.get(cluster)!.push(n);
    } else if (v.host && hostIds.has(host)) {
      if (!vmsOfHost.has(host)) vmsOfHost.set(host, []);
      vmsOfHost.get(host)!.push(n);
    } else {
      loose.push(n);
    }
  }
  const hostNode = (name: string) => {
    const h = f.hostByName.get(name);
    const vms = (vmsOfHost.get(name.toLowerCase()) ?? []).sort(byLabel);
    return node(`host:${name}`, name, "host", [...vms, ...scoped.ofHost(name)], {
      health: h ? (h.online ? h.health : "warning") : undefined,
      note: h && !h.online ? h.offline : "",
    });
  };
  const hostsOfCluster = new Map<string, string[]>();
  const standalone: TreeNode[] = [];
  for (const h of f.hosts) {
    const c = h.cluster.toLowerCase();
    if (h.cluster && clusterIds.has(c)) {
      if (!hostsOfCluster.has(c)) hostsOfCluster.set(c, []);
      hostsOfCluster.get(c)!.push(h.name);
    } else {
      standalone.push(hostNode(h.name));
    }
  }
  const clusters = f.clusters.map((c) => {
    const key = c.name.toLowerCase();
    const hosts = (hostsOfCluster.get(key) ?? []).map(hostNode).sort(byLabel);
    const vms = (vmsOfCluster.get(key) ?? []).sort(byLabel);
    return node(`cluster:${c.name}`, c.name, "cluster", [...hosts, ...vms, ...scoped.ofCluster(c.name)], { health: c.health });
  });
  clusters.sort(byLabel);
  standalone.sort(byLabel);
  loose.sort(byLabel);

  const fabric: TreeNode[] = [...clusters, node("standalone", "Standalone hosts", "group", standalone)];
  if (loose.length) fabric.push(node("unplaced", "Other VMs", "group", loose));
  if (scoped.loose.length) fabric.push(node("unscoped", "Unscoped ports and folders", "group", scoped.loose));
  const sites = f.lists.sites.map((s) => node(`site:${s.name}`, s.name, "site")).sort(byLabel);
  fabric.push(node("sites", "Sites", "group", sites));
  const templates = f.lists.templates
    .map((t) => node(`template:${t.name}`, t.name, "template"))
    .sort(byLabel);
  const runbooks = f.lists.runbooks.map((r) => node(`runbook:${r.meta.name}`, r.meta.name, "runbook")).sort(byLabel);
  const migrations = f.lists.migrations
    .map((m) => node(`migration:${m.meta.name}`, m.meta.name, "migration"))
    .sort(byLabel);
  fabric.push(
    node("library", "Library", "group", [
      node("templates", "Templates", "group", templates),
      node("isos", "ISO images", "group"),
    ]),
    node("operations", "Operations", "group", [
      node("migrations", "Migrations", "group", [
        ...f.lists.migrationSources.map((m) => node(`source:${m.meta.name}`, m.meta.name, "source", [], { note: "source" })).sort(byLabel),
        ...migrations,
      ]),
      node("runbooks", "Runbooks", "group", runbooks),
      node("runbook-runs", "Runbook runs", "group", f.lists.runbookRuns.map((r) => node(`run:${r.id}`, `${r.runbookName ?? ""} ${r.mode}`, "run", [], { note: r.state }))),
    ]),
  );

  const roots = [
    node("fabric", "Fabric", "fabric", fabric),
    node(
      "settings",
      "Settings",
      "settings",
      SETTINGS_PAGES.map((p) => node(`settings:${p}`, p, "settings")),
    ),
  ];
  const parent = new Map<string, string>();
  const byId = new Map<string, TreeNode>();
  const walk = (n: TreeNode, up?: string) => {
    byId.set(n.id, n);
    if (up) parent.set(n.id, up);
    for (const c of n.children) walk(c, n.id);
  };
  for (const r of roots) walk(r);
  return { roots, parent, byId };
}

// The ids to open so that a node's item shows.
export function ancestors(tree: Tree, id: string): string[] {
  const out: string[] = [];
  let p = tree.parent.get(id);
  while (p) {
    out.push(p);
    p = tree.parent.get(p);
  }
  return out;
}

export interface Row {
  node: TreeNode;
  depth: number;
}

// The items shown, in order, given the open flags.
export function visibleRows(roots: TreeNode[], open: Record<string, boolean>): Row[] {
  const out: Row[] = [];
  const walk = (n: TreeNode, depth: number) => {
    out.push({ node: n, depth });
    if (open[n.id]) for (const c of n.children) walk(c, depth + 1);
  };
  for (const r of roots) walk(r, 0);
  return out;
}

// Host, cluster and VM names matching a search, best first: names that
// begin with the text, then those that contain it.
export function search(f: Fleet, text: string, limit = 20): { id: string; label: string; kind: string }[] {
  const q = text.trim().toLowerCase();
  if (!q) return [];
  const starts: { id: string; label: string; kind: string }[] = [];
  const contains: { id: string; label: string; kind: string }[] = [];
  const consider = (kind: string, name: string) => {
    const i = name.toLowerCase().indexOf(q);
    if (i < 0) return;
    (i === 0 ? starts : contains).push({ id: `${kind}:${name}`, label: name, kind });
  };
  for (const c of f.clusters) consider("cluster", c.name);
  for (const h of f.hosts) consider("host", h.name);
  for (const v of f.vms) {
    if (starts.length >= limit) break;
    consider("vm", v.name);
  }
  return [...starts, ...contains].slice(0, limit);
}
