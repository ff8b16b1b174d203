// The fleet's flow builders, whole-record writes, job parameters, header
// reduction, thumbnail back-off, drift and quiet texts: pure functions,
// checked against the calls and texts they must give.
import { describe, expect, it } from "vitest";
import type { Cluster, Host, HostView, VM } from "../src/api/types";
import {
  addNodeCalls,
  adoptVolumeCall,
  assignSiteCall,
  EMPTY_NEW_CLUSTER,
  EMPTY_NEW_HOST,
  editVMMetaCall,
  ejectISOCall,
  evictCall,
  latin1,
  newClusterCalls,
  newHostOnboard,
  newHostPut,
  parseTags,
  reconcileCalls,
  specEditCall,
  switchTakesFrom,
  thumbnailDelay,
  validateNewHost,
  type NewClusterInput,
  type NewHostInput,
} from "../src/ui/fleet/flows";
import { JOB_KINDS, jobParams, VM_JOB_KINDS } from "../src/ui/fleet/jobs";
import { driftText, hostDriftText, quietText } from "../src/ui/fleet/model";

const ZERO = "0001-01-01T00:00:00Z";
const NOW = Date.parse("2025-06-01T12:00:00Z");
const meta = (name: string, extra: Record<string, unknown> = {}) => ({ name, uid: "u", generation: 3, createdAt: ZERO, updatedAt: ZERO, ...extra });

function hostRec(name: string, spec: Record<string, unknown> = {}, labels?: Record<string, string>): Host {
  return { meta: meta(name, labels ? { labels } : {}), spec: { fqdn: `${name}.lab`, networking: {}, ...spec } as never, status: {} as never };
}

function view(name: string, over: Partial<HostView> = {}, status: Record<string, unknown> = {}): HostView {
  return {
    name,
    uid: "",
    hasDesired: true,
    desired: hostRec(name),
    hasStatus: true,
    status: { phase: "Ready", observedGeneration: 3, rebootRequired: false, ...status } as never,
    lastContact: ZERO,
    online: true,
    ...over,
  };
}

function clusterRec(name: string, spec: Record<string, unknown>, status: Record<string, unknown> = {}): Cluster {
  return { meta: meta(name), spec: spec as never, status: { phase: "Ready", ...status } as never };
}

function vmRec(labels: Record<string, string>, annotations: Record<string, string> = {}, spec: Record<string, unknown> = {}): VM {
  return {
    meta: meta("web 1", { labels, annotations }),
    spec: { placement: { clusterName: "c1" }, processorCount: 2, memoryStartupBytes: 1 << 30, desiredPowerState: "Running", ...spec } as never,
    status: { phase: "Ready" } as never,
  };
}

const host = (over: Partial<NewHostInput>): NewHostInput => ({ ...EMPTY_NEW_HOST, ...over });

