// Sends the calls a flow planned, in order. A call marked optional may
// fail without stopping the rest; any other failure ends the flow with
// the centre's text.
import { apiGet, apiSend } from "../../api/client";
import type { Call } from "./flows";

export async function send(call: Call): Promise<unknown> {
  if (call.method === "GET") return apiGet(call.path);
  return apiSend(call.method, call.path, call.body, call.action);
}

export async function runCalls(calls: readonly Call[]): Promise<unknown[]> {
  const out: unknown[] = [];
  for (const c of calls) {
    try {
      out.push(await send(c));
    } catch (err) {
      if (!c.optional) throw err;
      out.push(undefined);
    }
  }
  return out;
}

// Runs one call per item and collects the failures as "item: text" lines
// (bulk power from the VM tables): one banner for all of them.
export async function runEach<T>(items: readonly T[], label: (t: T) => string, fn: (t: T) => Promise<unknown>): Promise<void> {
  // One item's failure is the centre's text as sent.
  if (items.length === 1) {
    await fn(items[0]);
    return;
  }
  const failures: string[] = [];
  for (const it of items) {
    try {
      await fn(it);
    } catch (err) {
      failures.push(`${label(it)}: ${err instanceof Error ? err.message : String(err)}`);
    }
  }
  if (failures.length) throw new Error(failures.join("; "));
}

// A link the browser follows itself (the RDP file, an export), from a menu.
export function follow(url: string): void {
  const a = document.createElement("a");
  a.href = url;
  a.download = "";
  document.body.appendChild(a);
  a.click();
  a.remove();
}
