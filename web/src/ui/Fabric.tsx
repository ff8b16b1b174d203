// The fabric node: the whole fleet's summary, its hosts and VMs as tables,
// the inventory workbook, and (in Activity.tsx) its journal.
import { useState } from "preact/hooks";
import { inventoryLink } from "../api/transfer";
import { ageText, FINISHED_STATES, type Fleet, type Health3, type HostRow, type VMRow } from "../state/fleet";
import { resyncHosts } from "./actions";
import type { Session } from "./App";
import { Dialog, Dot } from "./kit";
import { DataTable, type Column } from "./Table";
import { PowerButtons } from "./fleet/views";

function count<T>(rows: readonly T[], pred: (r: T) => boolean): number {
  let n = 0;
  for (const r of rows) if (pred(r)) n++;
  return n;
}

function HealthBar({ label, rows }: { label: string; rows: readonly { health: Health3 }[] }) {
  const c = count(rows, (r) => r.health === "critical");
  const w = count(rows, (r) => r.health === "warning");
  const h = rows.length - c - w;
  return (
    <div class="health-row" data-health={label}>
      <span class="health-label">{label}</span>
      <span class="pill healthy" title="healthy">
        <Dot health="healthy" /> {h}
      </span>
      <span class="pill warning" title="warning">
        <Dot health="warning" /> {w}
      </span>
      <span class="pill critical" title="critical">
        <Dot health="critical" /> {c}
      </span>
    </div>
  );
}

export function FabricSummary({ fleet }: { fleet: Fleet }) {
  const { hosts, clusters, vms, lists } = fleet;
  const online = count(hosts, (h) => h.online);
  const running = count(vms, (v) => v.powerState === "Running");
  const openAlarms = count(lists.alarms, (a) => !a.acknowledged);
  const activeJobs = count(lists.jobs, (j) => !FINISHED_STATES.has(j.state));
  const outdated = count(hosts, (h) => h.outdated);
  const updating = count(hosts, (h) => h.updating);
  const cards: [string, number, string][] = [
    ["Hosts", hosts.length, `${online} online`],
    ["Clusters", clusters.length, `${count(clusters, (c) => c.health === "healthy")} healthy`],
    ["Virtual machines", vms.length, `${running} running`],
    ["Open alarms", openAlarms, `${lists.alarms.length} raised`],
    ["Active jobs", activeJobs, `${lists.jobs.length} in the queue`],
    ["Outdated agents", outdated, `${updating} updating`],
  ];
  return (
    <div class="summary">
      <div class="cards">
        {cards.map(([label, value, sub]) => (
          <div key={label} class="card" data-card={label}>
            <div class="card-label">{label}</div>
            <div class="card-value">{value}</div>
            <div class="card-sub">{sub}</div>
          </div>
        ))}
      </div>
      <h3 class="section">Health</h3>
      <HealthBar label="Hosts" rows={hosts} />
      <HealthBar label="Clusters" rows={clusters} />
      <HealthBar label="Virtual machines" rows={vms} />
      <h3 class="section">Agent channel</h3>
      <p class="muted">
        {fleet.lists.certs
          ? fleet.tlsEnabled
            ? "Agents connect over mutual TLS."
            : "The agent channel runs without TLS."
          : "Certificate overview unavailable."}{" "}
        Centre version {fleet.version}.
      </p>
    </div>
  );
}

function agentCell(h: HostRow) {
  if (!h.agentVersion) return <span class="muted">—</span>;
  return (
    <span>
      <span class="mono">{h.agentVersion}</span>
      {h.updating && <span class="badge info">updating</span>}
      {h.outdated && <span class="badge warn">outdated</span>}
    </span>
  );
}

function channelCell(h: HostRow, tls: boolean) {
  if (!tls) return <span class="muted">plain</span>;
  if (!h.cert?.hasCert) return <span class="badge warn">no certificate</span>;
  if (h.cert.expired) return <span class="badge crit">expired</span>;
  return (
    <span>
      {h.cert.secureChannel ? "mTLS" : "not secured"} · {h.cert.daysLeft} d
    </span>
  );
}