describe("New host", () => {
  it.each([
    [{ name: "" }, "Registration name is required when not deploying (there is no host to query for it)."],
    [{ name: "  " }, "Registration name is required when not deploying (there is no host to query for it)."],
    [{ deploy: true, address: " " }, "Address is required to deploy the agent."],
    [{ deploy: true, address: "10.0.0.5" }, "Pick a stored credential or enter a username and password."],
    [{ deploy: true, address: "10.0.0.5", username: "admin" }, "Pick a stored credential or enter a username and password."],
    [{ name: "h1", domain: "lab.test" }, "Pick a credential for the domain join, or clear the domain."],
    [{ name: "h1" }, ""],
    [{ deploy: true, address: "10.0.0.5", credentialSecret: "winrm" }, ""],
    [{ deploy: true, address: "10.0.0.5", username: "admin", password: "pw" }, ""],
  ])("validates %j", (over, want) => {
    expect(validateNewHost(host(over))).toBe(want);
  });

  it("declares without deploying: everything given, and the site label", () => {
    const i = host({
      name: "h1",
      fqdn: "h1.lab.test",
      computerName: "H1",
      cluster: "c1",
      rebootPolicy: "Never",
      mgmtAdapter: "NIC1",
      mgmtAddress: "10.0.0.21/24",
      mgmtGateway: "10.0.0.1",
      domain: "lab.test",
      domainCredential: "joiner",
      site: "north",
    });
    expect(newHostOnboard(i)).toBeNull();
    expect(newHostPut(i)).toEqual({
      calls: [
        {
          method: "PUT",
          path: "/api/v1/hosts/h1",
          body: {
            meta: { labels: { site: "north" } },
            spec: {
              fqdn: "h1.lab.test",
              enableHyperVRole: true,
              rebootPolicy: "Never",
              networking: {},
              computerName: "H1",
              clusterMembership: { clusterName: "c1" },
              managementNIC: { adapterName: "NIC1", ipConfig: { address: "10.0.0.21/24", gateway: "10.0.0.1" } },
              domainJoin: { domainName: "lab.test", credentialSecret: "joiner" },
            },
          },
        },
      ],
    });
  });

  it("the smallest declaration carries no action name and no labels", () => {
    const plan = newHostPut(host({ name: "h2" }));
    expect(plan.calls).toEqual([
      { method: "PUT", path: "/api/v1/hosts/h2", body: { spec: { fqdn: "", enableHyperVRole: true, rebootPolicy: "IfNeeded", networking: {} } } },
    ]);
  });

  it.each([
    // deploying input, onboarding call, reply, the PUT's path and fqdn (or the error)
    [
      { address: "10.0.0.5", credentialSecret: "winrm" },
      { method: "POST", path: "/api/v1/hosts/onboard", body: { address: "10.0.0.5", credentialSecret: "winrm" } },
      { host: "HV01", fqdn: "hv01.lab.test" },
      ["/api/v1/hosts/HV01", "hv01.lab.test"],
    ],
    [
      { name: "h 1", fqdn: "given.lab.test", address: " 10.0.0.6 ", username: " admin ", password: "pw" },
      { method: "POST", path: "/api/v1/hosts/h%201/onboard", body: { address: "10.0.0.6", username: "admin", password: "pw" } },
      { fqdn: "reported.lab.test" },
      ["/api/v1/hosts/h%201", "given.lab.test"],
    ],
    [
      { name: "h3", address: "10.0.0.7", credentialSecret: "winrm" },
      { method: "POST", path: "/api/v1/hosts/h3/onboard", body: { address: "10.0.0.7", credentialSecret: "winrm" } },
      { host: "H3-REAL", fqdn: "h3.lab.test" },
      ["/api/v1/hosts/H3-REAL", "h3.lab.test"],
    ],
    [
      { address: "10.0.0.8", credentialSecret: "winrm" },
      { method: "POST", path: "/api/v1/hosts/onboard", body: { address: "10.0.0.8", credentialSecret: "winrm" } },
      { fqdn: "x.lab.test" },
      "Could not determine the host name.",
    ],
  ])("deploys %j", (over, onboard, reply, want) => {
    const i = host({ deploy: true, ...over });
    expect(validateNewHost(i)).toBe("");
    expect(newHostOnboard(i)).toEqual(onboard);
    const plan = newHostPut(i, reply);
    if (typeof want === "string") {
      expect(plan).toEqual({ error: want });
      return;
    }
    expect(plan.calls).toHaveLength(1);
    const call = plan.calls![0];
    expect(call.path).toBe(want[0]);
    expect((call.body as { spec: { fqdn: string } }).spec.fqdn).toBe(want[1]);
    expect(call.action).toBeUndefined();
  });
});

