// The long-running operations in the console: rolling updates,
// evacuations, vSphere migration sources and migrations, runbooks and
// their runs, and single-VM replication and failover. Lists and views
// follow the 5-second poll; actions start the reload burst.
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import { apiGet, errorText } from "../../api/client";
import type { ClusterUpdateRun, Evacuation, Migration, MigrationSource, Runbook, RunbookRun, VMwareVM } from "../../api/types";
import { ageText, type Fleet } from "../../state/fleet";
import type { Session } from "../App";
import { Dialog } from "../kit";
import { Check, closeDialog, ConfirmDialog, openDialog, Select, Text, useSubmit } from "../fleet/forms";
import { Facts } from "../fleet/parts";
import { send } from "../fleet/run";
import {
  clampPage,
  evacuationBody,
  failoverBody,
  FAILOVER_ACTIONS,
  migrationActionPath,
  migrationBody,
  pageCount,
  PAGE_SIZES,
  pageRows,
  refusalLines,
  removeReplicaBody,
  runActionPath,
  runbookBody,
  runBody,
  sourceBody,
  updateBody,
  type EditorGroup,
  type EditorMember,
  type EvacuationInput,
  type FailoverAction,
  type RunMode,
  type SourceInput,
} from "./bodies";
import { choosePageSize, storedPageSize } from "./paging";

const same = (a: string | undefined, b: string | undefined) => (a ?? "").toLowerCase() === (b ?? "").toLowerCase();
const secrets = (f: Fleet) => f.lists.secrets.map((s) => s.name);

