// The actions of the fleet's nodes: hosts, clusters, VMs, sites, ports,
// folders, volumes, and the fabric's creation dialogs. Each is offered in
// the node's context menu and its detail header; the role disables what
// it may not do, with the reason as the tooltip.
import { wendrelApi } from "../../api/api";
import { apiLink } from "../../api/transfer";
import type { JSX as PJSX } from "preact";
import type { Fleet } from "../../state/fleet";
import type { Permission } from "../../state/roles";
import type { Session } from "../App";
import type { MenuItem } from "../kit";
import {
  AddNodeDialog,
  adoptHostBody,
  adoptVMBody,
  AdoptVolumeDialog,
  AssignSiteDialog,
  DecommissionDialog,
  DvportDialog,
  EvictDialog,
  FolderDialog,
  MaintenanceDialog,
  NewClusterDialog,
  NewHostDialog,
  NewVMDialog,
  RemoveVMDialog,
  SiteDialog,
  UninstallAgentDialog,
  UpdateAgentDialog,
  VMMetaDialog,
  VolumeReferencesDialog,
} from "./dialogs";
import { ejectISOCall, reconcileCalls } from "./flows";
import { ConfirmDialog, InfoDialog, JobDialog, openDialog, SpecPartDialog, VMJobDialog, type JobContext, type RecordKind } from "./forms";
import { JOB_KINDS, VM_JOB_KINDS } from "./jobs";
import { splitScoped } from "./model";
import { follow, runCalls, runEach } from "./run";
import { opsActions } from "../operations/router";
import { openStorageBrowser } from "../StorageBrowser";

const V1 = "/api/v1";
const seg = encodeURIComponent;

// A VM's or a host's console in a window of its own, never with an opener.
export function openConsole(target: { vm: string } | { host: string }): void {
  window.open("vm" in target ? wendrelApi.vmConsoleLink(target.vm) : wendrelApi.hostConsoleLink(target.host), "_blank", "noopener");
}

export function rdpLink(host: string): string {
  return apiLink(`${V1}/hosts/${seg(host)}/rdp`);
}

interface Builder {
  items: MenuItem[];
  add(action: string, label: string, perm: Permission | null, run: () => void, extra?: Partial<MenuItem>): void;
  dialog(action: string, label: string, perm: Permission, open: () => PJSX.Element, extra?: Partial<MenuItem>): void;
}


function builder(session: Session): Builder {
  const items: MenuItem[] = [];
  const b: Builder = {
    items,
    add(action, label, perm, run, extra = {}) {
      items.push({ action, label, run, disabled: perm ? session.why(perm) || undefined : undefined, ...extra });
    },
    dialog(action, label, perm, open, extra = {}) {
      b.add(action, label, perm, () => session.guard(perm, () => openDialog(open())), extra);
    },
  };
  return b;
}

function specPart(b: Builder, session: Session, kind: RecordKind, name: string, action: string, label: string, path: string[], blank: unknown, help?: string) {
  b.dialog(action, label, "write", () => (
    <SpecPartDialog session={session} kind={kind} name={name} path={path} action={action} title={`${label}: ${name}`} blank={blank} help={help} />
  ));
}

export function jobItem(b: Builder, session: Session, kind: string, targets: string[], ctx: JobContext) {
  b.dialog(kind, JOB_KINDS[kind].label, "write", () => <JobDialog session={session} kind={kind} targets={targets} ctx={ctx} />, {
    danger: JOB_KINDS[kind].danger,
  });
}

export function vmJobItem(b: Builder, session: Session, kind: string, vm: string, ctx: JobContext) {
  b.dialog(kind, VM_JOB_KINDS[kind].label, "write", () => <VMJobDialog session={session} kind={kind} vm={vm} ctx={ctx} />, {
    danger: VM_JOB_KINDS[kind].danger,
  });
}

function deleteItem(b: Builder, session: Session, what: string, run: () => Promise<unknown>, note = "") {
  b.dialog("Delete", "Delete", "write", () => (
    <ConfirmDialog session={session} title={`Delete ${what}`} label="Delete" danger run={run}>
      {note || `${what} is removed from the centre's desired state.`}
    </ConfirmDialog>
  ), { danger: true });
}

