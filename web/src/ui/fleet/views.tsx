// The detail tabs of hosts, clusters and VMs, and the Summary of the
// scoped nodes (sites, folders, volumes, switches, ports, drives).
import { useState } from "preact/hooks";
import type { HostView, VM } from "../../api/types";
import { ageText, type Fleet, type HostRow, type VMRow } from "../../state/fleet";
import { Activity } from "../Activity";
import type { Session } from "../App";
import { Dot } from "../kit";
import { DataTable, type Column } from "../Table";
import { bulkPower, CLUSTER_STORAGE_JOBS, HOST_NETWORK_JOBS, HOST_STORAGE_JOBS, jobButtons, openConsole, rdpLink, vmJobButtons } from "./actions";
import { activityOf, clusterDriftText, clusterNodeState, fmtBytes, hostDriftText, quietText, splitScoped, vmDriftText } from "./model";
import { DesiredState, DriftBadge, Facts, Monitor, Thumbnail, Toolbar } from "./parts";
import "./fleet.css";
import { EvacuationList, UpdateRuns } from "../operations/ops";

interface TabProps {
  name: string;
  tab: string;
  fleet: Fleet;
  session: Session;
  onSelect(id: string): void;
}

const same = (a: string | undefined, b: string | undefined) => (a ?? "").toLowerCase() === (b ?? "").toLowerCase();