describe("New cluster", () => {
  const cl = (over: Partial<NewClusterInput>): NewClusterInput => ({ ...EMPTY_NEW_CLUSTER, name: "c1", managementIP: "10.0.0.50", ...over });

  it("needs a member", () => {
    expect(newClusterCalls(cl({ members: [] }), [], [])).toEqual({ error: "No members selected." });
  });

  it("with Storage Spaces Direct resets every member's pool disks first, failures ignored", () => {
    const plan = newClusterCalls(cl({ members: ["a", "b"], storage: "S2D", volumes: [{ name: "CSV1" }] }), [], []);
    expect(plan.calls).toEqual([
      { method: "POST", path: "/api/v1/jobs", body: { hostName: "a", kind: "ResetPoolDisks", params: {} }, optional: true },
      { method: "POST", path: "/api/v1/jobs", body: { hostName: "b", kind: "ResetPoolDisks", params: {} }, optional: true },
      {
        method: "PUT",
        path: "/api/v1/clusters/c1",
        body: { spec: { members: ["a", "b"], managementIP: "10.0.0.50", enableS2D: true, volumes: [{ name: "CSV1" }], storage: { kind: "S2D" } } },
      },
    ]);
  });

  it("with iSCSI prunes only the members holding portals it does not declare", () => {
    const members = [
      view("a", {}, { iscsi: { portals: ["10.1.0.1", "10.9.9.9"] } }),
      view("b", {}, { iscsi: { portals: ["10.1.0.1"] } }),
      view("c", { hasStatus: false }),
    ];
    const plan = newClusterCalls(cl({ members: ["a", "b", "c"], storage: "iSCSI", portals: ["10.1.0.1"], targets: ["iqn.t1", "iqn.t2"], site: "north" }), members, []);
    expect(plan.calls).toEqual([
      { method: "POST", path: "/api/v1/jobs", body: { hostName: "a", kind: "PruneISCSIPortals", params: { portals: "10.1.0.1", targets: "iqn.t1,iqn.t2" } }, optional: true },
      {
        method: "PUT",
        path: "/api/v1/clusters/c1",
        body: {
          meta: { labels: { site: "north" } },
          spec: {
            members: ["a", "b", "c"],
            managementIP: "10.0.0.50",
            enableS2D: false,
            volumes: [],
            storage: { kind: "iSCSI", iscsi: { portals: ["10.1.0.1"], targets: ["iqn.t1", "iqn.t2"] } },
          },
        },
      },
    ]);
  });

  it("with a switch taking adapters releases them on the hosts that used them", () => {
    const a = view("a", { desired: hostRec("a", { managementNIC: { adapterName: "nic2", ipConfig: { address: "10.0.0.21/24" } }, networking: { nicConfigs: [{ adapterName: "NIC1", ipConfig: { address: "10.2.0.1/24" } }, { adapterName: "NIC3", ipConfig: { address: "10.3.0.1/24" } }] } }) });
    const b = view("b", { desired: hostRec("b", { networking: { nicConfigs: [{ adapterName: "NIC9", ipConfig: { address: "10.9.0.1/24" } }] } }) });
    const input = cl({ members: ["a", "b"], switchName: "SET1", allowManagementOS: true, mtuBytes: 0, hostNICs: { a: ["NIC1", "NIC2"], b: ["NIC1"] } });
    expect(switchTakesFrom(input)).toEqual(["a", "b"]);
    const plan = newClusterCalls(input, [], [a, b]);
    const calls = plan.calls!;
    expect(calls.map((c) => [c.method, c.path, c.action, !!c.optional])).toEqual([
      ["PUT", "/api/v1/clusters/c1", undefined, false],
      ["PUT", "/api/v1/hosts/a", "ConfigureClusterSwitch", true],
    ]);
    const sw = (calls[0].body as { spec: { switches: Record<string, unknown>[] } }).spec.switches;
    expect(sw).toEqual([{ name: "SET1", allowManagementOS: true, hostNICs: { a: ["NIC1", "NIC2"], b: ["NIC1"] }, managementVNICs: [] }]);
    const putA = calls[1].body as Host;
    expect(putA.spec.managementNIC).toBeUndefined();
    expect(putA.spec.networking.nicConfigs).toEqual([{ adapterName: "NIC3", ipConfig: { address: "10.3.0.1/24" } }]);
    expect(putA.meta.name).toBe("a");
    // The mtu travels only above 0.
    const jumbo = newClusterCalls({ ...input, mtuBytes: 9014 }, [], []);
    expect((jumbo.calls![0].body as { spec: { switches: { mtuBytes?: number }[] } }).spec.switches[0].mtuBytes).toBe(9014);
  });
});

