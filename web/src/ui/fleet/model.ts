// What the fleet screens read off the records: drift, quiet reasons, the
// objects a node's activity covers, and the tree's extra nodes.
import type { Cluster, HostView, VM } from "../../api/types";
import { ageText, isZeroTime, type Fleet, type JournalEntry } from "../../state/fleet";

const same = (a: string | undefined, b: string | undefined) => (a ?? "").toLowerCase() === (b ?? "").toLowerCase();

// A declared object against what its agent last applied. An object that
// never reported has applied nothing (generation 0).
export function driftText(desiredGeneration: number | undefined, observedGeneration: number | undefined, rebootRequired = false): string {
  if (!desiredGeneration) return "";
  if (desiredGeneration === (observedGeneration ?? 0)) return "in sync";
  return rebootRequired ? "Awaiting reboot (RebootPolicy)" : "Reconcile to latest generation";
}

export function hostDriftText(h: HostView): string {
  if (!h.hasDesired) return "";
  return driftText(h.desired.meta.generation, h.hasStatus ? h.status.observedGeneration : 0, h.hasStatus && h.status.rebootRequired);
}

export function clusterDriftText(c: Cluster): string {
  return driftText(c.meta.generation, c.status?.observedGeneration ?? 0);
}

export function vmDriftText(v: VM): string {
  return driftText(v.meta.generation, v.status?.observedGeneration ?? 0);
}

// Why a host that is not online is silent: the centre's own power action
// (by whom, when), else the cluster's view of the node.
export function quietText(h: HostView, clusterNodeState: string, now: number): string {
  if (h.online) return "";
  const q = h.quiet;
  const when = q && !isZeroTime(q.at) ? ` ${ageText(q.at, now)}` : "";
  const by = q?.by ? ` by ${q.by}` : "";
  switch (q?.reason) {
    case "shutdown":
      return `Shut down from the centre${by}${when}`;
    case "rebooting":
      return `Rebooting${by}${when}`;
    case "rebootOverdue":
      return `Reboot overdue${by}${when}`;
  }
  if (same(clusterNodeState, "Up")) return "Agent offline · host up";
  if (same(clusterNodeState, "Down")) return "Host down";
  return "Agent offline";
}

export function clusterNodeState(f: Fleet, cluster: string, host: string): string {
  const c = f.clusterByName.get(cluster) ?? [...f.clusterByName.values()].find((r) => same(r.name, cluster));
  return c?.cluster.status?.nodes?.find((n) => same(n.name, host))?.state ?? "";
}

// The journal entries about one object: jobs on the hosts given, jobs and
// events naming the object.
export function activityOf(journal: JournalEntry[], match: { hosts?: string[]; names?: string[]; vm?: string }): JournalEntry[] {
  const hosts = new Set((match.hosts ?? []).map((h) => h.toLowerCase()));
  const names = new Set((match.names ?? []).map((n) => n.toLowerCase()));
  return journal.filter((e) => {
    if (e.type === "job") {
      if (match.vm) return same(e.job.params?.vm, match.vm);
      return hosts.has(e.job.hostName.toLowerCase()) || names.has(e.job.hostName.toLowerCase());
    }
    return names.has((e.event.objectName ?? "").toLowerCase()) || hosts.has((e.event.objectName ?? "").toLowerCase());
  });
}

// "a/b" scoped node names: the scope, and the name after the first "/".
export function splitScoped(name: string): { scope: string; name: string } {
  const i = name.indexOf("/");
  return i < 0 ? { scope: "", name } : { scope: name.slice(0, i), name: name.slice(i + 1) };
}

export function fmtBytes(n: number | undefined): string {
  if (!n) return "—";
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 10 || u === 0 ? v.toFixed(0) : v.toFixed(1)} ${units[u]}`;
}
