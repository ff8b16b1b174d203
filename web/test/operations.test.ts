// The bodies of the long-running operations and the workload library,
// the rendering of a refusal's problems, the migration list's paging,
// and the import's two requests.
import { describe, expect, it } from "vitest";
import { ApiError } from "../src/api/client";
import { readText } from "../src/state/storage";
import {
  captureBody,
  cloneBody,
  deployTemplateBody,
  guestActivateBody,
  guestJoinBody,
  guestSetIPBody,
  importCall,
  isoDeployBody,
  moveStorageBody,
  renameBody,
} from "../src/ui/library/bodies";
import {
  clampPage,
  evacuationBody,
  failoverBody,
  migrationActionPath,
  migrationBody,
  pageRows,
  pageSizeOf,
  refusalLines,
  removeReplicaBody,
  runActionPath,
  runbookBody,
  runBody,
  sourceBody,
  updateBody,
  type EditorGroup,
  type EvacuationInput,
  type FailoverInput,
} from "../src/ui/operations/bodies";
import { choosePageSize, storedPageSize } from "../src/ui/operations/paging";

describe("operation bodies", () => {
  it.each([[true], [false]])("a rolling update with forceRebootAll %s", (f) => {
    expect(updateBody(f)).toEqual({ forceRebootAll: f });
  });

  const evac = (over: Partial<EvacuationInput>): EvacuationInput => ({
    name: " drain-h1 ",
    sourceKind: "host",
    source: "h1",
    targetKind: "cluster",
    target: "c2",
    destinationPath: " C:\\ClusterStorage\\Volume1 ",
    vms: [],
    strategy: "",
    concurrency: 0,
    continueOnFailure: false,
    ...over,
  });
  it.each([
    [{}, { meta: { name: "drain-h1" }, spec: { sourceHost: "h1", targetCluster: "c2", destinationPath: "C:\\ClusterStorage\\Volume1", continueOnFailure: false } }],
    [
      { sourceKind: "cluster", source: "c1", targetKind: "host", target: "h9", vms: ["a", " ", "b"], strategy: "copy", concurrency: 3, continueOnFailure: true },
      { meta: { name: "drain-h1" }, spec: { sourceCluster: "c1", targetHost: "h9", destinationPath: "C:\\ClusterStorage\\Volume1", vms: ["a", "b"], strategy: "copy", concurrency: 3, continueOnFailure: true } },
    ],
  ] as [Partial<EvacuationInput>, unknown][])("an evacuation %j", (over, want) => {
    expect(evacuationBody(evac(over))).toEqual(want);
  });

  it.each([
    [
      { name: "vc1", kind: "vCenter", address: " vc.lab ", credentialSecret: "vsphere", insecureTLS: false, datacenter: "" },
      { meta: { name: "vc1" }, spec: { address: "vc.lab", kind: "vCenter", credentialSecret: "vsphere" } },
    ],
    [
      { name: "esx", kind: "ESXi", address: "10.0.0.9", credentialSecret: "root", insecureTLS: true, datacenter: "DC1" },
      { meta: { name: "esx" }, spec: { address: "10.0.0.9", kind: "ESXi", credentialSecret: "root", insecureTLS: true, datacenter: "DC1" } },
    ],
  ] as const)("a migration source %j", (i, want) => {
    expect(sourceBody(i as never)).toEqual(want);
  });

  it("a migration: the record with its spec and options", () => {
    const base = {
      name: "",
      sourceName: "vc1",
      moRef: "vm-42",
      sourceVm: "web01",
      targetHost: "h1",
      targetCluster: "",
      destinationPath: " D:\\VMs ",
      newName: "",
      processorCount: 0,
      memoryStartupBytes: 0,
      keepMac: true,
      warm: false,
      startAfterCutover: true,
      networkMap: [],
    };
    expect(migrationBody(base)).toEqual({
      meta: { name: "web01" },
      spec: { sourceName: "vc1", moRef: "vm-42", targetHost: "h1", destinationPath: "D:\\VMs", sourceVm: "web01", keepMac: true, warm: false, startAfterCutover: true },
    });
    expect(
      migrationBody({ ...base, name: "m1", targetCluster: "c1", newName: "web01-hv", processorCount: 4, memoryStartupBytes: 8 * 2 ** 30, warm: true, networkMap: [{ sourceNetwork: "VM Network", dvport: "web" }] }).spec,
    ).toEqual({
      sourceName: "vc1",
      moRef: "vm-42",
      targetHost: "h1",
      destinationPath: "D:\\VMs",
      sourceVm: "web01",
      targetCluster: "c1",
      newName: "web01-hv",
      processorCount: 4,
      memoryStartupBytes: 8 * 2 ** 30,
      networkMap: [{ sourceNetwork: "VM Network", dvport: "web" }],
      keepMac: true,
      warm: true,
      startAfterCutover: true,
    });
  });

  it.each([
    ["Cutover", "m 1", "/api/v1/migrations/m%201/cutover"],
    ["CancelMigration", "m1", "/api/v1/migrations/m1/cancel"],
    ["RetryCleanup", "m1", "/api/v1/migrations/m1/cleanup"],
    ["ArchiveMigration", "m1", "/api/v1/migrations/m1/archive"],
    ["RetryMigration", "m1", "/api/v1/migrations/m1/retry"],
  ])("migration action %s on %j", (action, name, path) => {
    expect(migrationActionPath(action, name)).toBe(path);
  });

  it.each([
    ["HaltRun", "/api/v1/runbook-runs/ab12/halt"],
    ["ResumeRun", "/api/v1/runbook-runs/ab12/resume"],
    ["EndTest", "/api/v1/runbook-runs/ab12/end-test"],
  ])("run action %s", (action, path) => {
    expect(runActionPath(action, "ab12")).toBe(path);
  });

  it.each([
    ["Test", true],
    ["Planned", false],
    ["Unplanned", false],
  ] as const)("a %s run, dry %s", (mode, dry) => {
    expect(runBody(mode, dry)).toEqual({ mode, dryRun: dry });
  });

  it("a runbook from its editor: groups, gates, members and test isolation", () => {
    const member = { vmName: " web1 ", network: "", dvport: "", vlanId: "", recoveryPoint: "", guestAddress: "", guestGateway: "", guestDNS: "", guestCredential: "" };
    const groups: EditorGroup[] = [
      { name: "db", gateKind: "TCP", gateAddress: "10.0.0.5", gatePort: "1433", gateScript: "", timeoutSeconds: "600", continueOnMemberFailure: false, members: [{ ...member, vmName: "sql1", dvport: "db", vlanId: "20", recoveryPoint: "latest" }] },
      {
        name: "web",
        gateKind: "",
        gateAddress: "",
        gatePort: "",
        gateScript: "",
        timeoutSeconds: "",
        continueOnMemberFailure: true,
        members: [{ ...member, guestAddress: "10.1.0.5/24", guestGateway: "10.1.0.1", guestDNS: "10.1.0.2, 10.1.0.3", guestCredential: "guest" }],
      },
    ];
    expect(runbookBody({ name: " dr ", description: "site B", groups, isolationSwitch: "Isolated", removeOnTeardown: true })).toEqual({
      meta: { name: "dr" },
      spec: {
        description: "site B",
        groups: [
          { name: "db", gate: { kind: "TCP", address: "10.0.0.5", port: 1433 }, timeoutSeconds: 600, members: [{ vmName: "sql1", dvport: "db", vlanId: 20, recoveryPoint: "latest" }] },
          {
            name: "web",
            gate: {},
            continueOnMemberFailure: true,
            members: [{ vmName: "web1", guestNetwork: { address: "10.1.0.5/24", gateway: "10.1.0.1", dnsServers: ["10.1.0.2", "10.1.0.3"], credentialSecret: "guest" } }],
          },
        ],
        testIsolation: { switchName: "Isolated", removeOnTeardown: true },
      },
    });
  });

  const fo = (over: Partial<FailoverInput>): FailoverInput => ({ action: "test", recoveryPoint: "", network: "", dvport: "", vlan: "", ...over });
  it.each([
    [{}, { action: "test", vlan: 0 }],
    [{ action: "unplanned", recoveryPoint: " 2025-06-01T10:00:00Z " }, { action: "unplanned", recoveryPoint: "2025-06-01T10:00:00Z", vlan: 0 }],
    [{ action: "planned", network: "Isolated" }, { action: "planned", network: "Isolated", vlan: 0 }],
    [{ action: "test", dvport: "web", vlan: "20" }, { action: "test", dvport: "web", vlan: 20 }],
    [{ action: "stop-test" }, { action: "stop-test", vlan: 0 }],
    [{ action: "cancel" }, { action: "cancel", vlan: 0 }],
    [{ action: "reverse" }, { action: "reverse", vlan: 0 }],
  ] as [Partial<FailoverInput>, unknown][])("failover %j", (over, want) => {
    const body = failoverBody(fo(over));
    expect(body).toEqual(want);
    expect(typeof body.vlan).toBe("number");
  });

  it("remove-replica names the host", () => {
    expect(removeReplicaBody(" h2 ")).toEqual({ host: "h2" });
  });
});

