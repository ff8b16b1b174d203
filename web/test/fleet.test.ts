// The fleet model, its load, the tree and the tasks panel's filter.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setApiBase, setToken } from "../src/api/client";
import type { Cluster, HostView, Job, VM } from "../src/api/types";
import {
  ageText,
  agentFlags,
  buildFleet,
  buildJournal,
  hostDrift,
  isZeroTime,
  offlineText,
  phaseHealth,
  type Lists,
} from "../src/state/fleet";
import { LIST_ROUTES, loadWendrelData, newMemo } from "../src/state/load";
import { ancestors, buildTree, search, tabFor, visibleRows } from "../src/state/nav";
import { visibleTasks } from "../src/ui/Tasks";

const ZERO = "0001-01-01T00:00:00Z";
const NOW = Date.parse("2025-06-01T12:00:00Z");
const iso = (msAgo: number) => new Date(NOW - msAgo).toISOString();

function host(name: string, over: Partial<HostView> = {}, status: Record<string, unknown> = {}): HostView {
  return {
    name,
    uid: "",
    hasDesired: true,
    desired: { meta: { name, uid: "", generation: 1, createdAt: ZERO, updatedAt: ZERO }, spec: {} as never, status: {} as never },
    hasStatus: true,
    status: { phase: "Ready", observedGeneration: 1, rebootRequired: false, ...status } as never,
    lastContact: iso(10_000),
    online: true,
    ...over,
  };
}

function job(over: Partial<Job>): Job {
  return { id: "j", hostName: "h1", kind: "OnboardAgent", state: "Succeeded", createdAt: ZERO, updatedAt: ZERO, ...over };
}

function cluster(name: string, members: string[], status: Record<string, unknown> = {}): Cluster {
  return {
    meta: { name, uid: "", generation: 1, createdAt: ZERO, updatedAt: ZERO },
    spec: { members } as never,
    status: { phase: "Ready", ...status } as never,
  };
}

function vm(name: string, placement: { hostName?: string; clusterName?: string }): VM {
  return {
    meta: { name, uid: "", generation: 1, createdAt: ZERO, updatedAt: ZERO },
    spec: { placement, processorCount: 2, memoryStartupBytes: 1 << 30, desiredPowerState: "Running" } as never,
    status: { phase: "Ready", powerState: "Running" } as never,
  };
}

function lists(over: Partial<Lists> = {}): Lists {
  return {
    hosts: [],
    clusters: [],
    vms: [],
    secrets: [],
    jobs: [],
    sites: [],
    dvports: [],
    vmfolders: [],
    templates: [],
    events: [],
    alarms: [],
    clusterUpdates: [],
    runbooks: [],
    runbookRuns: [],
    migrationSources: [],
    migrations: [],
    certs: null,
    health: { version: "2.0.0" },
    ...over,
  };
}

describe("reading the fleet", () => {
  it.each([
    ["Ready", "healthy"],
    ["Error", "critical"],
    ["Degraded", "critical"],
    ["Pending", "warning"],
    ["Reconciling", "warning"],
    ["", "warning"],
    [undefined, "warning"],
  ])("phase %j shows %s", (phase, want) => {
    expect(phaseHealth(phase)).toBe(want);
  });

  it.each([
    [ZERO, true],
    ["0001-01-01T00:00:00.000+02:00", true],
    ["", true],
    [undefined, true],
    ["2025-06-01T11:59:50Z", false],
  ])("%j is the zero time: %s", (t, zero) => {
    expect(isZeroTime(t)).toBe(zero);
  });

  it.each([
    [ZERO, "—"],
    [iso(0), "0 s ago"],
    [iso(59_000), "59 s ago"],
    [iso(60_000), "1 min ago"],
    [iso(3599_000), "59 min ago"],
    [iso(3600_000), "1 h ago"],
    [iso(86_399_000), "23 h ago"],
    [iso(86_400_000 * 3), "3 d ago"],
    [new Date(NOW + 5000).toISOString(), "0 s ago"],
  ])("%s reads %s", (t, want) => {
    expect(ageText(t, NOW)).toBe(want);
  });

  it.each([
    [host("h", { hasStatus: false }), ""],
    [host("h", {}, { observedGeneration: 1 }), "in sync"],
    [host("h", {}, { observedGeneration: 0, rebootRequired: true }), "Awaiting reboot (RebootPolicy)"],
    [host("h", {}, { observedGeneration: 0 }), "Reconcile to latest generation"],
  ])("drift %#", (h, want) => {
    expect(hostDrift(h)).toBe(want);
  });

  it.each([
    [{ online: true }, "Up", ""],
    [{ online: false, quiet: { reason: "shutdown", at: ZERO, by: "ann" } }, "", "Shut down from the centre"],
    [{ online: false, quiet: { reason: "rebooting", at: ZERO } }, "Up", "Rebooting"],
    [{ online: false, quiet: { reason: "rebootOverdue", at: ZERO } }, "", "Reboot overdue"],
    [{ online: false }, "Up", "Agent offline · host up"],
    [{ online: false }, "Down", "Host down"],
    [{ online: false }, "", "Agent offline"],
  ])("offline %j with cluster node %j", (over, node, want) => {
    expect(offlineText(host("h", over as Partial<HostView>), node)).toBe(want);
  });
});