export const HOST_NETWORK_JOBS = ["RepairHostDNS", "RepairNetworkProfile", "TestJumboPath"];
export const HOST_STORAGE_JOBS = [
  "CreateVolumeInFreeSpace",
  "FormatDisk",
  "FormatDiskDrive",
  "FormatVolume",
  "ResetPoolDisks",
  "ReleasePoolDisks",
  "ResetISCSIInitiator",
  "ISCSIRediscover",
  "RepairISCSIPortals",
  "PruneISCSIPortals",
  "DisconnectISCSITarget",
  "ClearISCSIFavourites",
  "AdoptISCSIDisk",
];
export const CLUSTER_JOBS = [
  "ClusterMoveGroup",
  "ClusterMoveCSV",
  "ClusterValidate",
  "ClusterStartCoreGroup",
  "ClusterUpdateFunctionalLevel",
  "ClusterLog",
  "ClusterClearQuarantine",
  "RemoveSwitch",
];
export const CLUSTER_STORAGE_JOBS = [
  "ResetPoolDisks",
  "RepairPool",
  "RebuildPool",
  "ReleasePoolDisks",
  "DestroyS2D",
  "ClusterVolumeOnline",
  "RemoveCSV",
  "ResetISCSIInitiator",
  "ISCSIRediscover",
  "RepairISCSIPortals",
  "PruneISCSIPortals",
  "ClearISCSIFavourites",
];

// The job buttons of a tab's toolbar (Networking, Storage).
export function jobButtons(session: Session, kinds: string[], targets: string[], ctx: JobContext): MenuItem[] {
  const b = builder(session);
  for (const k of kinds) jobItem(b, session, k, targets, ctx);
  return b.items;
}

export function vmJobButtons(session: Session, kinds: string[], vm: string, ctx: JobContext): MenuItem[] {
  const b = builder(session);
  for (const k of kinds) vmJobItem(b, session, k, vm, ctx);
  return b.items;
}