describe("library bodies", () => {
  it.each([
    [
      { name: " web9 ", placeKind: "cluster", place: "c1", datastore: " C:\\ClusterStorage\\V1 ", processorCount: 0, memoryStartupBytes: 0, networkAdapters: [], computerName: "", powerOn: false },
      { name: "web9", placement: { clusterName: "c1" }, datastore: "C:\\ClusterStorage\\V1", powerOn: false },
    ],
    [
      { name: "app", placeKind: "host", place: "h1", datastore: "D:\\VMs", processorCount: 4, memoryStartupBytes: 4 * 2 ** 30, networkAdapters: [{ name: "NIC", switchName: "", dvportName: "web" }], computerName: " APP01 ", powerOn: true },
      { name: "app", placement: { hostName: "h1" }, datastore: "D:\\VMs", processorCount: 4, memoryStartupBytes: 4 * 2 ** 30, networkAdapters: [{ name: "NIC", switchName: "", dvportName: "web" }], computerName: "APP01", powerOn: true },
    ],
  ] as const)("template deploy %#", (i, want) => {
    expect(deployTemplateBody(i as never)).toEqual(want);
  });

  it.each([
    [{ template: " Gold ", description: "2025 base", library: " D:\\Templates ", generalise: true, guestSecret: "guest", discardSavedState: false }, { template: "Gold", description: "2025 base", library: "D:\\Templates", generalise: true, guestSecret: "guest", discardSavedState: false }],
    [{ template: "Raw", description: "", library: "D:\\T", generalise: false, guestSecret: "guest", discardSavedState: true }, { template: "Raw", description: "", library: "D:\\T", generalise: false, discardSavedState: true }],
  ])("capture %#", (i, want) => {
    expect(captureBody(i)).toEqual(want);
  });

  it("ISO deploy, clone, move, rename and the guest operations", () => {
    expect(isoDeployBody("h1", " C:\\ClusterStorage\\V1\\ISO ")).toEqual({ host: "h1", volumePath: "C:\\ClusterStorage\\V1\\ISO" });
    expect(cloneBody(" web2 ", " D:\\VMs ")).toEqual({ name: "web2", datastore: "D:\\VMs" });
    expect(moveStorageBody(" E:\\VMs ")).toEqual({ datastore: "E:\\VMs" });
    expect(renameBody(" web-new ")).toEqual({ newName: "web-new" });
    expect(guestJoinBody({ guestSecret: "g", domain: " lab.test ", ou: "", domainSecret: "d", newName: " WEB1 " })).toEqual({ guestSecret: "g", domain: "lab.test", ou: "", domainSecret: "d", newName: "WEB1" });
    expect(guestSetIPBody({ guestSecret: "g", interface: "Ethernet", address: "10.0.0.9/24", gateway: "10.0.0.1", dns: "10.0.0.2,10.0.0.3" })).toEqual({
      guestSecret: "g",
      interface: "Ethernet",
      address: "10.0.0.9/24",
      gateway: "10.0.0.1",
      dns: "10.0.0.2,10.0.0.3",
    });
    expect(guestActivateBody({ guestSecret: "g", keySecret: "avma" })).toEqual({ guestSecret: "g", keySecret: "avma" });
  });
});

