// When the console reloads the fleet: at once and then every 5 s; once more
// 2 s after a load that shows a job newly finished (so its outcome shows
// without waiting for the next poll); and in a burst after an operator's
// action, while the agents pick it up.
import type { Job } from "../api/types";

export const POLL_MS = 5000;
export const SETTLE_MS = 2000;
export const BURST_MS: readonly number[] = [0, 700, 1500, 2600, 4000, 6000, 9000];

export interface SchedulerHooks<L extends { jobs: Job[] }> {
  load(): Promise<L>;
  loaded(lists: L): void;
  failed(err: unknown): void;
}

// Jobs whose outcome an operator waits for.
function settled(jobs: Job[]): Set<string> {
  const out = new Set<string>();
  for (const j of jobs) if (j.state === "Succeeded" || j.state === "Failed") out.add(j.id);
  return out;
}

export class RefreshScheduler<L extends { jobs: Job[] }> {
  private interval: ReturnType<typeof setInterval> | undefined;
  private timeouts = new Set<ReturnType<typeof setTimeout>>();
  private running = false;
  private seq = 0;
  private applied = 0;
  private finished: Set<string> | undefined;

  constructor(private readonly hooks: SchedulerHooks<L>) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    void this.loadNow();
    this.interval = setInterval(() => void this.loadNow(), POLL_MS);
  }

  stop(): void {
    this.running = false;
    if (this.interval !== undefined) clearInterval(this.interval);
    this.interval = undefined;
    for (const t of this.timeouts) clearTimeout(t);
    this.timeouts.clear();
    this.finished = undefined;
  }

  get active(): boolean {
    return this.running;
  }

  // The loads that follow a successful action.
  burst(): void {
    for (const ms of BURST_MS) {
      if (ms === 0) void this.loadNow();
      else this.after(ms);
    }
  }

  private after(ms: number): void {
    const t = setTimeout(() => {
      this.timeouts.delete(t);
      void this.loadNow();
    }, ms);
    this.timeouts.add(t);
  }

  // One load. Replies are applied in the order the loads started: a slow
  // load that ends after a later one is dropped.
  async loadNow(): Promise<void> {
    if (!this.running) return;
    const seq = ++this.seq;
    let lists: L;
    try {
      lists = await this.hooks.load();
    } catch (err) {
      if (this.running && seq > this.applied) this.hooks.failed(err);
      return;
    }
    if (!this.running || seq < this.applied) return;
    this.applied = seq;
    const now = settled(lists.jobs ?? []);
    const before = this.finished;
    this.finished = now;
    if (before) {
      for (const id of now) {
        if (!before.has(id)) {
          this.after(SETTLE_MS);
          break;
        }
      }
    }
    this.hooks.loaded(lists);
  }
}
