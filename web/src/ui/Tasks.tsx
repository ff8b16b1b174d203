// The tasks panel under the detail area: the job queue with cancel, alarms
// with acknowledge, and events. "Clear" hides the tasks already finished.
import { useMemo, useState } from "preact/hooks";
import { wendrelApi } from "../api/api";
import type { Alarm, Event as FleetEvent, Job } from "../api/types";
import { ageText, FINISHED_STATES, timeMs, type Fleet } from "../state/fleet";
import { loadTasksClearedAt, saveTasksClearedAt } from "../state/storage";
import type { Session } from "./App";
import { Dialog, TabStrip, VirtualList } from "./kit";

export const TASK_ROW_PX = 30;

// The jobs the panel lists: all but the finished ones updated before the
// last "clear".
export function visibleTasks(jobs: readonly Job[], clearedAt: number): Job[] {
  if (!clearedAt) return jobs as Job[];
  return jobs.filter((j) => !FINISHED_STATES.has(j.state) || timeMs(j.updatedAt) >= clearedAt);
}

const PANES = ["tasks", "alarms", "events"] as const;
type Pane = (typeof PANES)[number];

export function Tasks({ fleet, session, onSelect }: { fleet: Fleet; session: Session; onSelect(id: string): void }) {
  const [pane, setPane] = useState<Pane>("tasks");
  const [clearedAt, setClearedAt] = useState(loadTasksClearedAt);
  const [shown, setShown] = useState<Job | null>(null);
  const { jobs, alarms, events } = fleet.lists;
  const tasks = useMemo(() => visibleTasks(jobs, clearedAt), [jobs, clearedAt]);
  const active = useMemo(() => jobs.filter((j) => !FINISHED_STATES.has(j.state)).length, [jobs]);
  const open = alarms.filter((a) => !a.acknowledged).length;
  const now = fleet.builtAt;
  const write = session.why("write");

  const clear = () => {
    const t = Date.now();
    saveTasksClearedAt(t);
    setClearedAt(t);
  };

  const target = (name: string) => {
    if (fleet.hostByName.has(name)) return `host:${name}`;
    if (fleet.clusterByName.has(name)) return `cluster:${name}`;
    if (fleet.vmByName.has(name)) return `vm:${name}`;
    return "";
  };

  const jobRow = (j: Job) => {
    const finished = FINISHED_STATES.has(j.state);
    const to = target(j.hostName);
    return (
      <div class="tr link" data-job={j.id} onClick={() => setShown(j)}>
        <span class="c-kind">{j.kind}</span>
        <span class="c-target">
          {to ? (
            <button
              type="button"
              class="link-btn"
              onClick={(e) => {
                e.stopPropagation();
                onSelect(to);
              }}
            >
              {j.hostName}
            </button>
          ) : (
            j.hostName
          )}
        </span>
        <span class={`c-state state-${j.state.toLowerCase()}`}>{j.state}</span>
        <span class="c-msg" title={j.message}>
          {j.message}
        </span>
        <span class="c-by">{j.createdBy}</span>
        <span class="c-age">{ageText(j.updatedAt, now)}</span>
        <span class="c-act" onClick={(e) => e.stopPropagation()}>
          {!finished && (
            <button
              type="button"
              class="btn small"
              data-action="CancelJob"
              disabled={!!write}
              title={write || "Cancel this job"}
              onClick={() => void session.act(() => wendrelApi.cancelJob(j.id))}
            >
              Cancel
            </button>
          )}
        </span>
      </div>
    );
  };

  const alarmRow = (a: Alarm) => (
    <div class="tr" data-alarm={`${a.rule}/${a.objectName}`}>
      <span class={`c-state sev-${a.severity}`}>{a.severity}</span>
      <span class="c-kind">{a.rule}</span>
      <span class="c-target">{a.objectName}</span>
      <span class="c-msg" title={a.message}>
        {a.message}
      </span>
      <span class="c-age">{ageText(a.raisedAt, now)}</span>
      <span class="c-act">
        {a.acknowledged ? (
          <span class="muted" title={a.ackedAt}>
            acknowledged{a.ackedBy ? ` by ${a.ackedBy}` : ""}
          </span>
        ) : (
          <button
            type="button"
            class="btn small"
            data-action="AckAlarm"
            disabled={!!write}
            title={write || "Acknowledge this alarm"}
            onClick={() => void session.act(() => wendrelApi.ackAlarm(a.rule, a.objectName))}
          >
            Acknowledge
          </button>
        )}
      </span>
    </div>
  );

  const eventRow = (e: FleetEvent) => (
    <div class="tr" data-event={e.id}>
      <span class={`c-state sev-${e.severity}`}>{e.severity}</span>
      <span class="c-kind">{e.kind}</span>
      <span class="c-target">{e.objectName}</span>
      <span class="c-msg" title={e.message}>
        {e.message}
      </span>
      <span class="c-age">{ageText(e.time, now)}</span>
    </div>
  );

  return (
    <section class="tasks" aria-label="Tasks">
      <header class="tasks-head">
        <TabStrip
          tabs={PANES}
          current={pane}
          onSelect={(p: Pane) => setPane(p)}
          pane
          label={(p) =>
            p === "tasks" ? `Tasks${active ? ` (${active})` : ""}` : p === "alarms" ? `Alarms${open ? ` (${open})` : ""}` : "Events"
          }
        />
        {pane === "tasks" && (
          <button type="button" class="btn ghost small" data-action="ClearTasks" onClick={clear} title="Hide the finished tasks">
            Clear
          </button>
        )}
      </header>
      <div class="tasks-body" data-pane-body={pane}>
        {pane === "tasks" &&
          (tasks.length ? (
            <VirtualList class="tbody" items={tasks} rowHeight={TASK_ROW_PX} itemKey={(j) => j.id} row={jobRow} />
          ) : (
            <div class="frame empty muted">No tasks.</div>
          ))}
        {pane === "alarms" &&
          (alarms.length ? (
            <VirtualList
              class="tbody"
              items={alarms}
              rowHeight={TASK_ROW_PX}
              itemKey={(a) => `${a.rule}/${a.objectType}/${a.objectName}`}
              row={alarmRow}
            />
          ) : (
            <div class="frame empty muted">No alarms raised.</div>
          ))}
        {pane === "events" &&
          (events.length ? (
            <VirtualList class="tbody" items={events} rowHeight={TASK_ROW_PX} itemKey={(e) => e.id} row={eventRow} />
          ) : (
            <div class="frame empty muted">No events.</div>
          ))}
      </div>
      {shown && (
        <Dialog title={`${shown.kind} on ${shown.hostName}`} width={720} onClose={() => setShown(null)}>
          <dl class="facts">
            <dt>Job</dt>
            <dd class="ident">{shown.id}</dd>
            <dt>State</dt>
            <dd>{shown.state}</dd>
            <dt>Created</dt>
            <dd>
              {shown.createdAt} by {shown.createdBy || "—"}
            </dd>
            <dt>Updated</dt>
            <dd>{shown.updatedAt}</dd>
            <dt>Message</dt>
            <dd>{shown.message || "—"}</dd>
          </dl>
          {shown.params && Object.keys(shown.params).length > 0 && (
            <>
              <h4 class="section">Parameters</h4>
              <dl class="facts">
                {Object.entries(shown.params).map(([k, v]) => (
                  <>
                    <dt key={`k${k}`}>{k}</dt>
                    <dd key={`v${k}`} class="ident">
                      {v}
                    </dd>
                  </>
                ))}
              </dl>
            </>
          )}
        </Dialog>
      )}
    </section>
  );
}
