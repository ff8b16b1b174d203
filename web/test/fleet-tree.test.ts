// The scoped nodes the fleet adds to the tree, and the activity of one
// object.
import { describe, expect, it } from "vitest";
import type { Cluster, HostView, Job } from "../src/api/types";
import { buildFleet, buildJournal, type Lists } from "../src/state/fleet";
import { buildTree, tabsOf } from "../src/state/nav";
import { activityOf, splitScoped } from "../src/ui/fleet/model";

const ZERO = "0001-01-01T00:00:00Z";
const meta = (name: string) => ({ name, uid: "", generation: 1, createdAt: ZERO, updatedAt: ZERO });

function host(name: string, spec: Record<string, unknown> = {}, status?: Record<string, unknown>): HostView {
  return {
    name,
    uid: "",
    hasDesired: true,
    desired: { meta: meta(name), spec: { fqdn: name, networking: {}, ...spec } as never, status: {} as never },
    hasStatus: !!status,
    status: (status ?? {}) as never,
    lastContact: ZERO,
    online: !!status,
  };
}

function lists(over: Partial<Lists>): Lists {
  return {
    hosts: [], clusters: [], vms: [], secrets: [], jobs: [], sites: [], dvports: [], vmfolders: [], templates: [], events: [],
    alarms: [], clusterUpdates: [], runbooks: [], runbookRuns: [], migrationSources: [], migrations: [], certs: null, health: {},
    ...over,
  };
}

describe("scoped nodes", () => {
  const c1: Cluster = {
    meta: meta("c1"),
    spec: { members: ["h1"], managementIP: "", witness: {} as never, volumes: [{ name: "CSV1" }], switches: [{ name: "SET1", hostNICs: {} }] },
    status: { phase: "Ready", csvs: [{ name: "CSV1" }, { name: "CSV2" }] } as never,
  };
  const f = buildFleet(
    lists({
      hosts: [
        host("h1", { clusterMembership: { clusterName: "c1" } }),
        host("solo", { networking: { switches: [{ name: "External" }] } }, { phase: "Ready", resources: { switches: ["External", "Internal"], volumes: [{ name: "C:", path: "C:\\" }, { name: "CSV", path: "C:\\ClusterStorage\\x", shared: true }] } }),
      ],
      clusters: [c1],
      dvports: [
        { name: "web", clusterName: "c1", switchName: "SET1", vlanId: 10 },
        { name: "lab", hostName: "solo", switchName: "External", vlanId: 0 },
        { name: "old", switchName: "SET1", vlanId: 5 },
      ],
      vmfolders: [{ name: "prod", clusterName: "c1" }, { name: "gone", hostName: "nowhere" }],
    }),
    0,
  );
  const tree = buildTree(f);
  const kids = (id: string) => tree.byId.get(id)!.children.map((n) => n.id);

  it("puts each under its cluster or host, with the scope in the id", () => {
    expect(kids("cluster:c1")).toEqual(["host:h1", "folder:c1/prod", "volume:c1/CSV1", "volume:c1/CSV2", "switch:c1/SET1", "dvport:c1/web"]);
    expect(kids("host:solo")).toEqual(["switch:solo/External", "switch:solo/Internal", "dvport:solo/lab", "drive:solo/C:"]);
    // A folder of a host the centre does not know keeps its scope.
    expect(kids("unscoped")).toEqual(["folder:nowhere/gone", "dvport:old"]);
  });

  it.each(["folder:c1/prod", "volume:c1/CSV1", "switch:c1/SET1", "dvport:c1/web", "drive:solo/C:", "site:north"])("%s has only a Summary", (id) => {
    expect(tabsOf(id)).toEqual(["Summary"]);
  });

  it("splits a scoped name at its first slash", () => {
    expect(splitScoped("h1/C:")).toEqual({ scope: "h1", name: "C:" });
    expect(splitScoped("c1/a/b")).toEqual({ scope: "c1", name: "a/b" });
    expect(splitScoped("old")).toEqual({ scope: "", name: "old" });
  });
});

describe("activity of one object", () => {
  const job = (id: string, hostName: string, params: Record<string, string> = {}): Job => ({
    id, hostName, kind: "Resync", params, state: "Pending", createdAt: ZERO, updatedAt: `2025-06-01T12:00:0${id}Z`,
  });
  const journal = buildJournal(
    [job("1", "h1"), job("2", "H2"), job("3", "h2", { vm: "v1" }), job("4", "h9")],
    [{ id: 7, time: "2025-06-01T12:00:05Z", kind: "HostOffline", objectName: "c1", severity: "warning", message: "" } as never],
  );
  it.each([
    [{ hosts: ["h1", "h2"], names: ["c1"] }, ["job:3", "job:2", "job:1", "event:7"].sort()],
    [{ vm: "v1", names: ["v1"] }, ["job:3"]],
    [{ hosts: ["h9"], names: ["h9"] }, ["job:4"]],
  ])("%j", (match, want) => {
    expect(activityOf(journal, match).map((e) => e.key).sort()).toEqual(want);
  });
});
