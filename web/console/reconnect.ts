// When the page tries again after a session ended.

export const MAX_ATTEMPTS = 12;
// A session that ran this long counts as stable: the attempts start over.
export const STABLE_MS = 10_000;
const FIRST_DELAY_MS = 1200;
const GROWTH = 1.6;
const MAX_DELAY_MS = 10_000;

// The wait before attempt n (1 for the first).
export function reconnectDelay(attempt: number): number {
  return Math.min(FIRST_DELAY_MS * GROWTH ** (attempt - 1), MAX_DELAY_MS);
}

// The attempts after a disconnect: reset when the session had been
// connected for STABLE_MS or more.
export function attemptsAfterSession(attempts: number, connectedAt: number | null, now: number): number {
  return connectedAt !== null && now - connectedAt >= STABLE_MS ? 0 : attempts;
}

export type Attempt = { attempt: number; giveUp: true } | { attempt: number; giveUp: false; delay: number };

// Counts one more attempt: past MAX_ATTEMPTS the page gives up.
export function nextAttempt(attempts: number): Attempt {
  const attempt = attempts + 1;
  if (attempt > MAX_ATTEMPTS) return { attempt, giveUp: true };
  return { attempt, giveUp: false, delay: reconnectDelay(attempt) };
}

export function reconnectingStatus(lastError: string): string {
  return lastError ? `reconnecting… (${lastError})` : "reconnecting…";
}

export const GAVE_UP_STATUS = "disconnected — click Reconnect";