export function FabricHosts({ fleet, session, onSelect }: { fleet: Fleet; session: Session; onSelect(id: string): void }) {
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState("");
  const now = fleet.builtAt;
  const columns: Column<HostRow>[] = [
    {
      label: "Name",
      cls: "c-name",
      cell: (h) => (
        <span>
          <Dot health={h.online ? h.health : "warning"} /> <span class="ident">{h.name}</span>
        </span>
      ),
    },
    { label: "Cluster", cls: "c-cluster", cell: (h) => h.cluster || <span class="muted">standalone</span> },
    { label: "Phase", cls: "c-phase", cell: (h) => h.phase },
    {
      label: "Contact",
      cls: "c-contact",
      cell: (h) => (h.online ? "online" : h.offline),
      title: (h) => (h.view.quiet ? `${h.view.quiet.reason} by ${h.view.quiet.by ?? "?"} at ${h.view.quiet.at}` : undefined),
    },
    { label: "Agent", cls: "c-agent", cell: agentCell },
    { label: "Channel", cls: "c-channel", cell: (h) => channelCell(h, fleet.tlsEnabled) },
    { label: "Drift", cls: "c-drift", cell: (h) => h.drift || <span class="muted">—</span> },
    { label: "Last contact", cls: "c-age", cell: (h) => ageText(h.view.lastContact, now) },
  ];
  const live = [...selected].filter((n) => fleet.hostByName.has(n));
  return (
    <div class="tab-fill">
      <div class="toolbar">
        <span class="muted">
          {fleet.hosts.length} hosts{live.length ? ` · ${live.length} selected` : ""}
        </span>
        <button
          type="button"
          class="btn"
          data-action="Resync"
          disabled={live.length === 0 || !session.can("write")}
          title={session.why("write") || (live.length ? "" : "Select hosts first.")}
          onClick={() => session.guard("write", () => setConfirming(true))}
        >
          Reconcile selected
        </button>
      </div>
      <DataTable
        rows={fleet.hosts}
        rowKey={(h) => h.name}
        rowHook={(h) => ["host", h.name]}
        columns={columns}
        selected={selected}
        onSelectedChange={setSelected}
        onOpen={(h) => onSelect(`host:${h.name}`)}
        empty="No hosts are declared or reporting yet."
        class="hosts"
      />
      {confirming && (
        <Dialog
          title="Reconcile hosts now"
          width={480}
          onClose={() => setConfirming(false)}
          error={error}
          submit={{
            label: `Queue Resync on ${live.length}`,
            onSubmit: async () => {
              const failure = await session.attempt(() => resyncHosts(live));
              setError(failure);
              if (!failure) setConfirming(false);
            },
          }}
        >
          <p>Each selected host's agent is asked to apply its desired state again at its next pull.</p>
          <ul class="refs">
            {live.slice(0, 12).map((n) => (
              <li key={n}>{n}</li>
            ))}
            {live.length > 12 && <li class="muted">and {live.length - 12} more</li>}
          </ul>
        </Dialog>
      )}
    </div>
  );
}

function bytes(n: number | undefined): string {
  if (!n) return "—";
  const gib = n / 1024 ** 3;
  return gib >= 1 ? `${gib.toFixed(gib >= 10 ? 0 : 1)} GiB` : `${Math.round(n / 1024 ** 2)} MiB`;
}

export function FabricVMs({ fleet, session, onSelect }: { fleet: Fleet; session: Session; onSelect(id: string): void }) {
  const [selected, setSelected] = useState<Set<string>>(new Set());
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
    { label: "Cluster", cls: "c-cluster", cell: (v) => v.cluster || <span class="muted">—</span> },
    { label: "vCPU", cls: "c-num", cell: (v) => v.vm?.spec.processorCount ?? "—" },
    { label: "Memory", cls: "c-num", cell: (v) => bytes(v.vm?.spec.memoryStartupBytes) },
  ];
  const live = count([...selected], (n) => fleet.vmByName.has(n));
  return (
    <div class="tab-fill">
      <div class="toolbar">
        <span class="muted">
          {fleet.vms.length} virtual machines{live ? ` · ${live} selected` : ""}
        </span>
        <PowerButtons session={session} vms={[...selected].filter((n) => fleet.vmByName.has(n))} />
      </div>
      <DataTable
        rows={fleet.vms}
        rowKey={(v) => v.name}
        rowHook={(v) => ["vm", v.name]}
        columns={columns}
        selected={selected}
        onSelectedChange={setSelected}
        onOpen={(v) => onSelect(`vm:${v.name}`)}
        empty="No virtual machines yet."
        class="vms"
      />
    </div>
  );
}

export function FabricReports({ fleet }: { fleet: Fleet }) {
  const [scope, setScope] = useState("");
  return (
    <div class="frame">
      <h3 class="section">Inventory workbook</h3>
      <p>
        One spreadsheet with a sheet per kind of object, desired state and reported status side by side, for people who do
        not use the console.
      </p>
      <div class="fld-row">
        <label class="fld">
          <span class="fld-label">Scope</span>
          <select name="scope" value={scope} onChange={(e) => setScope(e.currentTarget.value)}>
            <option value="">Whole fleet</option>
            {fleet.clusters.map((c) => (
              <option key={c.name} value={`cluster:${c.name}`}>
                Cluster {c.name}
              </option>
            ))}
            {fleet.hosts.map((h) => (
              <option key={h.name} value={`host:${h.name}`}>
                Host {h.name}
              </option>
            ))}
          </select>
        </label>
        <a class="btn primary" data-action="InventoryWorkbook" href={inventoryLink(scope || undefined)} download>
          Download workbook
        </a>
      </div>
    </div>
  );
}
