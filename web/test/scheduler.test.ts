// The refresh cadence and the idle sign-out, under fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Job } from "../src/api/types";
import { IdleWatch, idleMessage } from "../src/state/idle";
import { BURST_MS, POLL_MS, RefreshScheduler, SETTLE_MS } from "../src/state/scheduler";

function job(id: string, state: string): Job {
  return { id, hostName: "h1", kind: "Resync", state, createdAt: "", updatedAt: "" };
}

// A scheduler whose loads answer at once with the jobs the test sets, and
// the times (ms since the start) at which loads began.
function harness() {
  const start = Date.now();
  const at: number[] = [];
  let jobs: Job[] = [];
  let fail = false;
  const loaded = vi.fn();
  const failed = vi.fn();
  const s = new RefreshScheduler<{ jobs: Job[] }>({
    load: async () => {
      at.push(Date.now() - start);
      if (fail) throw new Error("down");
      return { jobs };
    },
    loaded,
    failed,
  });
  return {
    s,
    at,
    loaded,
    failed,
    setJobs: (j: Job[]) => (jobs = j),
    setFail: (f: boolean) => (fail = f),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2025-01-01T00:00:00Z"));
});
afterEach(() => vi.useRealTimers());

describe("refresh", () => {
  it("loads at once, then every 5 s, until stopped", async () => {
    const h = harness();
    h.s.start();
    await vi.advanceTimersByTimeAsync(3 * POLL_MS + 10);
    expect(h.at).toEqual([0, 5000, 10000, 15000]);
    h.s.stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.at).toHaveLength(4);
  });

  it("loads once more 2 s after a job newly finishes, once only", async () => {
    const h = harness();
    h.setJobs([job("a", "Running")]);
    h.s.start();
    await vi.advanceTimersByTimeAsync(1);
    h.setJobs([job("a", "Succeeded")]);
    await vi.advanceTimersByTimeAsync(POLL_MS); // the poll at 5 s sees it finished
    await vi.advanceTimersByTimeAsync(SETTLE_MS); // the extra load at 7 s
    await vi.advanceTimersByTimeAsync(3 * POLL_MS); // 10, 15, 20: no more extras
    expect(h.at).toEqual([0, 5000, 7000, 10000, 15000, 20000]);
  });

  it.each([
    ["Failed", true],
    ["Succeeded", true],
    ["Cancelled", false],
    ["Pending", false],
  ])("a job turning %s adds a load: %s", async (state, extra) => {
    const h = harness();
    h.setJobs([job("a", "Running")]);
    h.s.start();
    await vi.advanceTimersByTimeAsync(1);
    h.setJobs([job("a", state)]);
    await vi.advanceTimersByTimeAsync(POLL_MS + SETTLE_MS + 10);
    expect(h.at).toEqual(extra ? [0, 5000, 7000] : [0, 5000]);
  });

  it("takes jobs already finished at the first load as known", async () => {
    const h = harness();
    h.setJobs([job("old", "Succeeded")]);
    h.s.start();
    await vi.advanceTimersByTimeAsync(POLL_MS + SETTLE_MS + 10);
    expect(h.at).toEqual([0, 5000]);
  });

  it("bursts seven loads after an action, besides the polls", async () => {
    const h = harness();
    h.s.start();
    await vi.advanceTimersByTimeAsync(1300);
    h.s.burst();
    await vi.advanceTimersByTimeAsync(10_000);
    const burst = h.at.filter((t) => t % 5000 !== 0).map((t) => t - 1300);
    expect(BURST_MS).toEqual([0, 700, 1500, 2600, 4000, 6000, 9000]);
    expect(burst).toEqual([...BURST_MS]);
    expect(h.at.filter((t) => t % 5000 === 0)).toEqual([0, 5000, 10000]);
  });

  it("reports failures and keeps polling", async () => {
    const h = harness();
    h.setFail(true);
    h.s.start();
    await vi.advanceTimersByTimeAsync(POLL_MS + 1);
    expect(h.failed).toHaveBeenCalledTimes(2);
    h.setFail(false);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(h.loaded).toHaveBeenCalledTimes(1);
  });

  it("drops a slow load that ends after a later one", async () => {
    const order: string[] = [];
    const resolvers: ((v: { jobs: Job[] }) => void)[] = [];
    const s = new RefreshScheduler<{ jobs: Job[]; tag?: string }>({
      load: () => new Promise((r) => resolvers.push(r)),
      loaded: (l) => order.push(l.tag!),
      failed: () => undefined,
    });
    s.start();
    void s.loadNow();
    resolvers[1]({ jobs: [], tag: "second" } as never);
    await vi.advanceTimersByTimeAsync(0);
    resolvers[0]({ jobs: [], tag: "first" } as never);
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(["second"]);
    s.stop();
  });
});

describe("idle sign-out", () => {
  function watch() {
    const target = new EventTarget();
    const signOut = vi.fn();
    const w = new IdleWatch(target as unknown as Window, signOut);
    return { target, signOut, w };
  }

  it("checks every 15 s and signs out once at the limit", async () => {
    const { signOut, w } = watch();
    w.setLimit(1);
    w.start();
    await vi.advanceTimersByTimeAsync(45_000);
    expect(signOut).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(15_000); // 60 s: the check at the limit
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(signOut).toHaveBeenCalledWith(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(signOut).toHaveBeenCalledTimes(1);
  });

  it("keeps 30 minutes until the settings give a number", async () => {
    const { signOut, w } = watch();
    w.setLimit("5");
    w.setLimit(null);
    expect(w.limit).toBe(30);
    w.start();
    await vi.advanceTimersByTimeAsync(29 * 60_000 + 45_000);
    expect(signOut).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(signOut).toHaveBeenCalledWith(30);
  });

  it("never signs out with a limit of 0", async () => {
    const { signOut, w } = watch();
    w.setLimit(0);
    w.start();
    await vi.advanceTimersByTimeAsync(24 * 3600_000);
    expect(signOut).not.toHaveBeenCalled();
  });

  it.each(["mousemove", "mousedown", "keydown", "wheel", "touchstart", "scroll"])(
    "%s resets the clock",
    async (type) => {
      const { target, signOut, w } = watch();
      w.setLimit(1);
      w.start();
      await vi.advanceTimersByTimeAsync(50_000);
      target.dispatchEvent(new Event(type));
      await vi.advanceTimersByTimeAsync(55_000); // 105 s in, 55 s idle
      expect(signOut).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(15_000);
      expect(signOut).toHaveBeenCalledTimes(1);
    },
  );

  it.each([
    [1, "Signed out after 1 minute of inactivity."],
    [2, "Signed out after 2 minutes of inactivity."],
    [30, "Signed out after 30 minutes of inactivity."],
  ])("the notice for %i", (n, text) => {
    expect(idleMessage(n)).toBe(text);
  });
});
