// Records on this centre about hosts and clusters it no longer declares:
// why each is left over, what removing it does, and removal of the chosen.
import { useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import type { Session } from "../App";
import { errorText } from "../../api/client";
import { ActionButton, LoadState, Outcome, Page, useLoad } from "./common";

interface OrphanRef {
  kind: string;
  name: string;
  clusterName?: string;
  hostName?: string;
}

interface Orphan {
  kind: string;
  name: string;
  scope?: string;
  why: string;
  effect: string;
  ref: OrphanRef;
}

interface OrphanReport {
  orphans: Orphan[] | null;
  removed?: Orphan[];
  applied: boolean;
  note: string;
}

// The identity two records share when they differ only in letter case.
export function orphanKey(r: OrphanRef): string {
  return [r.kind, r.name, r.clusterName ?? "", r.hostName ?? ""].join("\u0000").toLowerCase();
}

export function LeftoversPage({ session }: { session: Session }) {
  const report = useLoad(() => wendrelApi.orphans() as Promise<OrphanReport>);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [outcome, setOutcome] = useState({ text: "", ok: false });
  const rows = report.data?.orphans ?? [];
  const toggle = (k: string) => {
    const next = new Set(chosen);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    setChosen(next);
  };
  const remove = async () => {
    const refs = rows.filter((o) => chosen.has(orphanKey(o.ref))).map((o) => o.ref);
    try {
      const r = (await wendrelApi.removeOrphans(refs)) as OrphanReport;
      const n = r?.removed?.length ?? 0;
      setChosen(new Set());
      setOutcome({ text: `Removed ${n} record${n === 1 ? "" : "s"}.`, ok: true });
      report.reload();
    } catch (err) {
      setOutcome({ text: errorText(err), ok: false });
    }
  };
  return (
    <Page page="Leftovers">
      <div class="toolbar">
        <h3 class="section">Leftovers</h3>
        <ActionButton
          session={session}
          perm="write"
          action="RemoveOrphans"
          kind="danger"
          disabled={chosen.size === 0 ? "Choose the records to remove." : undefined}
          onClick={() => void remove()}
        >
          Remove selected
        </ActionButton>
      </div>
      <LoadState loaded={report} />
      {report.data?.note && <p class="note">{report.data.note}</p>}
      <table class="grid" data-table="orphans">
        <thead>
          <tr>
            <th />
            <th>Kind</th>
            <th>Name</th>
            <th>Why</th>
            <th>Removing it</th>
          </tr>
        </thead>
        <tbody>
          {report.data && rows.length === 0 && (
            <tr>
              <td colSpan={5} class="muted">
                Nothing is left over.
              </td>
            </tr>
          )}
          {rows.map((o) => {
            const k = orphanKey(o.ref);
            return (
              <tr key={k} data-orphan={`${o.kind}:${o.name}`}>
                <td>
                  <input type="checkbox" aria-label={`Select ${o.kind} ${o.name}`} checked={chosen.has(k)} onChange={() => toggle(k)} />
                </td>
                <td>{o.kind}</td>
                <td class="ident">{o.name}</td>
                <td>{o.why}</td>
                <td class="muted">{o.effect}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <Outcome text={outcome.text} ok={outcome.ok} />
    </Page>
  );
}