// Refusal lines shown where the operator acted: the error, then each problem.
function Refusal({ lines }: { lines: string[] }) {
  if (!lines.length) return null;
  return (
    <div class="errbox" role="alert" data-refusal>
      <p>{lines[0]}</p>
      {lines.length > 1 && (
        <ul class="problems">
          {lines.slice(1).map((p, i) => (
            <li key={i} data-problem={i}>
              {p}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// Runs an action of a view (POST {}): the burst on success, the centre's
// text in place on failure.
function useViewAction(session: Session): [string, (fn: () => Promise<unknown>) => Promise<boolean>] {
  const [error, setError] = useState("");
  return [
    error,
    async (fn) => {
      const failure = await session.attempt(fn);
      setError(failure);
      return !failure;
    },
  ];
}

function ActionButtons({ session, items }: { session: Session; items: [string, string, () => void, boolean?][] }) {
  const why = session.why("write");
  return (
    <div class="toolbar wrap">
      {items.map(([action, label, run, danger]) => (
        <button key={action} type="button" class={`btn small${danger ? " danger" : ""}`} data-action={action} disabled={!!why} title={why || undefined} onClick={() => session.guard("write", run)}>
          {label}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Rolling updates.

export function StartUpdateDialog({ session, cluster }: { session: Session; cluster: string }) {
  const [force, setForce] = useState(false);
  const [error, submit] = useSubmit(session);
  return (
    <Dialog
      title={`Rolling update of ${cluster}`}
      onClose={closeDialog}
      error={error}
      submit={{ label: "Start update", onSubmit: () => submit(() => wendrelApi.startClusterUpdate(cluster, updateBody(force))) }}
    >
      <p>Each node in turn is drained, updated and rebooted, the first member last.</p>
      <Check label="Reboot every node, even one that needs no update" name="forceRebootAll" checked={force} onChange={setForce} />
    </Dialog>
  );
}

function UpdateRunDialog({ session, id }: { session: Session; id: string }) {
  const [run, setRun] = useState<ClusterUpdateRun | null>(null);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  useEffect(() => {
    wendrelApi.clusterUpdate(id).then(setRun, (e: unknown) => setError(errorText(e)));
  }, [id]);
  const cancel = async () => {
    const failure = await session.attempt(async () => {
      const r = (await wendrelApi.cancelClusterUpdate(id)) as ClusterUpdateRun;
      setRun(r);
      setNote(r.message ?? "");
    });
    setError(failure);
  };
  const why = session.why("write");
  return (
    <Dialog title={`Update run of ${run?.clusterName ?? ""}`} width={720} onClose={closeDialog} error={error}>
      {run && (
        <>
          <Facts rows={[["State", run.state], ["Message", run.message], ["Started", ageText(run.startedAt, Date.now())], ["By", run.createdBy], ["Reboot all", run.forceRebootAll ? "yes" : "no"]]} />
          <table class="grid">
            <thead>
              <tr>
                <th>Node</th>
                <th>State</th>
                <th>Message</th>
              </tr>
            </thead>
            <tbody>
              {(run.nodes ?? []).map((n) => (
                <tr key={n.name} data-update-node={n.name}>
                  <td>{n.name}</td>
                  <td>{n.state}</td>
                  <td>{n.message}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {note && (
            <p class="note" data-cancel-message>
              {note}
            </p>
          )}
          <button type="button" class="btn danger" data-action="CancelUpdate" disabled={!!why} title={why || undefined} onClick={() => session.guard("write", () => void cancel())}>
            Cancel update
          </button>
        </>
      )}
    </Dialog>
  );
}

export function UpdateRuns({ fleet, session, cluster }: { fleet: Fleet; session: Session; cluster: string }) {
  const runs = fleet.lists.clusterUpdates.filter((r) => same(r.clusterName, cluster));
  return (
    <div class="ops-list" data-list="cluster-updates">
      <h3 class="section">Rolling updates</h3>
      {runs.length === 0 ? (
        <p class="muted">No rolling update has run.</p>
      ) : (
        <table class="grid">
          <thead>
            <tr>
              <th>Started</th>
              <th>State</th>
              <th>Nodes</th>
              <th>Message</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {runs.map((r) => (
              <tr key={r.id} data-update-run={r.id}>
                <td>{ageText(r.startedAt, fleet.builtAt)}</td>
                <td>{r.state}</td>
                <td>{(r.nodes ?? []).map((n) => `${n.name} (${n.state})`).join(", ")}</td>
                <td>{r.message}</td>
                <td>
                  <button type="button" class="btn small" data-action="ViewUpdate" onClick={() => openDialog(<UpdateRunDialog session={session} id={r.id} />)}>
                    Open
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Evacuations.

export function EvacuateDialog({ session, fleet, source }: { session: Session; fleet: Fleet; source: { host: string } | { cluster: string } }) {
  const fromCluster = "cluster" in source;
  const [i, setI] = useState<EvacuationInput>({
    name: `evacuate-${fromCluster ? source.cluster : source.host}`,
    sourceKind: fromCluster ? "cluster" : "host",
    source: fromCluster ? source.cluster : source.host,
    targetKind: "cluster",
    target: "",
    destinationPath: "",
    vms: [],
    strategy: "move",
    concurrency: 2,
    continueOnFailure: false,
  });
  const [vms, setVms] = useState("");
  const [error, submit] = useSubmit(session);
  const set = (p: Partial<EvacuationInput>) => setI({ ...i, ...p });
  const targets = i.targetKind === "cluster" ? fleet.clusters.map((c) => c.name) : fleet.hosts.map((h) => h.name);
  return (
    <Dialog
      title={`Evacuate ${i.source}`}
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{ label: "Start evacuation", onSubmit: () => submit(() => wendrelApi.createEvacuation(evacuationBody({ ...i, vms: vms.split(/[,\s]+/) }))) }}
    >
      <div class="fld-grid">
        <Text label="Name" name="name" value={i.name} onInput={(name) => set({ name })} />
        <Select label="Target kind" name="targetKind" value={i.targetKind} options={[["cluster", "cluster"], ["host", "host"]]} onChange={(v) => set({ targetKind: v as "host" | "cluster", target: "" })} />
        <Select label="Target" name="target" value={i.target} options={targets} empty="— choose —" onChange={(target) => set({ target })} />
        <Text label="Destination path" name="destinationPath" value={i.destinationPath} onInput={(destinationPath) => set({ destinationPath })} />
        <Select label="Strategy" name="strategy" value={i.strategy} options={["move", "copy"]} onChange={(v) => set({ strategy: v as "move" | "copy" })} />
        <Text label="Moves at once" name="concurrency" value={String(i.concurrency)} onInput={(v) => set({ concurrency: Number(v) || 0 })} />
      </div>
      <Text label="Only these VMs (empty: all)" name="vms" value={vms} onInput={setVms} />
      <Check label="Go on after a VM fails" name="continueOnFailure" checked={i.continueOnFailure} onChange={(continueOnFailure) => set({ continueOnFailure })} />
    </Dialog>
  );
}

// The evacuations, read again whenever the fleet is (the 5-second poll).
function useEvacuations(fleet: Fleet): Evacuation[] {
  const [list, setList] = useState<Evacuation[]>([]);
  useEffect(() => {
    let live = true;
    wendrelApi.evacuations().then(
      (l) => live && setList(Array.isArray(l) ? l : []),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [fleet.builtAt]);
  return list;
}

export function EvacuationList({ fleet, session, host, cluster }: { fleet: Fleet; session: Session; host?: string; cluster?: string }) {
  const all = useEvacuations(fleet);
  const list = all.filter((e) => (!host && !cluster) || (host && same(e.spec.sourceHost, host)) || (cluster && same(e.spec.sourceCluster, cluster)));
  const [open, setOpen] = useState("");
  return (
    <div class="ops-list" data-list="evacuations">
      <h3 class="section">Evacuations</h3>
      {list.length === 0 && <p class="muted">None.</p>}
      {list.length > 0 && (
        <table class="grid">
          <thead>
            <tr>
              <th>Name</th>
              <th>From</th>
              <th>To</th>
              <th>Phase</th>
              <th>Message</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((e) => (
              <tr key={e.meta.name} data-evacuation={e.meta.name}>
                <td>{e.meta.name}</td>
                <td>{e.spec.sourceCluster || e.spec.sourceHost}</td>
                <td>{e.spec.targetCluster || e.spec.targetHost}</td>
                <td>{e.status?.phase || "Pending"}</td>
                <td>{e.status?.message}</td>
                <td>
                  <button type="button" class="btn small" data-action="ViewEvacuation" onClick={() => setOpen(open === e.meta.name ? "" : e.meta.name)}>
                    {open === e.meta.name ? "Close" : "Open"}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {open && <EvacuationView fleet={fleet} session={session} name={open} onGone={() => setOpen("")} />}
    </div>
  );
}

function EvacuationView({ fleet, session, name, onGone }: { fleet: Fleet; session: Session; name: string; onGone(): void }) {
  const [ev, setEv] = useState<Evacuation | null>(null);
  const [error, act] = useViewAction(session);
  useEffect(() => {
    wendrelApi.evacuation(name).then(setEv, () => undefined);
  }, [name, fleet.builtAt]);
  if (!ev) return null;
  return (
    <div class="ops-view" data-view={`evacuation:${name}`}>
      <Facts rows={[["Phase", ev.status?.phase], ["Message", ev.status?.message], ["Strategy", ev.spec.strategy || "move"], ["Destination", ev.spec.destinationPath], ["Cancelled by", ev.status?.cancelledBy]]} />
      <table class="grid">
        <tbody>
          {(ev.status?.vms ?? []).map((v) => (
            <tr key={v.name} data-evac-vm={v.name}>
              <td>{v.name}</td>
              <td>{v.state}</td>
              <td>{v.node}</td>
              <td>{v.message}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <ActionButtons
        session={session}
        items={[
          ["CancelEvacuation", "Cancel", () => void act(() => wendrelApi.cancelEvacuation(name)), true],
          ["DeleteEvacuation", "Delete", () => void act(async () => (await wendrelApi.deleteEvacuation(name), onGone())), true],
        ]}
      />
      {error && (
        <div class="errbox" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Migration sources.

export function SourceDialog({ session, fleet, source }: { session: Session; fleet: Fleet; source?: MigrationSource }) {
  const [i, setI] = useState<SourceInput>({
    name: source?.meta.name ?? "",
    kind: (source?.spec.kind as SourceInput["kind"]) || "vCenter",
    address: source?.spec.address ?? "",
    credentialSecret: source?.spec.credentialSecret ?? "",
    insecureTLS: !!source?.spec.insecureTLS,
    datacenter: source?.spec.datacenter ?? "",
  });
  const [error, submit] = useSubmit(session);
  const set = (p: Partial<SourceInput>) => setI({ ...i, ...p });
  return (
    <Dialog
      title={source ? `Source ${source.meta.name}` : "New migration source"}
      onClose={closeDialog}
      error={error}
      submit={{ label: "Save source", onSubmit: () => submit(() => wendrelApi.putMigrationSource(i.name.trim(), sourceBody(i))) }}
    >
      {!source && <Text label="Name" name="name" value={i.name} onInput={(name) => set({ name })} />}
      <Select label="Kind" name="kind" value={i.kind} options={["vCenter", "ESXi"]} onChange={(kind) => set({ kind: kind as SourceInput["kind"] })} />
      <Text label="Address" name="address" value={i.address} onInput={(address) => set({ address })} />
      <Select label="Credential" name="credentialSecret" value={i.credentialSecret} options={secrets(fleet)} empty="— choose —" onChange={(credentialSecret) => set({ credentialSecret })} />
      <Text label="Datacenter" name="datacenter" value={i.datacenter} onInput={(datacenter) => set({ datacenter })} />
      <Check label="Skip certificate verification (compare the fingerprint first)" name="insecureTLS" checked={i.insecureTLS} onChange={(insecureTLS) => set({ insecureTLS })} />
    </Dialog>
  );
}

// What a source's test says: its message, else what answered.
export function testHint(st: MigrationSource["status"] | undefined): string {
  if (st?.message) return st.message;
  if (st?.reachable) return `reachable — ${[st.product, st.version].filter(Boolean).join(" ")}`.trim();
  return "not reachable";
}

export function SourceView({ fleet, session, name }: { fleet: Fleet; session: Session; name: string }) {
  const src = fleet.lists.migrationSources.find((s) => s.meta.name === name);
  const [hint, setHint] = useState("");
  const [vms, setVms] = useState<VMwareVM[] | null>(null);
  const [vmError, setVmError] = useState("");
  const [error, act] = useViewAction(session);
  if (!src) return null;
  const st = src.status ?? ({} as MigrationSource["status"]);
  const browse = async () => {
    setVmError("");
    try {
      const reply = await apiGet<{ vms?: VMwareVM[] } | VMwareVM[]>(`/api/v1/migration-sources/${encodeURIComponent(name)}/vms`);
      setVms(Array.isArray(reply) ? reply : reply?.vms ?? []);
    } catch (e) {
      // A 502 carries the hint of what went wrong with the source.
      const body = (e as { body?: { error?: string } }).body;
      setVmError(body?.error || errorText(e));
    }
  };
  return (
    <div class="frame" data-view={`source:${name}`}>
      <Facts
        rows={[
          ["Kind", src.spec.kind],
          ["Address", src.spec.address],
          ["Credential", src.spec.credentialSecret],
          ["Reachable", st.reachableKnown ? (st.reachable ? "yes" : "no") : "not tested"],
          ["Product", [st.product, st.version].filter(Boolean).join(" ")],
          ["Certificate", st.certSubject],
          ["Fingerprint", st.certFingerprint],
          ["Checked", ageText(st.checkedAt, fleet.builtAt)],
          ["Message", st.message],
        ]}
      />
      <ActionButtons
        session={session}
        items={[
          [
            "TestMigrationSource",
            "Test",
            () =>
              void act(async () => {
                const r = (await wendrelApi.testMigrationSource(name)) as MigrationSource;
                setHint(testHint(r?.status));
              }),
          ],
          ["EditMigrationSource", "Edit", () => openDialog(<SourceDialog session={session} fleet={fleet} source={src} />)],
          [
            "NewMigration",
            "Migrate a VM",
            () => openDialog(<MigrationDialog session={session} fleet={fleet} source={name} />),
          ],
          ["DeleteMigrationSource", "Delete", () => openDialog(<ConfirmDialog session={session} title={`Delete source ${name}`} label="Delete" danger run={() => wendrelApi.deleteMigrationSource(name)}>Nothing in VMware is touched.</ConfirmDialog>), true],
        ]}
      />
      {hint && (
        <p class="note" data-hint>
          {hint}
        </p>
      )}
      {error && (
        <div class="errbox" role="alert">
          {error}
        </div>
      )}
      <h3 class="section">Virtual machines</h3>
      <button type="button" class="btn small" data-action="SourceVMs" onClick={() => void browse()}>
        Read the source's VMs
      </button>
      {vmError && (
        <p class="err" data-hint="vms">
          {vmError}
        </p>
      )}
      {vms && (
        <table class="grid">
          <thead>
            <tr>
              <th>VM</th>
              <th>Power</th>
              <th>CPUs</th>
              <th>Memory (MB)</th>
              <th>Blockers</th>
            </tr>
          </thead>
          <tbody>
            {vms.map((v) => (
              <tr key={v.moRef} data-source-vm={v.moRef}>
                <td>{v.name}</td>
                <td>{v.powerState}</td>
                <td>{v.cpuCount}</td>
                <td>{v.memoryMb}</td>
                <td>{(v.blockers ?? []).map((b) => b.summary).join("; ")}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Migrations.

export function MigrationDialog({ session, fleet, source = "" }: { session: Session; fleet: Fleet; source?: string }) {
  const [sourceName, setSourceName] = useState(source);
  const [moRef, setMoRef] = useState("");
  const [sourceVm, setSourceVm] = useState("");
  const [name, setName] = useState("");
  const [targetHost, setTargetHost] = useState("");
  const [targetCluster, setTargetCluster] = useState("");
  const [destinationPath, setDestinationPath] = useState("");
  const [newName, setNewName] = useState("");
  const [keepMac, setKeepMac] = useState(true);
  const [warm, setWarm] = useState(false);
  const [startAfterCutover, setStart] = useState(true);
  const [error, submit] = useSubmit(session);
  return (
    <Dialog
      title="New migration"
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Start migration",
        onSubmit: () =>
          submit(() =>
            wendrelApi.createMigration(
              migrationBody({ name, sourceName, moRef: moRef.trim(), sourceVm, targetHost, targetCluster, destinationPath, newName, processorCount: 0, memoryStartupBytes: 0, keepMac, warm, startAfterCutover, networkMap: [] }),
            ),
          ),
      }}
    >
      <div class="fld-grid">
        <Select label="Source" name="sourceName" value={sourceName} options={fleet.lists.migrationSources.map((s) => s.meta.name)} empty="— choose —" onChange={setSourceName} />
        <Text label="VM reference (moRef)" name="moRef" value={moRef} onInput={setMoRef} placeholder="vm-42" />
        <Text label="VM name" name="sourceVm" value={sourceVm} onInput={setSourceVm} />
        <Text label="Migration name" name="name" value={name} onInput={setName} placeholder="the VM name" />
        <Select label="Target host" name="targetHost" value={targetHost} options={fleet.hosts.map((h) => h.name)} empty="— choose —" onChange={setTargetHost} />
        <Select label="Target cluster" name="targetCluster" value={targetCluster} options={fleet.clusters.map((c) => c.name)} empty="— none —" onChange={setTargetCluster} />
        <Text label="Destination path" name="destinationPath" value={destinationPath} onInput={setDestinationPath} />
        <Text label="New name" name="newName" value={newName} onInput={setNewName} />
      </div>
      <Check label="Keep the MAC addresses" name="keepMac" checked={keepMac} onChange={setKeepMac} />
      <Check label="Warm migration (copy while running, cut over later)" name="warm" checked={warm} onChange={setWarm} />
      <Check label="Start the VM after cutover" name="startAfterCutover" checked={startAfterCutover} onChange={setStart} />
    </Dialog>
  );
}

export function MigrationList({ fleet, session, onSelect }: { fleet: Fleet; session: Session; onSelect(id: string): void }) {
  const [size, setSize] = useState(storedPageSize);
  const [page, setPage] = useState(0);
  const rows = fleet.lists.migrations;
  const shown = clampPage(page, rows.length, size);
  const pages = pageCount(rows.length, size);
  return (
    <div class="frame" data-list="migrations">
      <div class="toolbar">
        <span class="muted">
          {rows.length} migrations · page {shown + 1} of {pages}
        </span>
      </div>
      <table class="grid">
        <thead>
          <tr>
            <th>Migration</th>
            <th>Source</th>
            <th>Target</th>
            <th>Phase</th>
            <th>Message</th>
          </tr>
        </thead>
        <tbody>
          {pageRows(rows, shown, size).map((m) => (
            <tr key={m.meta.name} data-migration={m.meta.name} class="link" onClick={() => onSelect(`migration:${m.meta.name}`)}>
              <td>{m.meta.name}</td>
              <td>{m.spec.sourceName}</td>
              <td>{m.spec.targetHost}</td>
              <td>{m.status?.phase}</td>
              <td>{m.status?.message}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="toolbar pager">
        <button type="button" class="btn small" data-action="PrevPage" disabled={shown === 0} onClick={() => setPage(shown - 1)}>
          ‹ Previous
        </button>
        <label class="fld inline">
          <span class="fld-label">Rows per page</span>
          <select
            name="pageSize"
            value={size}
            onChange={(e) => {
              setSize(choosePageSize(Number(e.currentTarget.value)));
              setPage(0);
            }}
          >
            {PAGE_SIZES.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <button type="button" class="btn small" data-action="NextPage" disabled={shown >= pages - 1} onClick={() => setPage(shown + 1)}>
          Next ›
        </button>
      </div>
      <h3 class="section">Sources</h3>
      <ul class="refs">
        {fleet.lists.migrationSources.map((s) => (
          <li key={s.meta.name}>
            <button type="button" class="link-btn" onClick={() => onSelect(`source:${s.meta.name}`)}>
              {s.meta.name}
            </button>{" "}
            <span class="muted">{s.spec.address}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function MigrationView({ fleet, session, name }: { fleet: Fleet; session: Session; name: string }) {
  const [m, setM] = useState<Migration | undefined>(fleet.lists.migrations.find((x) => x.meta.name === name));
  const [error, act] = useViewAction(session);
  useEffect(() => {
    wendrelApi.migration(name).then(setM, () => undefined);
  }, [name, fleet.builtAt]);
  if (!m) return null;
  const st = m.status ?? ({} as Migration["status"]);
  const post = (action: string) => () => void act(() => send({ method: "POST", path: migrationActionPath(action, name), body: {} }));
  return (
    <div class="frame" data-view={`migration:${name}`}>
      <Facts
        rows={[
          ["Phase", st.phase],
          ["Message", st.message],
          ["Source", `${m.spec.sourceName} · ${m.spec.sourceVm || m.spec.moRef}`],
          ["Target", [m.spec.targetHost, m.spec.targetCluster].filter(Boolean).join(" in ")],
          ["Destination", m.spec.destinationPath],
          ["Passes", st.passes ? String(st.passes) : ""],
          ["Cutover released", st.cutoverReleased ? `by ${st.cutoverRequestedBy}` : "no"],
          ["Archived", st.archived ? `by ${st.archivedBy}` : "no"],
          ["Snapshot", st.snapshotProblem],
        ]}
      />
      <ActionButtons
        session={session}
        items={[
          ["Cutover", "Release cutover", post("Cutover")],
          ["CancelMigration", "Cancel", post("CancelMigration"), true],
          ["RetryCleanup", "Retry clean-up", post("RetryCleanup")],
          ["ArchiveMigration", "Archive", post("ArchiveMigration")],
          ["RetryMigration", "Retry", post("RetryMigration")],
          ["DeleteMigration", "Delete", () => openDialog(<ConfirmDialog session={session} title={`Delete migration ${name}`} label="Delete" danger run={() => wendrelApi.deleteMigration(name)}>The migration's record is removed.</ConfirmDialog>), true],
        ]}
      />
      {error && (
        <div class="errbox" role="alert">
          {error}
        </div>
      )}
      <table class="grid">
        <tbody>
          {(st.disks ?? []).map((d) => (
            <tr key={d.key}>
              <td>{d.label}</td>
              <td>{d.destPath}</td>
              <td>{d.done ? "done" : `${d.copiedBytes ?? 0} / ${d.sizeBytes ?? 0}`}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// ---------------------------------------------------------------------------
// Runbooks.

const blankMember = (): EditorMember => ({ vmName: "", network: "", dvport: "", vlanId: "", recoveryPoint: "", guestAddress: "", guestGateway: "", guestDNS: "", guestCredential: "" });
const blankGroup = (): EditorGroup => ({ name: "", gateKind: "", gateAddress: "", gatePort: "", gateScript: "", timeoutSeconds: "", continueOnMemberFailure: false, members: [blankMember()] });

function toEditor(rb: Runbook): EditorGroup[] {
  return (rb.spec.groups ?? []).map((g) => ({
    name: g.name,
    gateKind: (g.gate?.kind ?? "") as EditorGroup["gateKind"],
    gateAddress: g.gate?.address ?? "",
    gatePort: g.gate?.port ? String(g.gate.port) : "",
    gateScript: g.gate?.scriptPath ?? "",
    timeoutSeconds: g.timeoutSeconds ? String(g.timeoutSeconds) : "",
    continueOnMemberFailure: !!g.continueOnMemberFailure,
    members: (g.members ?? []).map((m) => ({
      vmName: m.vmName,
      network: m.network ?? "",
      dvport: m.dvport ?? "",
      vlanId: m.vlanId ? String(m.vlanId) : "",
      recoveryPoint: m.recoveryPoint ?? "",
      guestAddress: m.guestNetwork?.address ?? "",
      guestGateway: m.guestNetwork?.gateway ?? "",
      guestDNS: (m.guestNetwork?.dnsServers ?? []).join(", "),
      guestCredential: m.guestNetwork?.credentialSecret ?? "",
    })),
  }));
}

export function RunbookEditor({ session, fleet, runbook }: { session: Session; fleet: Fleet; runbook?: Runbook }) {
  const [name, setName] = useState(runbook?.meta.name ?? "");
  const [description, setDescription] = useState(runbook?.spec.description ?? "");
  const [groups, setGroups] = useState<EditorGroup[]>(runbook ? toEditor(runbook) : [blankGroup()]);
  const [iso, setIso] = useState(runbook?.spec.testIsolation?.switchName ?? "");
  const [removeOnTeardown, setRemove] = useState(!!runbook?.spec.testIsolation?.removeOnTeardown);
  const [error, submit] = useSubmit(session);
  const setGroup = (gi: number, p: Partial<EditorGroup>) => setGroups(groups.map((g, i) => (i === gi ? { ...g, ...p } : g)));
  const setMember = (gi: number, mi: number, p: Partial<EditorMember>) => setGroup(gi, { members: groups[gi].members.map((m, i) => (i === mi ? { ...m, ...p } : m)) });
  const vmNames = fleet.vms.map((v) => v.name);
  return (
    <Dialog
      title={runbook ? `Edit runbook ${runbook.meta.name}` : "New runbook"}
      width={1040}
      onClose={closeDialog}
      error={error}
      submit={{ label: "Save runbook", onSubmit: () => submit(() => wendrelApi.putRunbook(name.trim(), runbookBody({ name, description, groups, isolationSwitch: iso, removeOnTeardown }))) }}
    >
      <div class="fld-grid">
        {!runbook && <Text label="Name" name="name" value={name} onInput={setName} />}
        <Text label="Description" name="description" value={description} onInput={setDescription} />
        <Text label="Test isolation switch" name="isolationSwitch" value={iso} onInput={setIso} />
        <Check label="Remove the isolation switch after the test" name="removeOnTeardown" checked={removeOnTeardown} onChange={setRemove} />
      </div>
      {groups.map((g, gi) => (
        <fieldset key={gi} class="rb-group" data-group={gi}>
          <legend>Group {gi + 1}</legend>
          <div class="fld-grid">
            <Text label="Group name" name={`group-${gi}-name`} value={g.name} onInput={(v) => setGroup(gi, { name: v })} />
            <Select label="Gate" name={`group-${gi}-gate`} value={g.gateKind} options={[["", "none"], "ICMP", "Heartbeat", "TCP", "Script"]} onChange={(v) => setGroup(gi, { gateKind: v as EditorGroup["gateKind"] })} />
            {(g.gateKind === "ICMP" || g.gateKind === "TCP") && <Text label="Gate address" name={`group-${gi}-gateAddress`} value={g.gateAddress} onInput={(v) => setGroup(gi, { gateAddress: v })} />}
            {g.gateKind === "TCP" && <Text label="Gate port" name={`group-${gi}-gatePort`} value={g.gatePort} onInput={(v) => setGroup(gi, { gatePort: v })} />}
            {g.gateKind === "Script" && <Text label="Script on the host" name={`group-${gi}-gateScript`} value={g.gateScript} onInput={(v) => setGroup(gi, { gateScript: v })} />}
            <Text label="Time-out (seconds)" name={`group-${gi}-timeout`} value={g.timeoutSeconds} onInput={(v) => setGroup(gi, { timeoutSeconds: v })} />
            <Check label="Go on when a member fails" name={`group-${gi}-continue`} checked={g.continueOnMemberFailure} onChange={(v) => setGroup(gi, { continueOnMemberFailure: v })} />
          </div>
          {g.members.map((m, mi) => (
            <div key={mi} class="fld-row rb-member" data-member={`${gi}/${mi}`}>
              <Select label="VM" name={`member-${gi}-${mi}-vm`} value={m.vmName} options={vmNames.includes(m.vmName) || !m.vmName ? vmNames : [...vmNames, m.vmName]} empty="— choose —" onChange={(v) => setMember(gi, mi, { vmName: v })} />
              <Text label="Network" name={`member-${gi}-${mi}-network`} value={m.network} onInput={(v) => setMember(gi, mi, { network: v })} />
              <Text label="Port" name={`member-${gi}-${mi}-dvport`} value={m.dvport} onInput={(v) => setMember(gi, mi, { dvport: v })} />
              <Text label="VLAN" name={`member-${gi}-${mi}-vlan`} value={m.vlanId} onInput={(v) => setMember(gi, mi, { vlanId: v })} />
              <Text label="Guest address (CIDR)" name={`member-${gi}-${mi}-guestAddress`} value={m.guestAddress} onInput={(v) => setMember(gi, mi, { guestAddress: v })} />
              {m.guestAddress && (
                <>
                  <Text label="Gateway" name={`member-${gi}-${mi}-guestGateway`} value={m.guestGateway} onInput={(v) => setMember(gi, mi, { guestGateway: v })} />
                  <Text label="DNS" name={`member-${gi}-${mi}-guestDNS`} value={m.guestDNS} onInput={(v) => setMember(gi, mi, { guestDNS: v })} />
                  <Select label="Guest credential" name={`member-${gi}-${mi}-guestCredential`} value={m.guestCredential} options={secrets(fleet)} empty="—" onChange={(v) => setMember(gi, mi, { guestCredential: v })} />
                </>
              )}
              <button type="button" class="btn small" data-action="RemoveMember" onClick={() => setGroup(gi, { members: g.members.filter((_, i) => i !== mi) })}>
                −
              </button>
            </div>
          ))}
          <div class="toolbar wrap">
            <button type="button" class="btn small" data-action="AddMember" onClick={() => setGroup(gi, { members: [...g.members, blankMember()] })}>
              Add VM
            </button>
            <button type="button" class="btn small" data-action="RemoveGroup" onClick={() => setGroups(groups.filter((_, i) => i !== gi))}>
              Remove group
            </button>
          </div>
        </fieldset>
      ))}
      <button type="button" class="btn small" data-action="AddGroup" onClick={() => setGroups([...groups, blankGroup()])}>
        Add group
      </button>
    </Dialog>
  );
}

// A dry run answers with {ok, mode, message, problems}: its message is the summary.
export function dryRunText(reply: unknown): string {
  const m = (reply as { message?: unknown } | null)?.message;
  return typeof m === "string" && m ? m : JSON.stringify(reply, null, 2);
}

export function RunRunbookDialog({ session, runbook, onStarted }: { session: Session; runbook: string; onStarted?(id: string): void }) {
  const [mode, setMode] = useState<RunMode>("Test");
  const [dryRun, setDryRun] = useState(true);
  const [lines, setLines] = useState<string[]>([]);
  const [summary, setSummary] = useState("");
  const start = async () => {
    setSummary("");
    let reply: unknown;
    const failure = await session.attempt(async () => {
      try {
        reply = await wendrelApi.runRunbook(runbook, runBody(mode, dryRun));
      } catch (e) {
        setLines(refusalLines(e));
        throw e;
      }
    });
    if (failure) return;
    setLines([]);
    const r = reply as RunbookRun;
    if (dryRun) setSummary(dryRunText(reply));
    else {
      closeDialog();
      if (r?.id) onStarted?.(r.id);
    }
  };
  return (
    <Dialog title={`Run ${runbook}`} onClose={closeDialog} submit={{ label: dryRun ? "Check (dry run)" : `Start ${mode.toLowerCase()} run`, danger: !dryRun && mode !== "Test", onSubmit: start }}>
      <Select label="Mode" name="mode" value={mode} options={["Test", "Planned", "Unplanned"]} onChange={(v) => setMode(v as RunMode)} />
      <Check label="Dry run: check only, start nothing" name="dryRun" checked={dryRun} onChange={setDryRun} />
      <Refusal lines={lines} />
      {summary && (
        <pre class="json-view" data-dry-run>
          {summary}
        </pre>
      )}
    </Dialog>
  );
}

export function RunbookView({ fleet, session, name, onSelect }: { fleet: Fleet; session: Session; name: string; onSelect(id: string): void }) {
  const rb = fleet.lists.runbooks.find((r) => r.meta.name === name);
  if (!rb) return null;
  const runs = fleet.lists.runbookRuns.filter((r) => same(r.runbookName, name));
  return (
    <div class="frame" data-view={`runbook:${name}`}>
      <Facts rows={[["Description", rb.spec.description], ["Groups", (rb.spec.groups ?? []).map((g) => `${g.name} (${(g.members ?? []).length})`).join(", ")], ["Test isolation", rb.spec.testIsolation?.switchName]]} />
      <ActionButtons
        session={session}
        items={[
          ["RunbookRun", "Run", () => openDialog(<RunRunbookDialog session={session} runbook={name} onStarted={(id) => onSelect(`run:${id}`)} />)],
          ["EditRunbook", "Edit", () => openDialog(<RunbookEditor session={session} fleet={fleet} runbook={rb} />)],
          ["DeleteRunbook", "Delete", () => openDialog(<ConfirmDialog session={session} title={`Delete runbook ${name}`} label="Delete" danger run={() => wendrelApi.deleteRunbook(name)}>The runbook and its runs are removed.</ConfirmDialog>), true],
        ]}
      />
      <h3 class="section">Runs</h3>
      <RunsTable runs={runs} now={fleet.builtAt} onSelect={onSelect} />
    </div>
  );
}

function RunsTable({ runs, now, onSelect }: { runs: RunbookRun[]; now: number; onSelect(id: string): void }) {
  if (!runs.length) return <p class="muted">No runs.</p>;
  return (
    <table class="grid">
      <tbody>
        {runs.map((r) => (
          <tr key={r.id} class="link" data-run={r.id} onClick={() => onSelect(`run:${r.id}`)}>
            <td>{r.runbookName}</td>
            <td>{r.mode}</td>
            <td>{r.state}</td>
            <td>{ageText(r.startedAt, now)}</td>
            <td>{r.message}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function RunbookList({ fleet, onSelect }: { fleet: Fleet; onSelect(id: string): void }) {
  return (
    <div class="frame" data-list="runbooks">
      <ul class="refs">
        {fleet.lists.runbooks.map((r) => (
          <li key={r.meta.name}>
            <button type="button" class="link-btn" onClick={() => onSelect(`runbook:${r.meta.name}`)}>
              {r.meta.name}
            </button>
          </li>
        ))}
      </ul>
      <h3 class="section">Runs</h3>
      <RunsTable runs={fleet.lists.runbookRuns} now={fleet.builtAt} onSelect={onSelect} />
    </div>
  );
}

export function RunView({ fleet, session, id }: { fleet: Fleet; session: Session; id: string }) {
  const [run, setRun] = useState<RunbookRun | undefined>(fleet.lists.runbookRuns.find((r) => r.id === id));
  const [error, act] = useViewAction(session);
  useEffect(() => {
    wendrelApi.runbookRun(id).then(setRun, () => undefined);
  }, [id, fleet.builtAt]);
  if (!run) return null;
  const post = (action: string) => () => void act(() => send({ method: "POST", path: runActionPath(action, id), body: {} }));
  return (
    <div class="frame" data-view={`run:${id}`}>
      <Facts rows={[["Runbook", run.runbookName], ["Mode", run.mode], ["State", run.state], ["Message", run.message], ["By", run.createdBy], ["Started", ageText(run.startedAt, fleet.builtAt)], ["Test active", run.testActive ? "yes" : "no"]]} />
      <ActionButtons
        session={session}
        items={[
          ["HaltRun", "Halt", post("HaltRun"), true],
          ["ResumeRun", "Resume", post("ResumeRun")],
          ["EndTest", "End test", post("EndTest")],
        ]}
      />
      {error && (
        <div class="errbox" role="alert">
          {error}
        </div>
      )}
      {(run.groups ?? []).map((g) => (
        <div key={g.name} data-run-group={g.name}>
          <h3 class="section">
            {g.name} · {g.state}
          </h3>
          <table class="grid">
            <tbody>
              {(g.members ?? []).map((m) => (
                <tr key={m.vmName}>
                  <td>{m.vmName}</td>
                  <td>{m.state}</td>
                  <td>{m.targetHost}</td>
                  <td>{m.message}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Replication and failover on a VM.

export function FailoverDialog({ session, fleet, vm }: { session: Session; fleet: Fleet; vm: string }) {
  const [action, setAction] = useState<FailoverAction>("test");
  const [recoveryPoint, setRecoveryPoint] = useState("");
  const [network, setNetwork] = useState("");
  const [dvport, setDvport] = useState("");
  const [vlan, setVlan] = useState("");
  const [error, submit] = useSubmit(session);
  const ports = fleet.lists.dvports.map((p) => p.name);
  return (
    <Dialog title={`Failover of ${vm}`} onClose={closeDialog} error={error} submit={{ label: "Queue failover", danger: action === "unplanned", onSubmit: () => submit(() => wendrelApi.vmFailover(vm, failoverBody({ action, recoveryPoint, network, dvport, vlan }))) }}>
      <Select label="Action" name="action" value={action} options={[...FAILOVER_ACTIONS]} onChange={(v) => setAction(v as FailoverAction)} />
      {action === "unplanned" && <Text label="Recovery point" name="recoveryPoint" value={recoveryPoint} onInput={setRecoveryPoint} />}
      <Text label="Network (switch)" name="network" value={network} onInput={setNetwork} />
      <Select label="Distributed port" name="dvport" value={dvport} options={ports} empty="—" onChange={setDvport} />
      <Text label="VLAN" name="vlan" value={vlan} onInput={setVlan} />
    </Dialog>
  );
}

export function RemoveReplicaDialog({ session, fleet, vm }: { session: Session; fleet: Fleet; vm: string }) {
  const [host, setHost] = useState("");
  const [error, submit] = useSubmit(session);
  return (
    <Dialog title={`Remove the replica of ${vm}`} onClose={closeDialog} error={error} submit={{ label: "Remove replica", danger: true, onSubmit: () => submit(() => wendrelApi.vmRemoveReplica(vm, removeReplicaBody(host).host)) }}>
      <Select label="Host holding the replica" name="host" value={host} options={fleet.hosts.map((h) => h.name)} empty="— choose —" onChange={setHost} />
    </Dialog>
  );
}