function hostActions(name: string, fleet: Fleet, session: Session): MenuItem[] {
  const row = fleet.hostByName.get(name);
  if (!row) return [];
  const view = row.view;
  const b = builder(session);
  const ctx: JobContext = { fleet, host: name, cluster: row.cluster };
  b.add("Resync", "Reconcile now", "write", () => void session.act(() => runCalls(reconcileCalls({ host: name }))), { hint: "Resync", header: true });
  b.add("Console", "Console", "console", () => session.guard("console", () => openConsole({ host: name })), { header: true });
  b.add("DownloadRDP", "Download RDP file", null, () => follow(rdpLink(name)));
  // Looking is in the read class; the dialog disables the changes.
  b.add("BrowseStorage", "Browse storage", null, () => openStorageBrowser(name));
  if (!view.hasDesired) {
    b.add("AdoptHost", "Adopt host", "write", () => void session.act(() => wendrelApi.putHost(name, adoptHostBody(view), "AdoptHost")), { header: true });
  } else {
    const inMaint = !!view.desired.spec.maintenance?.enabled;
    b.dialog("Maintenance", inMaint ? "Leave maintenance" : "Enter maintenance", "write", () => <MaintenanceDialog session={session} host={name} enabled={inMaint} />);
    specPart(b, session, "hosts", name, "ConfigureSwitch", "Switches", ["networking", "switches"], []);
    specPart(b, session, "hosts", name, "ConfigureVNIC", "Management vNICs", ["networking", "managementVNICs"], []);
    specPart(b, session, "hosts", name, "ConfigureVNICIPs", "vNIC addresses", ["networking", "managementVNICs"], [], "set each vNIC's ipConfig");
    specPart(b, session, "hosts", name, "RemapAdapters", "Remap adapters", ["networking"], {}, "teamMembers and adapter names");
    specPart(b, session, "hosts", name, "SetNICIP", "Adapter addresses", ["networking", "nicConfigs"], []);
    specPart(b, session, "hosts", name, "ConfigureHostBMC", "Management controller", ["bmc"], { address: "", credentialSecret: "" });
    specPart(b, session, "hosts", name, "SetWindowsLicensing", "Windows edition", ["windowsLicence"], { edition: "", productKeySecret: "" });
    specPart(b, session, "hosts", name, "JoinDomain", "Domain join", ["domainJoin"], { domainName: "", credentialSecret: "" });
    specPart(b, session, "hosts", name, "SetStoragePath", "Storage path", ["storage"], { defaultVMPath: "", defaultVHDPath: "" }, "defaultVMPath and defaultVHDPath");
    specPart(b, session, "hosts", name, "ConfigureHostStorage", "Host storage", ["storage"], {});
    b.dialog("AssignSite", "Assign site", "write", () => (
      <AssignSiteDialog session={session} fleet={fleet} kind="hosts" name={name} current={row.site} />
    ));
  }
  b.dialog("PowerOn", "Power on", "write", () => (
    <ConfirmDialog session={session} title={`Power on ${name}`} label="Power on" run={() => wendrelApi.powerOnHost(name)}>
      The centre asks the host's management controller to power it on.
    </ConfirmDialog>
  ));
  jobItem(b, session, "RebootHost", [name], ctx);
  jobItem(b, session, "ShutdownHost", [name], ctx);
  for (const k of HOST_NETWORK_JOBS) jobItem(b, session, k, [name], ctx);
  jobItem(b, session, "ScanImportableVMs", [name], ctx);
  jobItem(b, session, "ImportVM", [name], ctx);
  b.dialog("UpdateAgent", row.outdated ? "Update agent" : "Reinstall agent", "write", () => <UpdateAgentDialog session={session} fleet={fleet} host={name} />);
  b.dialog("UninstallAgent", "Remove agent", "admin", () => <UninstallAgentDialog session={session} fleet={fleet} host={name} />, { danger: true });
  b.dialog("NewVM", "New VM here", "write", () => <NewVMDialog session={session} fleet={fleet} host={name} />);
  b.dialog("NewDvport", "New distributed port", "write", () => <DvportDialog session={session} fleet={fleet} scope={{ host: name }} />);
  b.dialog("NewFolder", "New VM folder", "write", () => <FolderDialog session={session} fleet={fleet} scope={{ host: name }} />);
  deleteItem(b, session, `host ${name}`, () => wendrelApi.deleteHost(name), "The host is forgotten: its registration, desired state and status. The machine keeps running.");
  return b.items;
}