describe("Add node, evict, reconcile", () => {
  const c1 = (status: Record<string, unknown> = {}) =>
    clusterRec(
      "c1",
      {
        members: ["NODE1", "NODE2"],
        managementIP: "10.0.0.50",
        switches: [{ name: "SET1", hostNICs: {}, managementVNICs: [{ name: "Mgmt", hostIPs: { NODE1: "10.0.0.21/24" } }] }],
      },
      status,
    );

  it.each([
    // node, cluster status, reset, expected calls (method path action / job kind on host)
    ["node2", {}, false, ["PUT /api/v1/clusters/c1 ClusterAddNode", "job ClusterAddNode on NODE1 {node:node2}"]],
    ["NODE3", { nodes: [{ name: "node3", state: "Up" }] }, false, ["PUT /api/v1/clusters/c1 ClusterAddNode"]],
    ["NODE3", {}, true, ["PUT /api/v1/clusters/c1 ClusterAddNode", "job ClusterAddNode on NODE1 {node:NODE3}", "job ResetPoolDisks on NODE3 {} optional"]],
  ])("adds %s (reported %j, reset %s)", (node, status, reset, want) => {
    const before = c1(status);
    const plan = addNodeCalls(before, { node, via: "NODE1", resetDisks: reset, addresses: [{ switchName: "SET1", vnic: "Mgmt", address: "10.0.0.23/24" }] });
    const got = plan.calls!.map((c) => {
      if (c.path === "/api/v1/jobs") {
        const b = c.body as { hostName: string; kind: string; params: Record<string, string> };
        const p = Object.entries(b.params).map(([k, v]) => `${k}:${v}`).join(",");
        return `job ${b.kind} on ${b.hostName} {${p}}${c.optional ? " optional" : ""}`;
      }
      return `${c.method} ${c.path} ${c.action}`;
    });
    expect(got).toEqual(want);
    const put = plan.calls![0].body as Cluster;
    expect(put.spec.members).toEqual(node === "node2" ? ["NODE1", "NODE2"] : ["NODE1", "NODE2", node]);
    expect(put.spec.switches![0].managementVNICs![0].hostIPs).toEqual({ NODE1: "10.0.0.21/24", [node]: "10.0.0.23/24" });
    // The record read is not changed in place.
    expect(before.spec.members).toEqual(["NODE1", "NODE2"]);
  });

  it("evicts through the chosen member", () => {
    expect(evictCall("NODE1", "NODE2")).toEqual({ method: "POST", path: "/api/v1/jobs", body: { hostName: "NODE1", kind: "ClusterEvict", params: { node: "NODE2" } } });
  });

  it("reconciles a host, and every declared member of a cluster", () => {
    expect(reconcileCalls({ host: "h 1" })).toEqual([{ method: "POST", path: "/api/v1/jobs", body: { hostName: "h 1", kind: "Resync", params: {} } }]);
    expect(reconcileCalls({ cluster: c1() }).map((c) => (c.body as { hostName: string }).hostName)).toEqual(["NODE1", "NODE2"]);
    expect(reconcileCalls({ cluster: clusterRec("empty", { members: null }) })).toEqual([]);
  });
});

describe("whole-record writes", () => {
  it.each([
    ["north", { site: "north", role: "edge" }],
    ["", { role: "edge" }],
  ])("site %j", (site, labels) => {
    const rec = hostRec("h1", {}, { site: "south", role: "edge" });
    const call = assignSiteCall("hosts", rec, site);
    expect(call.method).toBe("PUT");
    expect(call.path).toBe("/api/v1/hosts/h1");
    expect(call.action).toBe("AssignSite");
    expect((call.body as Host).meta.labels).toEqual(labels);
    expect((call.body as Host).spec).toEqual(rec.spec);
    expect(rec.meta.labels).toEqual({ site: "south", role: "edge" });
  });

  it.each([
    // labels before, folder, notes, tags → labels after, notes after
    [{ site: "north", folder: "old", env: "prod", owner: "ann" }, "web", "patched", { tier: "1" }, { site: "north", folder: "web", tier: "1" }, "patched"],
    [{ folder: "old", env: "prod" }, "", "", {}, {}, undefined],
    [{}, "db", "", { site: "x", folder: "y", env: "test" }, { folder: "db", env: "test" }, undefined],
  ])("metadata %#", (before, folder, notes, tags, labels, notesAfter) => {
    const vm = vmRec(before, { notes: "was", other: "kept" });
    const call = editVMMetaCall(vm, { folder, notes, tags });
    expect(call.path).toBe("/api/v1/vms/web%201");
    expect(call.action).toBe("EditVMMeta");
    const out = call.body as VM;
    expect(out.meta.labels).toEqual(labels);
    expect(out.meta.annotations?.notes).toBe(notesAfter);
    expect(out.meta.annotations?.other).toBe("kept");
    expect(out.spec).toEqual(vm.spec);
  });

  it("reads tags from key=value lines", () => {
    expect(parseTags("env=prod\n owner = ann \nflag\n\n")).toEqual({ env: "prod", owner: "ann", flag: "" });
  });

  it("ejects the ISO with no action name, the rest of the desired VM as read", () => {
    const vm = vmRec({}, {}, { isoPath: "C:\\iso\\win.iso", tpm: true });
    const call = ejectISOCall(vm);
    expect(call.action).toBeUndefined();
    expect(call.method).toBe("PUT");
    expect((call.body as VM).spec.isoPath).toBeUndefined();
    expect((call.body as VM).spec.tpm).toBe(true);
    expect(vm.spec.isoPath).toBe("C:\\iso\\win.iso");
  });

  it("replaces one part of a spec, or removes it", () => {
    const rec = hostRec("h1", { bmc: { address: "old", credentialSecret: "s" } });
    const set = specEditCall("hosts", rec, ["bmc"], { address: "10.0.0.9", credentialSecret: "bmc" }, "ConfigureHostBMC");
    expect(set.action).toBe("ConfigureHostBMC");
    expect((set.body as Host).spec.bmc).toEqual({ address: "10.0.0.9", credentialSecret: "bmc" });
    const nested = specEditCall("hosts", rec, ["networking", "switches"], [{ name: "SET" }], "ConfigureSwitch");
    expect((nested.body as Host).spec.networking.switches).toEqual([{ name: "SET" }]);
    const gone = specEditCall("hosts", rec, ["bmc"], undefined, "ConfigureHostBMC");
    expect("bmc" in (gone.body as Host).spec).toBe(false);
  });
});

