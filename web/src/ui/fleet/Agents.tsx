// Settings → Agents: every host's agent against the centre's version, the
// agent channel's TLS state and each host's certificate, the agent's
// download, and the update and removal actions.
import type { Fleet, HostRow } from "../../state/fleet";
import type { Session } from "../App";
import { Dot } from "../kit";
import { DataTable, type Column } from "../Table";
import { UninstallAgentDialog, UpdateAgentDialog } from "./dialogs";
import { openDialog } from "./forms";

export function AgentsPage({ fleet, session }: { fleet: Fleet; session: Session }) {
  const certs = fleet.lists.certs;
  const write = session.why("write");
  const admin = session.why("admin");
  const columns: Column<HostRow>[] = [
    { label: "Host", cls: "c-name", cell: (h) => (<span><Dot health={h.online ? h.health : "warning"} /> <span class="ident">{h.name}</span></span>) },
    {
      label: "Agent",
      cls: "c-agent",
      cell: (h) => (
        <span>
          <span class="mono">{h.agentVersion || "—"}</span>
          {h.updating && <span class="badge info">updating</span>}
          {h.outdated && <span class="badge warn">outdated</span>}
        </span>
      ),
    },
    {
      label: "Certificate",
      cls: "c-channel",
      cell: (h) =>
        !h.cert ? (
          <span class="muted">—</span>
        ) : !h.cert.hasCert ? (
          <span class="badge warn">no certificate</span>
        ) : h.cert.expired ? (
          <span class="badge crit">expired</span>
        ) : (
          <span>
            {h.cert.daysLeft} d left · {h.cert.secureChannel ? "mTLS seen" : "not seen over mTLS"}
          </span>
        ),
      title: (h) => (h.cert?.serial ? `serial ${h.cert.serial}` : undefined),
    },
    {
      label: "Actions",
      cls: "c-actions",
      cell: (h) => (
        <span>
          <button type="button" class="btn small" data-action="UpdateAgent" disabled={!!write} title={write || undefined} onClick={() => session.guard("write", () => openDialog(<UpdateAgentDialog session={session} fleet={fleet} host={h.name} />))}>
            Update
          </button>{" "}
          <button type="button" class="btn small danger" data-action="UninstallAgent" disabled={!!admin} title={admin || undefined} onClick={() => session.guard("admin", () => openDialog(<UninstallAgentDialog session={session} fleet={fleet} host={h.name} />))}>
            Remove
          </button>
        </span>
      ),
    },
  ];
  const outdated = fleet.hosts.filter((h) => h.outdated).length;
  const updating = fleet.hosts.filter((h) => h.updating).length;
  return (
    <div class="frame agents tab-fill" data-frame="settings:Agents">
      <p>
        Centre version <span class="mono" data-centre-version>{fleet.version}</span> · {outdated} outdated · {updating} updating ·{" "}
        {certs ? (certs.tlsEnabled ? <span data-tls="on">agent channel over mutual TLS</span> : <span data-tls="off">agent channel without TLS</span>) : "certificate overview unavailable"}
      </p>
      <p>
        <a class="btn" href="/agent/wendrel-agent.exe" data-action="DownloadAgent" download>
          Download wendrel-agent.exe
        </a>
      </p>
      <DataTable rows={fleet.hosts} rowKey={(h) => h.name} rowHook={(h) => ["agent", h.name]} columns={columns} empty="No hosts yet." class="agents-table" />
    </div>
  );
}