function Table<T>({ head, rows, cells, empty, hook }: { head: string[]; rows: readonly T[]; cells(r: T): (string | number | preact.JSX.Element | undefined)[]; empty: string; hook?(r: T): string }) {
  if (rows.length === 0) return <p class="muted">{empty}</p>;
  return (
    <table class="grid">
      <thead>
        <tr>
          {head.map((h) => (
            <th key={h}>{h}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i} data-row={hook?.(r)}>
            {cells(r).map((c, j) => (
              <td key={j}>{c ?? "—"}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// ---------------------------------------------------------------------------
// VM tables with bulk power.

// Start, stop or restart the selected VMs: one POST each, the failures in one banner.
export function PowerButtons({ session, vms }: { session: Session; vms: string[] }) {
  const disabled = session.why("write") || (vms.length ? "" : "Select VMs first.");
  return (
    <span>
      {(["start", "stop", "restart"] as const).map((a) => (
        <button
          key={a}
          type="button"
          class="btn small"
          data-action={`Power${a[0].toUpperCase()}${a.slice(1)}`}
          disabled={!!disabled}
          title={disabled || undefined}
          onClick={() => session.guard("write", () => bulkPower(session, vms, a))}
        >
          {a[0].toUpperCase() + a.slice(1)}
        </button>
      ))}
    </span>
  );
}

export function VMTable({ rows, session, onSelect }: { rows: VMRow[]; session: Session; onSelect(id: string): void }) {
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const live = [...selected].filter((n) => rows.some((r) => r.name === n));
  const columns: Column<VMRow>[] = [
    {
      label: "Name",
      cls: "c-name",
      cell: (v) => (
        <span>
          <Dot health={v.health} /> <span class="ident">{v.name}</span>
          {!v.declared && <span class="badge">observed</span>}
        </span>
      ),
    },
    { label: "Power", cls: "c-power", cell: (v) => v.powerState || <span class="muted">—</span> },
    { label: "Phase", cls: "c-phase", cell: (v) => v.phase },
    { label: "Host", cls: "c-host", cell: (v) => v.host || <span class="muted">—</span> },
    { label: "vCPU", cls: "c-num", cell: (v) => v.vm?.spec.processorCount ?? "—" },
    { label: "Memory", cls: "c-num", cell: (v) => fmtBytes(v.vm?.spec.memoryStartupBytes) },
  ];
  return (
    <div class="tab-fill">
      <div class="toolbar">
        <span class="muted">
          {rows.length} virtual machines{live.length ? ` · ${live.length} selected` : ""}
        </span>
        <PowerButtons session={session} vms={live} />
      </div>
      <DataTable rows={rows} rowKey={(v) => v.name} rowHook={(v) => ["vm", v.name]} columns={columns} selected={selected} onSelectedChange={setSelected} onOpen={(v) => onSelect(`vm:${v.name}`)} empty="No virtual machines here." class="vms" />
    </div>
  );
}

function HostTable({ rows, fleet, onSelect }: { rows: HostRow[]; fleet: Fleet; onSelect(id: string): void }) {
  const columns: Column<HostRow>[] = [
    { label: "Name", cls: "c-name", cell: (h) => (<span><Dot health={h.online ? h.health : "warning"} /> <span class="ident">{h.name}</span></span>) },
    { label: "Phase", cls: "c-phase", cell: (h) => h.phase },
    { label: "Contact", cls: "c-contact", cell: (h) => (h.online ? "online" : quietText(h.view, clusterNodeState(fleet, h.cluster, h.name), fleet.builtAt)) },
    { label: "Drift", cls: "c-drift", cell: (h) => hostDriftText(h.view) || "—" },
    { label: "Agent", cls: "c-agent", cell: (h) => h.agentVersion || "—" },
  ];
  return <DataTable rows={rows} rowKey={(h) => h.name} rowHook={(h) => ["host", h.name]} columns={columns} onOpen={(h) => onSelect(`host:${h.name}`)} empty="No member hosts." class="hosts" />;
}

// ---------------------------------------------------------------------------
// Hosts.

function hostVMs(fleet: Fleet, host: string): VMRow[] {
  return fleet.vms.filter((v) => same(v.host, host));
}

export function HostTabs({ name, tab, fleet, session, onSelect }: TabProps) {
  const row = fleet.hostByName.get(name)!;
  const v: HostView = row.view;
  const st = v.hasStatus ? v.status : undefined;
  const spec = v.hasDesired ? v.desired.spec : undefined;
  const ctx = { fleet, host: name, cluster: row.cluster };
  const now = fleet.builtAt;
  switch (tab) {
    case "Summary": {
      const quiet = quietText(v, clusterNodeState(fleet, row.cluster, name), now);
      return (
        <div class="frame summary">
          <Facts
            rows={[
              ["Phase", <span data-phase={row.phase}><Dot health={row.health} /> {row.phase}</span>],
              ["Drift", <DriftBadge text={hostDriftText(v)} />],
              ["Contact", row.online ? "online" : <span class="warn-text" data-quiet>{quiet}</span>],
              ["Last contact", ageText(v.lastContact, now)],
              ["FQDN", v.fqdn || spec?.fqdn],
              ["Computer name", st?.computerName || spec?.computerName],
              ["Domain", st?.domain],
              ["Cluster", row.cluster],
              ["Site", row.site],
              ["Maintenance", spec?.maintenance?.enabled ? `yes${spec.maintenance.reason ? ` — ${spec.maintenance.reason}` : ""}` : st?.inMaintenance ? "yes (reported)" : "no"],
              ["Agent", row.agentVersion ? <span>{row.agentVersion} {row.updating && <span class="badge info">updating</span>}{row.outdated && <span class="badge warn">outdated</span>}</span> : ""],
              ["Reboot policy", spec?.rebootPolicy],
              ["OS", st?.inventory?.osVersion],
              ["Hardware", [st?.inventory?.manufacturer, st?.inventory?.model].filter(Boolean).join(" ")],
              ["CPU", st?.inventory?.cpuModel ? `${st.inventory.cpuModel} · ${st.inventory.logicalCPUs ?? "?"} logical` : ""],
              ["Memory", fmtBytes(st?.inventory?.totalMemoryBytes)],
              ["Virtual machines", String(hostVMs(fleet, name).length)],
            ]}
          />
          {!v.hasDesired && <p class="note">This host reports to the centre but has no desired state: adopt it to manage it.</p>}
          <EvacuationList fleet={fleet} session={session} host={name} />
        </div>
      );
    }
    case "Monitor":
      return <Monitor kind="host" names={[name]} />;
    case "Virtual machines":
      return <VMTable rows={hostVMs(fleet, name)} session={session} onSelect={onSelect} />;
    case "Networking":
      return (
        <div class="frame">
          <Toolbar items={jobButtons(session, HOST_NETWORK_JOBS, [name], ctx)} />
          <h3 class="section">Switches</h3>
          <Table head={["Switch", "Adapters", "Management OS", "MTU"]} rows={spec?.networking?.switches ?? []} cells={(s) => [s.name, (s.teamMembers ?? []).join(", "), s.allowManagementOS ? "yes" : "no", s.mtuBytes]} empty="No switches declared." />
          <h3 class="section">Management vNICs</h3>
          <Table head={["vNIC", "Switch", "VLAN", "Addresses"]} rows={st?.resources?.managementVNICs ?? []} cells={(n) => [n.name, n.switchName, n.vlanID, (n.addresses ?? []).map((a) => a.address).join(", ")]} empty="None reported." />
          <h3 class="section">Physical adapters</h3>
          <Table head={["Adapter", "MAC", "Link", "IPv4", "MTU"]} rows={st?.inventory?.physicalAdapters ?? []} cells={(a) => [a.name, a.mac, a.up ? "up" : "down", a.ipv4, a.mtuBytes]} empty="None reported." />
        </div>
      );
    case "Storage":
      return (
        <div class="frame">
          <Toolbar items={jobButtons(session, HOST_STORAGE_JOBS, [name], ctx)} />
          <h3 class="section">Volumes</h3>
          <Table head={["Volume", "Path", "Size", "Used", "Shared"]} rows={st?.resources?.volumes ?? []} cells={(d) => [d.name, d.path, fmtBytes(d.sizeBytes), fmtBytes(d.usedBytes), d.shared ? "yes" : "no"]} empty="None reported." />
          <h3 class="section">Disks</h3>
          <Table head={["Disk", "Bus", "Size", "Pool", "Usage"]} rows={st?.inventory?.physicalDisks ?? []} cells={(d) => [d.deviceId, d.busType, fmtBytes(d.sizeBytes), d.poolName, d.usage]} empty="None reported." />
          <h3 class="section">iSCSI</h3>
          <Facts rows={[["Initiator", st?.iscsi?.initiatorIQN], ["Portals", (st?.iscsi?.portals ?? []).join(", ")], ["Sessions", (st?.iscsi?.sessions ?? []).map((s) => s.targetIQN).join(", ")]]} />
          <h3 class="section">Paths</h3>
          <Facts rows={[["VM path", spec?.storage?.defaultVMPath], ["VHD path", spec?.storage?.defaultVHDPath]]} />
        </div>
      );
    case "Console": {
      const consoleWhy = session.why("console");
      return (
        <div class="frame">
          <p>The host's own desktop opens in a window of its own, over the centre's console relay.</p>
          <div class="toolbar">
            <button type="button" class="btn primary" data-action="Console" disabled={!!consoleWhy} title={consoleWhy || undefined} onClick={() => session.guard("console", () => openConsole({ host: name }))}>
              Open console
            </button>
            <a class="btn" data-action="DownloadRDP" href={rdpLink(name)} download>
              Download RDP file
            </a>
          </div>
        </div>
      );
    }
    case "Desired state":
      return <DesiredState session={session} kind="hosts" name={name} record={v.hasDesired ? v.desired : undefined} drift={hostDriftText(v)} observed={st?.observedGeneration} />;
    case "Activity":
      return <Activity entries={activityOf(fleet.journal, { hosts: [name], names: [name] })} now={now} />;
  }
  return null;
}

// ---------------------------------------------------------------------------
// Clusters.

export function ClusterTabs({ name, tab, fleet, session, onSelect }: TabProps) {
  const row = fleet.clusterByName.get(name)!;
  const c = row.cluster;
  const st = c.status;
  const members = row.members;
  const memberRows = fleet.hosts.filter((h) => members.some((m) => same(m, h.name)) || same(h.cluster, name));
  const vms = fleet.vms.filter((v) => same(v.cluster, name));
  const ctx = { fleet, cluster: name, host: members[0] };
  const now = fleet.builtAt;
  switch (tab) {
    case "Summary":
      return (
        <div class="frame summary">
          <Facts
            rows={[
              ["Phase", <span data-phase={row.phase}><Dot health={row.health} /> {row.phase}</span>],
              ["Drift", <DriftBadge text={clusterDriftText(c)} />],
              ["Members", members.join(", ")],
              ["Formed", (st?.formedMembers ?? []).join(", ")],
              ["Management IP", c.spec.managementIP],
              ["Site", row.site],
              ["Storage", c.spec.enableS2D ? "Storage Spaces Direct" : c.spec.storage?.kind],
              ["Witness", c.spec.witness?.type],
              ["Functional level", st?.functionalLevel ? String(st.functionalLevel) : ""],
              ["Shut down", st?.shutDownFromWendrel ? `by ${st.shutDownBy ?? "?"} ${ageText(st.shutDownAt, now)}` : ""],
              ["Virtual machines", String(vms.length)],
            ]}
          />
          <h3 class="section">Nodes</h3>
          <Table head={["Node", "State", "Information"]} rows={st?.nodes ?? []} cells={(n) => [n.name, n.state, n.statusInformation]} hook={(n) => n.name} empty="No node states reported." />
          <UpdateRuns fleet={fleet} session={session} cluster={name} />
          <EvacuationList fleet={fleet} session={session} cluster={name} />
        </div>
      );
    case "Monitor":
      return <Monitor kind="host" names={memberRows.map((h) => h.name)} />;
    case "Hosts":
      return <HostTable rows={memberRows} fleet={fleet} onSelect={onSelect} />;
    case "Virtual machines":
      return <VMTable rows={vms} session={session} onSelect={onSelect} />;
    case "Networking":
      return (
        <div class="frame">
          <h3 class="section">Cluster switches</h3>
          <Table head={["Switch", "Host adapters", "MTU", "vNICs"]} rows={c.spec.switches ?? []} cells={(s) => [s.name, Object.entries(s.hostNICs ?? {}).map(([h, n]) => `${h}: ${n.join("+")}`).join("; "), s.mtuBytes, (s.managementVNICs ?? []).map((v) => v.name).join(", ")]} empty="No cluster switches declared." />
          <h3 class="section">Cluster networks</h3>
          <Table head={["Network", "CIDR", "Role", "State"]} rows={st?.networks ?? []} cells={(n) => [n.name, n.cidr, n.role, n.state]} empty="None reported." />
          <h3 class="section">Distributed ports</h3>
          <Table head={["Port", "Switch", "VLAN"]} rows={fleet.lists.dvports.filter((p) => same(p.clusterName, name))} cells={(p) => [p.name, p.switchName, p.vlanId]} empty="No distributed ports." />
        </div>
      );
    case "Storage":
      return (
        <div class="frame">
          <Toolbar items={jobButtons(session, CLUSTER_STORAGE_JOBS, members, ctx)} />
          <h3 class="section">Cluster shared volumes</h3>
          <Table head={["Volume", "Owner", "State", "Size", "Free"]} rows={st?.csvs ?? []} cells={(v) => [v.name, v.ownerNode, v.state, fmtBytes(v.sizeBytes), fmtBytes(v.freeBytes)]} empty="None reported." />
          <h3 class="section">Declared volumes</h3>
          <Table head={["Volume", "Size"]} rows={c.spec.volumes ?? []} cells={(v) => [v.name, fmtBytes(v.sizeBytes)]} empty="None declared." />
          <h3 class="section">Pool</h3>
          <Facts rows={[["Name", st?.pool?.name], ["Health", st?.pool?.health], ["Raw", fmtBytes(st?.pool?.rawBytes)], ["Allocated", fmtBytes(st?.pool?.allocatedBytes)], ["Disks", st?.pool?.totalDisks ? String(st.pool.totalDisks) : ""]]} />
        </div>
      );
    case "Capacity": {
      let mem = 0;
      let cpus = 0;
      for (const h of memberRows) {
        mem += h.view.hasStatus ? h.view.status.inventory?.totalMemoryBytes ?? 0 : 0;
        cpus += h.view.hasStatus ? h.view.status.inventory?.logicalCPUs ?? 0 : 0;
      }
      let vmMem = 0;
      let vcpus = 0;
      for (const v of vms) {
        vmMem += v.vm?.spec.memoryStartupBytes ?? 0;
        vcpus += v.vm?.spec.processorCount ?? 0;
      }
      const biggest = Math.max(0, ...memberRows.map((h) => (h.view.hasStatus ? h.view.status.inventory?.totalMemoryBytes ?? 0 : 0)));
      return (
        <div class="frame">
          <Facts
            rows={[
              ["Host memory", fmtBytes(mem)],
              ["VM memory", fmtBytes(vmMem)],
              ["Memory with one node down", mem ? `${fmtBytes(mem - biggest)} for ${fmtBytes(vmMem)} of VMs${vmMem > mem - biggest ? " — not enough" : ""}` : ""],
              ["Logical CPUs", cpus ? String(cpus) : ""],
              ["vCPUs", String(vcpus)],
              ["vCPU ratio", cpus ? (vcpus / cpus).toFixed(2) : ""],
            ]}
          />
        </div>
      );
    }
    case "Desired state":
      return <DesiredState session={session} kind="clusters" name={name} record={c} drift={clusterDriftText(c)} observed={st?.observedGeneration} />;
    case "Activity":
      return <Activity entries={activityOf(fleet.journal, { hosts: members, names: [name] })} now={now} />;
  }
  return null;
}

// ---------------------------------------------------------------------------
// VMs.

export function VMTabs({ name, tab, fleet, session }: TabProps) {
  const row = fleet.vmByName.get(name)!;
  const vm: VM | undefined = row.vm;
  const st = vm?.status;
  const now = fleet.builtAt;
  switch (tab) {
    case "Summary":
      return (
        <div class="frame summary vm-summary">
          {vm && row.powerState === "Running" ? <Thumbnail vm={name} /> : <div class="thumb off muted">{vm ? "Not running." : "Not declared."}</div>}
          <Facts
            rows={[
              ["Phase", <span data-phase={row.phase}><Dot health={row.health} /> {row.phase}</span>],
              ["Power", row.powerState],
              ["Drift", vm ? <DriftBadge text={vmDriftText(vm)} /> : ""],
              ["Host", row.host],
              ["Cluster", row.cluster],
              ["Folder", vm?.meta.labels?.folder],
              ["Notes", vm?.meta.annotations?.notes],
              ["Guest OS", st?.guestOS],
              ["Address", st?.ipAddress],
              ["vCPUs", vm ? String(vm.spec.processorCount) : ""],
              ["Memory", fmtBytes(vm?.spec.memoryStartupBytes)],
              ["ISO", vm?.spec.isoPath],
              ["Adapters", (vm?.spec.networkAdapters ?? []).map((a) => `${a.name}: ${a.dvportName ? `port ${a.dvportName}` : a.switchName}${a.vlanID ? ` VLAN ${a.vlanID}` : ""}`).join("; ")],
              ["Uptime", st?.uptimeSeconds ? `${Math.floor(st.uptimeSeconds / 3600)} h` : ""],
            ]}
          />
          {!vm && <p class="note">The centre sees this VM running but holds no desired state for it: adopt it to manage it.</p>}
        </div>
      );
    case "Monitor":
      return <Monitor kind="vm" names={[name]} />;
    case "Snapshots":
      return (
        <div class="frame">
          <Toolbar items={vmJobButtons(session, ["VMCheckpoint", "VMApplyCheckpoint", "VMRemoveCheckpoint"], name, { fleet, vm: name, cluster: row.cluster, host: row.host })} />
          <Table head={["Checkpoint", "Parent", "Type", "Taken"]} rows={st?.checkpoints ?? []} cells={(k) => [<span>{k.name}{k.isCurrent && <span class="badge info">current</span>}</span>, k.parentName, k.type, ageText(k.createdAt, now)]} hook={(k) => k.name} empty="No checkpoints reported." />
        </div>
      );
    case "Desired state":
      return <DesiredState session={session} kind="vms" name={name} record={vm} drift={vm ? vmDriftText(vm) : ""} observed={st?.observedGeneration} />;
    case "Activity":
      return <Activity entries={activityOf(fleet.journal, { vm: name, names: [name] })} now={now} />;
  }
  return null;
}

// ---------------------------------------------------------------------------
// Summary-only nodes.

export function ScopedSummary({ kind, name, fleet, onSelect }: { kind: string; name: string; fleet: Fleet; onSelect(id: string): void }) {
  const { scope, name: n } = splitScoped(name);
  switch (kind) {
    case "site": {
      const s = fleet.lists.sites.find((x) => x.name === name);
      const hosts = fleet.hosts.filter((h) => h.site === name);
      const clusters = fleet.clusters.filter((c) => c.site === name);
      return (
        <div class="frame">
          <Facts rows={[["Location", s?.location], ["Description", s?.description]]} />
          <h3 class="section">Clusters</h3>
          <Links ids={clusters.map((c) => `cluster:${c.name}`)} onSelect={onSelect} />
          <h3 class="section">Hosts</h3>
          <Links ids={hosts.map((h) => `host:${h.name}`)} onSelect={onSelect} />
        </div>
      );
    }
    case "folder": {
      const vms = fleet.vms.filter((v) => v.vm?.meta.labels?.folder === n && (same(v.cluster, scope) || same(v.host, scope)));
      return (
        <div class="frame">
          <Facts rows={[["Scope", scope]]} />
          <h3 class="section">Virtual machines</h3>
          <Links ids={vms.map((v) => `vm:${v.name}`)} onSelect={onSelect} />
        </div>
      );
    }
    case "dvport": {
      const p = fleet.lists.dvports.find((x) => x.name === n && (x.clusterName || x.hostName || "") === scope);
      const users = fleet.vms.filter((v) => (v.vm?.spec.networkAdapters ?? []).some((a) => same(a.dvportName, n)) && (same(v.cluster, scope) || same(v.host, scope)));
      return (
        <div class="frame">
          <Facts rows={[["Scope", scope || "none"], ["Switch", p?.switchName], ["VLAN", p ? String(p.vlanId) : ""], ["Description", p?.description]]} />
          <h3 class="section">Used by</h3>
          <Links ids={users.map((v) => `vm:${v.name}`)} onSelect={onSelect} />
        </div>
      );
    }
    case "volume": {
      const c = fleet.clusterByName.get(scope)?.cluster;
      const csv = c?.status?.csvs?.find((v) => v.name === n);
      const decl = c?.spec.volumes?.find((v) => v.name === n);
      return (
        <div class="frame">
          <Facts rows={[["Cluster", scope], ["Declared", decl ? "yes" : "no"], ["Owner", csv?.ownerNode], ["State", csv?.state], ["Size", fmtBytes(csv?.sizeBytes ?? decl?.sizeBytes)], ["Free", fmtBytes(csv?.freeBytes)], ["Serial", csv?.serialNumber]]} />
        </div>
      );
    }
    case "switch": {
      const c = fleet.clusterByName.get(scope)?.cluster;
      const cs = c?.spec.switches?.find((s) => s.name === n);
      const h = fleet.hostByName.get(scope)?.view;
      const hs = h?.hasDesired ? h.desired.spec.networking?.switches?.find((s) => s.name === n) : undefined;
      const info = h?.hasStatus ? h.status.resources?.switchDetails?.find((s) => s.name === n) : undefined;
      return (
        <div class="frame">
          <Facts
            rows={[
              ["Scope", scope],
              ["Adapters", cs ? Object.entries(cs.hostNICs ?? {}).map(([k, v]) => `${k}: ${v.join("+")}`).join("; ") : (hs?.teamMembers ?? info?.netAdapters ?? []).join(", ")],
              ["Management OS", (cs?.allowManagementOS ?? hs?.allowManagementOS ?? info?.allowManagementOS) ? "yes" : "no"],
              ["MTU", String(cs?.mtuBytes ?? hs?.mtuBytes ?? "")],
            ]}
          />
        </div>
      );
    }
    case "drive": {
      const h = fleet.hostByName.get(scope)?.view;
      const d = h?.hasStatus ? h.status.resources?.volumes?.find((x) => (x.name || x.path) === n) : undefined;
      return (
        <div class="frame">
          <Facts rows={[["Host", scope], ["Path", d?.path], ["Size", fmtBytes(d?.sizeBytes)], ["Used", fmtBytes(d?.usedBytes)]]} />
        </div>
      );
    }
  }
  return null;
}

function Links({ ids, onSelect }: { ids: string[]; onSelect(id: string): void }) {
  if (ids.length === 0) return <p class="muted">None.</p>;
  return (
    <ul class="refs">
      {ids.map((id) => (
        <li key={id}>
          <button type="button" class="link-btn" onClick={() => onSelect(id)}>
            {id.slice(id.indexOf(":") + 1)}
          </button>
        </li>
      ))}
    </ul>
  );
}

export const FLEET_KINDS = new Set(["host", "cluster", "vm", "site", "folder", "volume", "switch", "dvport", "drive"]);

export function FleetBody(props: TabProps & { kind: string }) {
  switch (props.kind) {
    case "host":
      return props.fleet.hostByName.has(props.name) ? <HostTabs {...props} /> : null;
    case "cluster":
      return props.fleet.clusterByName.has(props.name) ? <ClusterTabs {...props} /> : null;
    case "vm":
      return props.fleet.vmByName.has(props.name) ? <VMTabs {...props} /> : null;
    default:
      return <ScopedSummary kind={props.kind} name={props.name} fleet={props.fleet} onSelect={props.onSelect} />;
  }
}