describe("refusals with problems", () => {
  it("shows the error, then every problem in order", () => {
    const err = new ApiError("runbook dr cannot start", 409, { error: "runbook dr cannot start", problems: ["web1 is not replicated", "db1 has no replica host"] });
    expect(refusalLines(err)).toEqual(["runbook dr cannot start", "web1 is not replicated", "db1 has no replica host"]);
    expect(refusalLines(new Error("plain"))).toEqual(["plain"]);
    expect(refusalLines(new ApiError("409 Conflict", 409, "not json"))).toEqual(["409 Conflict"]);
  });
});

describe("migration paging", () => {
  it.each([
    [0, 30, 25, 0],
    [1, 30, 25, 1],
    [1, 20, 25, 0],
    [5, 30, 10, 2],
    [-1, 30, 10, 0],
    [3, 0, 25, 0],
  ])("page %i of %i rows by %i shows page %i", (page, total, size, want) => {
    expect(clampPage(page, total, size)).toBe(want);
  });

  it("slices 30 rows into 25 and 5", () => {
    const rows = Array.from({ length: 30 }, (_, i) => i);
    expect(pageRows(rows, 0, 25)).toHaveLength(25);
    expect(pageRows(rows, 1, 25)).toEqual([25, 26, 27, 28, 29]);
    expect(pageRows(rows.slice(0, 10), 1, 25)).toEqual(rows.slice(0, 10));
  });

  it("keeps the chosen size in storage, 25 by default", () => {
    localStorage.removeItem("wendrel.migrationPageSize");
    expect(storedPageSize()).toBe(25);
    choosePageSize(50);
    expect(readText("wendrel.migrationPageSize")).toBe("50");
    expect(storedPageSize()).toBe(50);
    localStorage.setItem("wendrel.migrationPageSize", "7");
    expect(storedPageSize()).toBe(25);
    expect(pageSizeOf(100)).toBe(100);
  });
});

