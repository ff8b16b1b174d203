// The agent job kinds the console queues, their parameters and how each
// value becomes text. Every parameter the agent receives is text: booleans
// "true"/"false", numbers in decimal, lists comma-joined.

// Where a field's choices come from, read by the dialog from the fleet.
export type Source =
  | "members"
  | "groups"
  | "csvs"
  | "disks"
  | "poolDisks"
  | "switches"
  | "checkpoints"
  | "hosts"
  | "clusters"
  | "iscsiTargets";

export interface JobField {
  name: string;
  label: string;
  type: "text" | "bool" | "number" | "list" | "select";
  // "always": sent even when empty; "nonEmpty": only with a value;
  // "whenTrue": a boolean sent only as "true".
  emit?: "always" | "nonEmpty" | "whenTrue";
  // Used when the operator leaves the field empty.
  fallback?: string;
  options?: readonly string[];
  source?: Source;
  required?: boolean;
  hint?: string;
}

export interface JobKind {
  label: string;
  fields: readonly JobField[];
  danger?: boolean;
  // Shown above the fields: what the operator should know first.
  advice?: string;
}

const node = (label = "Node"): JobField => ({ name: "node", label, type: "select", source: "members", required: true });
const volume: JobField = { name: "volume", label: "Volume", type: "select", source: "csvs", required: true };

export const JOB_KINDS: Readonly<Record<string, JobKind>> = {
  Resync: { label: "Reconcile now", fields: [] },
  RebootHost: { label: "Reboot host", danger: true, fields: [{ name: "drain", label: "Drain first", type: "bool", emit: "whenTrue" }] },
  ShutdownHost: { label: "Shut down host", danger: true, fields: [{ name: "drain", label: "Drain first", type: "bool", emit: "whenTrue" }] },
  ClusterAddNode: { label: "Join node", fields: [{ name: "node", label: "Node", type: "text", required: true }] },
  ClusterEvict: { label: "Evict node", danger: true, fields: [node()] },
  ClusterMoveGroup: {
    label: "Move group",
    fields: [{ name: "group", label: "Group", type: "select", source: "groups", required: true }, node("To node")],
  },
  ClusterMoveCSV: { label: "Move CSV", fields: [volume, node("To node")] },
  ClusterValidate: { label: "Validate cluster", fields: [] },
  ClusterStartCoreGroup: { label: "Start core group", fields: [] },
  ClusterUpdateFunctionalLevel: {
    label: "Raise functional level",
    danger: true,
    fields: [],
    advice:
      "Raising the cluster functional level cannot be undone. Do it only once every node runs the newest Windows Server build: afterwards, nodes on an older build can no longer join the cluster.",
  },
  ClusterLog: {
    label: "Collect cluster log",
    fields: [
      { name: "span", label: "Span (minutes)", type: "number", emit: "always", fallback: "15" },
      { name: "filter", label: "Filter", type: "text", emit: "always" },
    ],
  },
  ClusterClearQuarantine: { label: "Clear quarantine", fields: [node()] },
  ClusterVolumeOnline: { label: "Bring volume online", fields: [volume] },
  RemoveCSV: { label: "Remove CSV", danger: true, fields: [volume] },
  RemoveReplicaBroker: { label: "Remove replica broker", danger: true, fields: [{ name: "group", label: "Group", type: "text", emit: "nonEmpty" }] },
  RemoveSwitch: { label: "Remove switch", danger: true, fields: [{ name: "switch", label: "Switch", type: "select", source: "switches", required: true }] },
  ResetPoolDisks: { label: "Reset pool disks", danger: true, fields: [] },
  RepairPool: { label: "Repair pool", fields: [] },
  RebuildPool: { label: "Rebuild pool", danger: true, fields: [] },
  ReleasePoolDisks: {
    label: "Release pool disks",
    danger: true,
    fields: [{ name: "deviceId", label: "Disk (empty: all disks)", type: "select", source: "poolDisks", emit: "nonEmpty" }],
  },
  DestroyS2D: { label: "Destroy Storage Spaces Direct", danger: true, fields: [{ name: "wipeDisks", label: "Wipe disks", type: "bool" }] },
  CreateVolumeInFreeSpace: {
    label: "Create volume in free space",
    fields: [
      { name: "deviceId", label: "Disk", type: "select", source: "disks", required: true },
      { name: "driveLetter", label: "Drive letter", type: "text", required: true },
      { name: "sizeBytes", label: "Size (bytes, empty: all free space)", type: "number", emit: "nonEmpty" },
      { name: "label", label: "Label", type: "text", emit: "nonEmpty" },
    ],
  },
  FormatDisk: { label: "Format disk", danger: true, fields: [{ name: "deviceId", label: "Disk", type: "select", source: "disks", required: true }] },
  FormatDiskDrive: {
    label: "Format disk as drive",
    danger: true,
    fields: [
      { name: "deviceId", label: "Disk", type: "select", source: "disks", required: true },
      { name: "driveLetter", label: "Drive letter", type: "text", required: true },
    ],
  },
  FormatVolume: { label: "Format volume", danger: true, fields: [{ name: "driveLetter", label: "Drive letter", type: "text", required: true }] },
  ResetISCSIInitiator: { label: "Reset iSCSI initiator", danger: true, fields: [] },
  ISCSIRediscover: { label: "Rediscover iSCSI targets", fields: [] },
  RepairISCSIPortals: { label: "Repair iSCSI portals", fields: [] },
  PruneISCSIPortals: {
    label: "Prune iSCSI portals",
    fields: [
      { name: "portals", label: "Portals to keep", type: "list", emit: "always" },
      { name: "targets", label: "Targets to keep", type: "list", emit: "always" },
    ],
  },
  DisconnectISCSITarget: { label: "Disconnect iSCSI target", danger: true, fields: [{ name: "target", label: "Target", type: "select", source: "iscsiTargets", required: true }] },
  ClearISCSIFavourites: { label: "Clear iSCSI favourites", fields: [{ name: "targets", label: "Targets", type: "list", required: true }] },
  AdoptISCSIDisk: {
    label: "Adopt iSCSI disk",
    fields: [
      { name: "cluster", label: "Cluster", type: "select", source: "clusters", required: true },
      { name: "volume", label: "Volume", type: "text", required: true },
      { name: "mode", label: "Contents", type: "select", options: ["keep", "wipe"], required: true },
    ],
  },
  TestJumboPath: {
    label: "Test jumbo frames",
    fields: [
      { name: "mtu", label: "MTU", type: "number", required: true, fallback: "9014" },
      { name: "targets", label: "Target addresses", type: "list", required: true },
    ],
  },
  RepairHostDNS: { label: "Repair DNS registration", fields: [{ name: "dns", label: "DNS servers", type: "text", emit: "nonEmpty" }] },
  RepairNetworkProfile: { label: "Repair network profile", fields: [] },
  ScanImportableVMs: { label: "Scan for importable VMs", fields: [{ name: "path", label: "Path (empty: every volume)", type: "text", emit: "nonEmpty" }] },
  ImportVM: {
    label: "Import VM",
    fields: [
      { name: "path", label: "Configuration path", type: "text", required: true },
      { name: "mode", label: "Mode", type: "select", options: ["register", "copy"], required: true },
      { name: "cluster", label: "Add to cluster", type: "select", source: "clusters", emit: "always" },
      { name: "applyFixes", label: "Apply fixes", type: "bool" },
      { name: "discardSavedState", label: "Discard saved state", type: "bool" },
    ],
  },
};