describe("agent flags", () => {
  const v = "2.0.0";
  it.each([
    // name, reported version, last contact, jobs, outdated, updating
    ["same version", "2.0.0", iso(5000), [], false, false],
    ["older version", "1.9.0", iso(5000), [], true, false],
    ["no version reported", "", iso(5000), [], false, false],
    ["update running", "1.9.0", iso(5000), [job({ state: "Running", updatedAt: iso(1000) })], false, true],
    [
      "update just succeeded, host not back yet",
      "1.9.0",
      iso(120_000),
      [job({ updatedAt: iso(60_000) })],
      false,
      true,
    ],
    ["update succeeded, never contacted", "1.9.0", ZERO, [job({ updatedAt: iso(60_000) })], false, true],
    [
      "update succeeded, host reported since with the old version",
      "1.9.0",
      iso(1000),
      [job({ updatedAt: iso(60_000) })],
      true,
      false,
    ],
    ["update succeeded over 5 min ago", "1.9.0", iso(400_000), [job({ updatedAt: iso(301_000) })], true, false],
    ["update succeeded and the version now matches", "2.0.0", iso(120_000), [job({ updatedAt: iso(60_000) })], false, false],
    ["update failed", "1.9.0", iso(120_000), [job({ state: "Failed", updatedAt: iso(60_000) })], true, false],
    [
      "only the newest update counts",
      "1.9.0",
      iso(120_000),
      [job({ id: "new", state: "Failed", updatedAt: iso(30_000) }), job({ id: "old", state: "Running", updatedAt: iso(60_000) })],
      true,
      false,
    ],
    ["another host's update", "1.9.0", iso(5000), [job({ hostName: "h2", state: "Running" })], true, false],
    ["a name in another case", "1.9.0", iso(5000), [job({ hostName: "H1", state: "Running" })], false, true],
  ])("%s", (_name, reported, contact, jobs, outdated, updating) => {
    const h = host("h1", { lastContact: contact }, { agentVersion: reported });
    expect(agentFlags(h, jobs as Job[], v, NOW)).toEqual({ outdated, updating });
    // The model gives each host the same flags.
    const f = buildFleet(lists({ hosts: [h], jobs: jobs as Job[] }), NOW);
    expect([f.hosts[0].outdated, f.hosts[0].updating]).toEqual([outdated, updating]);
  });

  it("takes TLS and each host's certificate row from certs", () => {
    const certs = {
      tlsEnabled: true,
      restTLS: false,
      serverCertNames: null,
      serverCertBaseNames: null,
      agents: [{ host: "h1", hasCert: true, daysLeft: 300, expired: false, secureChannel: true }],
    };
    const f = buildFleet(lists({ hosts: [host("h1"), host("h2")], certs }), NOW);
    expect(f.tlsEnabled).toBe(true);
    expect(f.hosts[0].cert?.daysLeft).toBe(300);
    expect(f.hosts[1].cert).toBeUndefined();
    expect(buildFleet(lists(), NOW).tlsEnabled).toBe(false);
  });

  it.each([
    [{ version: "3.1.0" }, "3.1.0"],
    [{}, "unknown"],
    [{ version: "" }, "unknown"],
  ])("the centre version of %j is %s", (health, want) => {
    expect(buildFleet(lists({ health }), NOW).version).toBe(want);
  });
});

