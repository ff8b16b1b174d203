// Signs the operator out after a stretch without input. The limit is 30
// minutes until the centre's settings give idleTimeoutMinutes; 0 switches it
// off. Enforced by the page only: the centre's sessions keep their own
// lifetime.
export const DEFAULT_IDLE_MINUTES = 30;
export const IDLE_CHECK_MS = 15_000;

// Input that counts as activity, anywhere in the window.
export const ACTIVITY_EVENTS = ["mousemove", "mousedown", "keydown", "wheel", "touchstart", "scroll"] as const;

export function idleMessage(minutes: number): string {
  return `Signed out after ${minutes} minute${minutes === 1 ? "" : "s"} of inactivity.`;
}

export interface IdleTarget {
  addEventListener(type: string, fn: () => void, opts?: AddEventListenerOptions | boolean): void;
  removeEventListener(type: string, fn: () => void, opts?: EventListenerOptions | boolean): void;
}

export class IdleWatch {
  private limitMin = DEFAULT_IDLE_MINUTES;
  private last = Date.now();
  private timer: ReturnType<typeof setInterval> | undefined;
  private readonly touch = () => {
    this.last = Date.now();
  };

  // signOut gets the limit in minutes that was reached.
  constructor(
    private readonly target: IdleTarget,
    private readonly signOut: (minutes: number) => void,
  ) {}

  start(): void {
    if (this.timer !== undefined) return;
    this.last = Date.now();
    for (const e of ACTIVITY_EVENTS) this.target.addEventListener(e, this.touch, { passive: true, capture: true });
    this.timer = setInterval(() => this.check(), IDLE_CHECK_MS);
  }

  stop(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
    for (const e of ACTIVITY_EVENTS) this.target.removeEventListener(e, this.touch, { capture: true });
  }

  // The limit from the settings, when it is a number.
  setLimit(minutes: unknown): void {
    if (typeof minutes === "number" && Number.isFinite(minutes) && minutes >= 0) this.limitMin = minutes;
  }

  get limit(): number {
    return this.limitMin;
  }

  private check(): void {
    if (this.limitMin <= 0) return;
    if (Date.now() - this.last >= this.limitMin * 60_000) {
      const minutes = this.limitMin;
      this.stop();
      this.signOut(minutes);
    }
  }
}