// The eight kinds vms/{x}/job takes.
export const VM_JOB_KINDS: Readonly<Record<string, JobKind>> = {
  VMCheckpoint: { label: "Take checkpoint", fields: [{ name: "name", label: "Checkpoint name", type: "text", emit: "always" }] },
  VMApplyCheckpoint: {
    label: "Revert to checkpoint",
    danger: true,
    fields: [{ name: "name", label: "Checkpoint", type: "select", source: "checkpoints", required: true }],
  },
  VMRemoveCheckpoint: {
    label: "Delete checkpoint",
    danger: true,
    fields: [{ name: "name", label: "Checkpoint", type: "select", source: "checkpoints", required: true }],
  },
  VMExport: { label: "Export", fields: [{ name: "path", label: "Export to", type: "text", required: true, fallback: "C:\\wendrel\\exports" }] },
  ClusterMoveVM: { label: "Move to node", fields: [node("To node")] },
  MigrateVM: {
    label: "Migrate to host",
    fields: [
      { name: "destHost", label: "Destination host", type: "select", source: "hosts", required: true },
      { name: "destPath", label: "Destination path", type: "text", emit: "always" },
    ],
  },
  VMDiscardSavedState: { label: "Discard saved state", danger: true, fields: [] },
  VMDiscardSavedStateAndStart: { label: "Discard saved state and start", danger: true, fields: [] },
};

export type FieldValue = string | boolean | number | readonly string[] | undefined;

export function kindOf(kind: string): JobKind | undefined {
  return JOB_KINDS[kind] ?? VM_JOB_KINDS[kind];
}

function listText(v: FieldValue): string {
  const items = Array.isArray(v) ? v : String(v ?? "").split(/[,\s]+/);
  return items.map((s) => String(s).trim()).filter(Boolean).join(",");
}

// The parameters of one job, every value as text. Returns the error text
// for a required field left empty.
export function jobParams(kind: string, values: Readonly<Record<string, FieldValue>>): { params: Record<string, string>; error?: string } {
  const k = kindOf(kind);
  if (!k) return { params: {}, error: `unknown job kind ${kind}` };
  const params: Record<string, string> = {};
  for (const f of k.fields) {
    const v = values[f.name];
    let text: string;
    switch (f.type) {
      case "bool": {
        const on = v === true || v === "true";
        if (f.emit === "whenTrue" && !on) continue;
        params[f.name] = on ? "true" : "false";
        continue;
      }
      case "number": {
        const s = v === undefined || v === "" ? "" : String(v).trim();
        if (s && !/^\d+$/.test(s)) return { params, error: `${f.label}: a whole number, please.` };
        text = s ? String(BigInt(s)) : "";
        break;
      }
      case "list":
        text = listText(v);
        break;
      default:
        text = v === undefined ? "" : String(v).trim();
    }
    if (!text && f.fallback) text = f.fallback;
    if (!text) {
      if (f.required) return { params, error: `${f.label} is required.` };
      if (f.emit === "nonEmpty") continue;
      if (f.emit !== "always" && !f.required) continue;
    }
    params[f.name] = text;
  }
  return { params };
}