function clusterActions(name: string, fleet: Fleet, session: Session): MenuItem[] {
  const row = fleet.clusterByName.get(name);
  if (!row) return [];
  const b = builder(session);
  const ctx: JobContext = { fleet, cluster: name, host: row.members[0] };
  const members = row.members;
  b.add(
    "Resync",
    "Reconcile now",
    "write",
    () => void session.act(() => runCalls(reconcileCalls({ cluster: row.cluster }))),
    { hint: "every member", header: true, disabled: session.why("write") || (members.length ? undefined : "The cluster declares no members.") },
  );
  b.dialog("ClusterAddNode", "Add node", "write", () => <AddNodeDialog session={session} fleet={fleet} cluster={name} />, { header: true });
  b.dialog("ClusterEvict", "Evict node", "write", () => <EvictDialog session={session} fleet={fleet} cluster={name} />, { danger: true });
  specPart(b, session, "clusters", name, "ConfigureClusterSwitch", "Cluster switches", ["switches"], []);
  specPart(b, session, "clusters", name, "ConfigureWitness", "Witness", ["witness"], { type: "FileShare", fileSharePath: "" });
  specPart(b, session, "clusters", name, "ConfigureMigration", "Live migration", ["liveMigration"], { enabled: true, maxConcurrent: 2 });
  specPart(b, session, "clusters", name, "ConfigureClusterStorage", "Cluster storage", ["storage"], { kind: "S2D" });
  specPart(b, session, "clusters", name, "ConfigureISOLibrary", "ISO library", ["isoLibrary"], { path: "" });
  b.dialog("AssignSite", "Assign site", "write", () => (
    <AssignSiteDialog session={session} fleet={fleet} kind="clusters" name={name} current={row.site} />
  ));
  b.dialog("AdoptVolume", "Adopt volume", "write", () => <AdoptVolumeDialog session={session} cluster={name} />);
  for (const k of CLUSTER_JOBS) jobItem(b, session, k, members, ctx);
  b.dialog("ClusterShutdown", "Shut down cluster", "write", () => (
    <ConfirmDialog
      session={session}
      title={`Shut down ${name}`}
      label="Shut down every member"
      danger
      run={async () => {
        const reply = (await wendrelApi.shutdownCluster(name)) as { message?: string } | undefined;
        if (reply?.message) openDialog(<InfoDialog title={`Shutting down ${name}`}>{reply.message}</InfoDialog>);
      }}
    >
      Every member shuts down. None comes back until someone powers it on.
    </ConfirmDialog>
  ), { danger: true });
  b.dialog("ClusterDecommission", "Decommission", "write", () => <DecommissionDialog session={session} cluster={name} />, { danger: true });
  b.dialog("NewVM", "New VM here", "write", () => <NewVMDialog session={session} fleet={fleet} cluster={name} />);
  b.dialog("NewDvport", "New distributed port", "write", () => <DvportDialog session={session} fleet={fleet} scope={{ cluster: name }} />);
  b.dialog("NewFolder", "New VM folder", "write", () => <FolderDialog session={session} fleet={fleet} scope={{ cluster: name }} />);
  deleteItem(b, session, `cluster ${name}`, () => wendrelApi.deleteCluster(name), "The cluster's desired record is removed. Its members and the failover cluster itself are not touched.");
  return b.items;
}

// Start, stop or restart, one POST per VM; the failures together in one banner.
export function bulkPower(session: Session, vms: string[], action: "start" | "stop" | "restart"): void {
  void session.act(() => runEach(vms, (v) => v, (v) => wendrelApi.vmPower(v, action)));
}

function vmActions(name: string, fleet: Fleet, session: Session): MenuItem[] {
  const row = fleet.vmByName.get(name);
  if (!row) return [];
  const b = builder(session);
  const ctx: JobContext = { fleet, vm: name, cluster: row.cluster, host: row.host };
  b.add("PowerStart", "Start", "write", () => bulkPower(session, [name], "start"), { header: true });
  b.add("PowerStop", "Stop", "write", () => bulkPower(session, [name], "stop"), { header: true });
  b.add("PowerRestart", "Restart", "write", () => bulkPower(session, [name], "restart"));
  b.add("Console", "Console", "console", () => session.guard("console", () => openConsole({ vm: name })), { header: true });
  if (!row.declared) {
    b.add("AdoptVM", "Adopt VM", "write", () => void session.act(() => wendrelApi.putVM(name, adoptVMBody(name, fleet), "AdoptVM")), { header: true });
  }
  vmJobItem(b, session, "VMCheckpoint", name, ctx);
  vmJobItem(b, session, "VMExport", name, ctx);
  if (row.cluster) vmJobItem(b, session, "ClusterMoveVM", name, ctx);
  vmJobItem(b, session, "MigrateVM", name, ctx);
  vmJobItem(b, session, "VMDiscardSavedState", name, ctx);
  vmJobItem(b, session, "VMDiscardSavedStateAndStart", name, ctx);
  const vm = row.vm;
  if (vm) {
    b.dialog("EditVMMeta", "Edit metadata", "write", () => <VMMetaDialog session={session} fleet={fleet} vm={vm} />);
    if (vm.spec.isoPath) {
      b.add("EjectISO", "Eject ISO", "write", () => void session.act(async () => runCalls([ejectISOCall(await wendrelApi.vm(name))])));
    }
    specPart(b, session, "vms", name, "FixVMNetwork", "Network adapters", ["networkAdapters"], []);
  }
  b.dialog("RemoveVM", "Remove from host", "write", () => <RemoveVMDialog session={session} fleet={fleet} vm={name} />, { danger: true });
  if (row.declared) deleteItem(b, session, `VM ${name}`, () => wendrelApi.deleteVM(name), "The VM's desired record is removed; the VM itself keeps running where it is.");
  return b.items;
}

