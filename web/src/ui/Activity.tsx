// An activity journal: jobs and events together, newest first.
import { ageText, type JournalEntry } from "../state/fleet";
import { VirtualList } from "./kit";

export const ACTIVITY_ROW_PX = 30;

export function Activity({ entries, now }: { entries: JournalEntry[]; now: number }) {
  if (entries.length === 0) return <div class="frame empty muted">No jobs or events yet.</div>;
  return (
    <div class="table activity">
      <div class="thead">
        <span class="c-age">When</span>
        <span class="c-kind">What</span>
        <span class="c-target">Object</span>
        <span class="c-state">State</span>
        <span class="c-msg">Message</span>
        <span class="c-by">By</span>
      </div>
      <VirtualList
        class="tbody"
        items={entries}
        rowHeight={ACTIVITY_ROW_PX}
        itemKey={(e) => e.key}
        row={(e) =>
          e.type === "job" ? (
            <div class="tr" data-job={e.job.id}>
              <span class="c-age">{ageText(e.job.updatedAt, now)}</span>
              <span class="c-kind">{e.job.kind}</span>
              <span class="c-target">{e.job.hostName}</span>
              <span class={`c-state state-${e.job.state.toLowerCase()}`}>{e.job.state}</span>
              <span class="c-msg" title={e.job.message}>
                {e.job.message}
              </span>
              <span class="c-by">{e.job.createdBy}</span>
            </div>
          ) : (
            <div class="tr" data-event={e.event.id}>
              <span class="c-age">{ageText(e.event.time, now)}</span>
              <span class="c-kind">{e.event.kind}</span>
              <span class="c-target">{e.event.objectName}</span>
              <span class={`c-state sev-${e.event.severity}`}>{e.event.severity}</span>
              <span class="c-msg" title={e.event.message}>
                {e.event.message}
              </span>
              <span class="c-by" />
            </div>
          )
        }
      />
    </div>
  );
}