describe("the model", () => {
  it("places hosts and VMs and lists VMs only clusters and hosts report", () => {
    const f = buildFleet(
      lists({
        hosts: [host("n1"), host("n2"), host("solo", {}, { observedVMs: [{ name: "stray", powerState: "Off" }, { name: "web" }] })],
        clusters: [cluster("c1", ["n1", "N2"], { vms: [{ name: "ghost", ownerNode: "n1", state: "Online" }], nodes: [] })],
        vms: [vm("web", { clusterName: "c1" }), vm("db", { hostName: "solo" }), vm("lost", { hostName: "gone" })],
      }),
      NOW,
    );
    expect(f.hosts.map((h) => [h.name, h.cluster])).toEqual([
      ["n1", "c1"],
      ["n2", "c1"],
      ["solo", ""],
    ]);
    expect(f.vms.map((v) => [v.name, v.declared, v.host, v.cluster])).toEqual([
      ["web", true, "", "c1"],
      ["db", true, "solo", ""],
      ["lost", true, "gone", ""],
      ["ghost", false, "n1", "c1"],
      ["stray", false, "solo", ""],
    ]);
    const tree = buildTree(f);
    expect(ancestors(tree, "vm:web")).toEqual(["cluster:c1", "fabric"]);
    expect(ancestors(tree, "host:n2")).toEqual(["cluster:c1", "fabric"]);
    expect(ancestors(tree, "vm:db")).toEqual(["host:solo", "standalone", "fabric"]);
    expect(ancestors(tree, "vm:lost")).toEqual(["unplaced", "fabric"]);
    expect(ancestors(tree, "settings:Domain & DNS")).toEqual(["settings"]);
    const shown = visibleRows(tree.roots, { fabric: true, standalone: true }).map((r) => r.node.id);
    expect(shown.slice(0, 4)).toEqual(["fabric", "cluster:c1", "standalone", "host:solo"]);
    expect(shown).not.toContain("vm:db");
    expect(shown).toContain("settings");
    expect(shown).not.toContain("settings:Profile");
  });

  it("reuses every piece whose lists did not change", () => {
    const base = lists({ hosts: [host("h1")], vms: [vm("a", { hostName: "h1" })], jobs: [job({ kind: "Resync" })] });
    const first = buildFleet(base, NOW);
    const again = buildFleet({ ...base, events: [] }, NOW + 5000, first);
    expect(again.hosts).toBe(first.hosts);
    expect(again.vms).toBe(first.vms);
    expect(again.clusters).toBe(first.clusters);
    expect(again.journal).not.toBe(first.journal); // events changed
    const newVMs = buildFleet({ ...base, vms: [vm("b", { hostName: "h1" })] }, NOW, first);
    expect(newVMs.hosts).toBe(first.hosts);
    expect(newVMs.vms).not.toBe(first.vms);
    expect(newVMs.vmByName.has("b")).toBe(true);
  });

  it("journals jobs and events newest first", () => {
    const j = buildJournal(
      [job({ id: "1", updatedAt: iso(3000) }), job({ id: "2", updatedAt: iso(1000) })],
      [{ id: "e", time: iso(2000), severity: "info", kind: "HostOnline", objectType: "host", objectName: "h1", message: "" }],
    );
    expect(j.map((e) => e.key)).toEqual(["job:2", "event:e", "job:1"]);
  });

  it("searches names, those beginning with the text first", () => {
    const f = buildFleet(
      lists({ hosts: [host("web-host"), host("db1")], vms: [vm("web1", {}), vm("my-web", {}), vm("x", {})] }),
      NOW,
    );
    expect(search(f, "WEB").map((r) => r.id)).toEqual(["host:web-host", "vm:web1", "vm:my-web"]);
    expect(search(f, "  ")).toEqual([]);
  });

  it.each([
    ["fabric", "Hosts", "Hosts"],
    ["fabric", "Snapshots", "Summary"],
    ["vm:a", "Snapshots", "Snapshots"],
    ["host:a", "Console", "Console"],
    ["cluster:a", "Capacity", "Capacity"],
    ["template:t", "Activity", "Activity"],
    ["site:s", "Activity", "Summary"],
    ["settings:Profile", "Hosts", "Summary"],
  ])("node %s keeps tab %s as %s", (node, tab, want) => {
    expect(tabFor(node, tab)).toBe(want);
  });
});