describe("job parameters", () => {
  it.each([
    ["Resync", {}, {}],
    ["RebootHost", { drain: true }, { drain: "true" }],
    ["RebootHost", { drain: false }, {}],
    ["ShutdownHost", { drain: true }, { drain: "true" }],
    ["ClusterAddNode", { node: "n3" }, { node: "n3" }],
    ["ClusterEvict", { node: "n2" }, { node: "n2" }],
    ["ClusterMoveGroup", { group: "SQL", node: "n1" }, { group: "SQL", node: "n1" }],
    ["ClusterMoveCSV", { volume: "CSV1", node: "n2" }, { volume: "CSV1", node: "n2" }],
    ["ClusterValidate", {}, {}],
    ["ClusterStartCoreGroup", {}, {}],
    ["ClusterUpdateFunctionalLevel", {}, {}],
    ["ClusterLog", {}, { span: "15", filter: "" }],
    ["ClusterLog", { span: "60", filter: "Resource" }, { span: "60", filter: "Resource" }],
    ["ClusterClearQuarantine", { node: "n2" }, { node: "n2" }],
    ["ClusterVolumeOnline", { volume: "CSV1" }, { volume: "CSV1" }],
    ["RemoveCSV", { volume: "CSV2" }, { volume: "CSV2" }],
    ["RemoveReplicaBroker", { group: "Broker" }, { group: "Broker" }],
    ["RemoveReplicaBroker", {}, {}],
    ["RemoveSwitch", { switch: "SET1" }, { switch: "SET1" }],
    ["ResetPoolDisks", {}, {}],
    ["RepairPool", {}, {}],
    ["RebuildPool", {}, {}],
    ["ReleasePoolDisks", {}, {}],
    ["ReleasePoolDisks", { deviceId: "3" }, { deviceId: "3" }],
    ["DestroyS2D", { wipeDisks: true }, { wipeDisks: "true" }],
    ["DestroyS2D", {}, { wipeDisks: "false" }],
    ["CreateVolumeInFreeSpace", { deviceId: "2", driveLetter: "E" }, { deviceId: "2", driveLetter: "E" }],
    ["CreateVolumeInFreeSpace", { deviceId: "2", driveLetter: "E", sizeBytes: "107374182400", label: "Data" }, { deviceId: "2", driveLetter: "E", sizeBytes: "107374182400", label: "Data" }],
    ["FormatDisk", { deviceId: "4" }, { deviceId: "4" }],
    ["FormatDiskDrive", { deviceId: "4", driveLetter: "F" }, { deviceId: "4", driveLetter: "F" }],
    ["FormatVolume", { driveLetter: "G" }, { driveLetter: "G" }],
    ["ResetISCSIInitiator", {}, {}],
    ["ISCSIRediscover", {}, {}],
    ["RepairISCSIPortals", {}, {}],
    ["PruneISCSIPortals", { portals: "10.1.0.1, 10.1.0.2", targets: ["iqn.a", "iqn.b"] }, { portals: "10.1.0.1,10.1.0.2", targets: "iqn.a,iqn.b" }],
    ["DisconnectISCSITarget", { target: "iqn.a" }, { target: "iqn.a" }],
    ["ClearISCSIFavourites", { targets: "iqn.a iqn.b" }, { targets: "iqn.a,iqn.b" }],
    ["AdoptISCSIDisk", { cluster: "c1", volume: "CSV3", mode: "keep" }, { cluster: "c1", volume: "CSV3", mode: "keep" }],
    ["TestJumboPath", { mtu: "9014", targets: "10.2.0.2,10.2.0.3" }, { mtu: "9014", targets: "10.2.0.2,10.2.0.3" }],
    ["RepairHostDNS", {}, {}],
    ["RepairHostDNS", { dns: "10.0.0.2" }, { dns: "10.0.0.2" }],
    ["RepairNetworkProfile", {}, {}],
    ["ScanImportableVMs", {}, {}],
    ["ScanImportableVMs", { path: "D:\\VMs" }, { path: "D:\\VMs" }],
    ["ImportVM", { path: "D:\\VMs\\a.vmcx", mode: "copy", cluster: "c1", applyFixes: true }, { path: "D:\\VMs\\a.vmcx", mode: "copy", cluster: "c1", applyFixes: "true", discardSavedState: "false" }],
    ["ImportVM", { path: "D:\\VMs\\a.vmcx", mode: "register" }, { path: "D:\\VMs\\a.vmcx", mode: "register", cluster: "", applyFixes: "false", discardSavedState: "false" }],
    ["VMCheckpoint", {}, { name: "" }],
    ["VMCheckpoint", { name: "before patch" }, { name: "before patch" }],
    ["VMApplyCheckpoint", { name: "cp1" }, { name: "cp1" }],
    ["VMRemoveCheckpoint", { name: "cp1" }, { name: "cp1" }],
    ["VMExport", {}, { path: "C:\\wendrel\\exports" }],
    ["VMExport", { path: "E:\\out" }, { path: "E:\\out" }],
    ["ClusterMoveVM", { node: "n2" }, { node: "n2" }],
    ["MigrateVM", { destHost: "h2", destPath: "D:\\VMs" }, { destHost: "h2", destPath: "D:\\VMs" }],
    ["VMDiscardSavedState", {}, {}],
    ["VMDiscardSavedStateAndStart", {}, {}],
  ])("%s %j", (kind, values, want) => {
    const got = jobParams(kind, values);
    expect(got.error).toBeUndefined();
    expect(got.params).toEqual(want);
    for (const v of Object.values(got.params)) expect(typeof v).toBe("string");
  });

  it("covers every kind the console queues", () => {
    expect(Object.keys(VM_JOB_KINDS).sort()).toEqual(
      ["ClusterMoveVM", "MigrateVM", "VMApplyCheckpoint", "VMCheckpoint", "VMDiscardSavedState", "VMDiscardSavedStateAndStart", "VMExport", "VMRemoveCheckpoint"].sort(),
    );
    expect(Object.keys(JOB_KINDS).sort()).toEqual(
      [
        "Resync", "RebootHost", "ShutdownHost", "ClusterAddNode", "ClusterEvict", "ClusterMoveGroup", "ClusterMoveCSV",
        "ClusterValidate", "ClusterStartCoreGroup", "ClusterUpdateFunctionalLevel", "ClusterLog", "ClusterClearQuarantine",
        "ClusterVolumeOnline", "RemoveCSV", "RemoveReplicaBroker", "RemoveSwitch", "ResetPoolDisks", "RepairPool",
        "RebuildPool", "ReleasePoolDisks", "DestroyS2D", "CreateVolumeInFreeSpace", "FormatDisk", "FormatDiskDrive",
        "FormatVolume", "ResetISCSIInitiator", "ISCSIRediscover", "RepairISCSIPortals", "PruneISCSIPortals",
        "DisconnectISCSITarget", "ClearISCSIFavourites", "AdoptISCSIDisk", "TestJumboPath", "RepairHostDNS",
        "RepairNetworkProfile", "ScanImportableVMs", "ImportVM",
      ].sort(),
    );
  });

  it.each([
    ["ClusterMoveGroup", { group: "SQL" }, "To node is required."],
    ["FormatVolume", {}, "Drive letter is required."],
    ["CreateVolumeInFreeSpace", { deviceId: "2", driveLetter: "E", sizeBytes: "10 GB" }, "Size (bytes, empty: all free space): a whole number, please."],
    ["TestJumboPath", { mtu: "9014" }, "Target addresses is required."],
    ["Nope", {}, "unknown job kind Nope"],
  ])("refuses %s %j", (kind, values, error) => {
    expect(jobParams(kind, values).error).toBe(error);
  });
});