describe("import requests", () => {
  const file = JSON.stringify({ format: 1, scope: "host:h1", hosts: [{ meta: { name: "h1" } }] });
  it.each([
    [false, "/api/v1/import", undefined],
    [true, "/api/v1/import?apply=true", "import desired state"],
  ])("apply %s", (apply, path, action) => {
    const call = importCall(file, apply);
    expect(call).toEqual({ method: "POST", path, body: JSON.parse(file), ...(action ? { action } : {}) });
  });

  it("refuses a file that is not JSON before sending it", () => {
    expect(importCall("PK\u0003\u0004", false)).toMatchObject({ error: expect.stringMatching(/^that file is not JSON: /) });
  });
});

describe("dry runs", () => {
  it("show the centre's summary", async () => {
    const { dryRunText } = await import("../src/ui/operations/ops");
    expect(dryRunText({ ok: true, mode: "Test", message: "test failover of 2 VMs across 1 groups (0 gated) onto 1 hosts — checked against the fleet as it is now", problems: [] })).toBe(
      "test failover of 2 VMs across 1 groups (0 gated) onto 1 hosts — checked against the fleet as it is now",
    );
    expect(dryRunText({ ok: true })).toBe(JSON.stringify({ ok: true }, null, 2));
  });
});

describe("a source's test", () => {
  it.each([
    [{ reachable: false, message: "dial tcp: connection refused", checkedAt: "" }, "dial tcp: connection refused"],
    [{ reachable: true, reachableKnown: true, product: "VMware vCenter Server", version: "8.0", checkedAt: "" }, "reachable — VMware vCenter Server 8.0"],
    [undefined, "not reachable"],
  ])("%j reads %j", async (st, want) => {
    const { testHint } = await import("../src/ui/operations/ops");
    expect(testHint(st)).toBe(want);
  });
});