export function creationActions(fleet: Fleet, session: Session, which: string[]): MenuItem[] {
  const b = builder(session);
  const all: Record<string, () => void> = {
    NewHost: () => b.dialog("NewHost", "New host", "write", () => <NewHostDialog session={session} fleet={fleet} />),
    NewCluster: () => b.dialog("NewCluster", "New cluster", "write", () => <NewClusterDialog session={session} fleet={fleet} />),
    NewVM: () => b.dialog("NewVM", "New VM", "write", () => <NewVMDialog session={session} fleet={fleet} />),
    NewSite: () => b.dialog("NewSite", "New site", "write", () => <SiteDialog session={session} />),
    NewDvport: () => b.dialog("NewDvport", "New distributed port", "write", () => <DvportDialog session={session} fleet={fleet} />),
    NewFolder: () => b.dialog("NewFolder", "New VM folder", "write", () => <FolderDialog session={session} fleet={fleet} />),
  };
  for (const w of which) all[w]?.();
  return b.items;
}

// Every fleet node's actions, with the operations' own; null for a node
// that is neither's.
export function fleetActions(kind: string, name: string, fleet: Fleet, session: Session): MenuItem[] | null {
  const own = ownActions(kind, name, fleet, session);
  const ops = opsActions(kind, name, fleet, session);
  if (!own) return ops.length ? ops : null;
  // Delete stays last.
  const del = own.findIndex((a) => a.action === "Delete");
  return del < 0 ? [...own, ...ops] : [...own.slice(0, del), ...ops, ...own.slice(del)];
}

function ownActions(kind: string, name: string, fleet: Fleet, session: Session): MenuItem[] | null {
  switch (kind) {
    case "host":
      return hostActions(name, fleet, session);
    case "cluster":
      return clusterActions(name, fleet, session);
    case "vm":
      return vmActions(name, fleet, session);
    case "fabric":
      return creationActions(fleet, session, ["NewHost", "NewCluster", "NewVM", "NewSite", "NewDvport", "NewFolder"]);
    case "standalone":
      return creationActions(fleet, session, ["NewHost"]);
    case "sites":
      return creationActions(fleet, session, ["NewSite"]);
    case "site": {
      const site = fleet.lists.sites.find((s) => s.name === name);
      if (!site) return [];
      const b = builder(session);
      b.dialog("EditSite", "Edit site", "write", () => <SiteDialog session={session} site={site} />, { header: true });
      deleteItem(b, session, `site ${name}`, () => wendrelApi.deleteSite(name));
      return b.items;
    }
    case "drive": {
      const { scope } = splitScoped(name);
      const b = builder(session);
      b.add("BrowseStorage", "Browse storage", null, () => openStorageBrowser(scope), { header: true });
      return b.items;
    }
    case "dvport":
    case "folder": {
      const { scope, name: n } = splitScoped(name);
      const where = fleet.clusters.some((c) => c.name === scope) ? { cluster: scope } : scope ? { host: scope } : {};
      const b = builder(session);
      deleteItem(b, session, `${kind === "dvport" ? "port" : "folder"} ${n}`, () =>
        kind === "dvport" ? wendrelApi.deleteDvport(n, where) : wendrelApi.deleteVMFolder(n, where),
      );
      return b.items;
    }
    case "volume": {
      const { scope, name: v } = splitScoped(name);
      const b = builder(session);
      b.dialog("VolumeReferences", "What uses it", "read", () => <VolumeReferencesDialog cluster={scope} volume={v} />, { header: true });
      b.dialog("AdoptVolume", "Adopt volume", "write", () => <AdoptVolumeDialog session={session} cluster={scope} volume={v} />);
      jobItem(b, session, "ClusterVolumeOnline", fleet.clusterByName.get(scope)?.members ?? [], { fleet, cluster: scope });
      return b.items;
    }
    default:
      return null;
  }
}