describe("header values", () => {
  it.each([
    ["CSV1", "CSV1"],
    ["Données", "Données"],
    ["vol—☃ 1", "vol 1"],
    ["日本", ""],
    ["a\r\nb", "ab"],
  ])("%j keeps %j", (text, want) => {
    expect(latin1(text)).toBe(want);
  });

  it("the adoption's action is the Latin-1 part of the name, never a character fetch refuses", () => {
    const call = adoptVolumeCall("c 1", "Vol☃ume", "SER-1");
    expect(call).toEqual({
      method: "POST",
      path: "/api/v1/clusters/c%201/adopt-volume",
      body: { volume: "Vol☃ume", serial: "SER-1" },
      action: "declare volume Volume",
    });
    expect(() => new Headers({ "X-Wendrel-Action": call.action! })).not.toThrow();
  });
});

describe("screen thumbnail", () => {
  it.each([
    [0, 3000],
    [1, 15000],
    [3, 15000],
    [4, 60000],
    [40, 60000],
  ])("after %i failures in a row waits %i ms", (failures, ms) => {
    expect(thumbnailDelay(failures)).toBe(ms);
  });
});

describe("drift and quiet texts", () => {
  it.each([
    [3, 3, false, "in sync"],
    [4, 3, false, "Reconcile to latest generation"],
    [4, 3, true, "Awaiting reboot (RebootPolicy)"],
    [1, undefined, false, "Reconcile to latest generation"],
    [0, 0, false, ""],
  ])("desired %s, observed %s, reboot %s", (d, o, r, want) => {
    expect(driftText(d, o, r)).toBe(want);
  });

  it("a declared host that never reported has everything to reconcile", () => {
    expect(hostDriftText(view("h1", { hasStatus: false }))).toBe("Reconcile to latest generation");
    expect(hostDriftText(view("h1", { hasDesired: false }))).toBe("");
  });

  const at = new Date(NOW - 120_000).toISOString();
  it.each([
    [{ online: true }, "", ""],
    [{ online: false, quiet: { reason: "shutdown", at, by: "ann" } }, "Up", "Shut down from the centre by ann 2 min ago"],
    [{ online: false, quiet: { reason: "rebooting", at, by: "system" } }, "", "Rebooting by system 2 min ago"],
    [{ online: false, quiet: { reason: "rebootOverdue", at: ZERO } }, "", "Reboot overdue"],
    [{ online: false }, "Up", "Agent offline · host up"],
    [{ online: false }, "Down", "Host down"],
    [{ online: false }, "", "Agent offline"],
  ])("quiet %j, node %j", (over, node, want) => {
    expect(quietText(view("h1", over as Partial<HostView>), node, NOW)).toBe(want);
  });
});

describe("bulk calls", () => {
  it("collect every failure into one text, and leave a single one as the centre sent it", async () => {
    const { runEach } = await import("../src/ui/fleet/run");
    const fail = (v: string) => (v === "ok" ? Promise.resolve() : Promise.reject(new Error(`refused ${v}`)));
    await expect(runEach(["a", "ok", "b"], (v) => v, fail)).rejects.toThrow("a: refused a; b: refused b");
    await expect(runEach(["a"], (v) => v, fail)).rejects.toThrow(/^refused a$/);
    await expect(runEach(["ok", "ok"], (v) => v, fail)).resolves.toBeUndefined();
  });
});