describe("tasks panel", () => {
  const jobs = [
    job({ id: "run", state: "Running", updatedAt: iso(100_000) }),
    job({ id: "new", state: "Succeeded", updatedAt: iso(1000) }),
    job({ id: "old", state: "Failed", updatedAt: iso(100_000) }),
    job({ id: "gone", state: "Cancelled", updatedAt: iso(100_000) }),
  ];
  it.each([
    [0, ["run", "new", "old", "gone"]],
    [NOW - 50_000, ["run", "new"]],
    [NOW + 1, ["run"]],
  ])("cleared at %i shows %j", (clearedAt, want) => {
    expect(visibleTasks(jobs, clearedAt).map((j) => j.id)).toEqual(want);
  });
});

describe("loading", () => {
  let calls: { url: string; headers: Headers; credentials?: string }[];
  let answers: Record<string, () => Response>;

  beforeEach(() => {
    setApiBase("http://centre.test");
    setToken("tok");
    calls = [];
    answers = {};
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit = {}) => {
        calls.push({ url, headers: new Headers(init.headers), credentials: init.credentials });
        const path = url.replace("http://centre.test", "");
        const a = answers[path];
        if (a) return a();
        if (path === "/healthz") return new Response('{"status":"ok","version":"9.9.9"}');
        if (path === "/api/v1/certs") return new Response('{"tlsEnabled":true,"agents":[]}');
        return new Response("[]");
      }),
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  it("issues the 17 GETs and /healthz without credentials", async () => {
    const l = await loadWendrelData();
    const paths = calls.map((c) => c.url.replace("http://centre.test", "")).sort();
    expect(paths).toEqual([...LIST_ROUTES.map(([, p]) => p), "/healthz"].sort());
    expect(paths).toHaveLength(18);
    for (const c of calls) {
      const health = c.url.endsWith("/healthz");
      expect(c.headers.get("authorization")).toBe(health ? null : "Bearer tok");
      if (health) expect(c.credentials).toBe("omit");
    }
    expect(l.health.version).toBe("9.9.9");
    expect(l.certs?.tlsEnabled).toBe(true);
  });

  it.each(["/api/v1/hosts", "/api/v1/clusters", "/api/v1/vms"])("fails when %s fails", async (path) => {
    answers[path] = () => new Response('{"error":"internal error"}', { status: 500 });
    await expect(loadWendrelData()).rejects.toThrow(`${path} → 500`);
  });

  it("loads the optional lists as empty when they fail", async () => {
    for (const [, path, kind] of LIST_ROUTES) {
      if (kind !== "required") answers[path] = () => new Response('{"error":"not implemented yet"}', { status: 501 });
    }
    answers["/healthz"] = () => new Response("down", { status: 503 });
    const l = await loadWendrelData();
    expect(l.jobs).toEqual([]);
    expect(l.migrations).toEqual([]);
    expect(l.runbookRuns).toEqual([]);
    expect(l.certs).toBeNull();
    expect(l.health).toEqual({});
    expect(buildFleet(l, NOW).version).toBe("unknown");
  });

  it("keeps a list's object while its reply text is unchanged", async () => {
    const memo = newMemo();
    let hosts = "[]";
    answers["/api/v1/hosts"] = () => new Response(hosts);
    const a = await loadWendrelData(memo);
    const b = await loadWendrelData(memo);
    expect(b.hosts).toBe(a.hosts);
    expect(b.vms).toBe(a.vms);
    expect(b.templates).toBe(a.templates);
    hosts = JSON.stringify([host("h1")]);
    const c = await loadWendrelData(memo);
    expect(c.hosts).not.toBe(a.hosts);
    expect(c.vms).toBe(a.vms);
  });
});
