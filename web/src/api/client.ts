// The two request functions every API call goes through, the API base and
// the session token.
//
// apiGet reads, apiSend writes. Both send the token as a bearer header; a
// 401 clears it and raises the window event "wendrel-unauth", which returns
// the console to its sign-in screen (except for apiSend under
// /api/v1/auth/, where a 401 is a refused sign-in, not a lost session).
import { KEYS, readText, removeKey, writeText } from "../state/storage";

export const UNAUTH_EVENT = "wendrel-unauth";

// A failed call: the text to show, and what the centre answered.
export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  readonly problems?: unknown[];
  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
    const problems = isRecord(body) ? body.problems : undefined;
    if (Array.isArray(problems)) this.problems = problems;
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// ---------------------------------------------------------------------------
// The API base.

// The page's own origin, always. An "api" query parameter or a preset
// WENDREL_API is honoured only when it names that same origin: the console
// never sends its token to another server because a link said so.
// Development against another port goes through the dev server's proxy.
export function resolveApiBase(location: { origin: string; search: string }, preset?: unknown): string {
  const own = location.origin.replace(/\/$/, "");
  const candidates: unknown[] = [];
  try {
    candidates.push(new URLSearchParams(location.search).get("api"));
  } catch {
    // no usable query
  }
  candidates.push(preset);
  for (const c of candidates) {
    if (typeof c !== "string" || c === "") continue;
    let url: URL;
    try {
      url = new URL(c);
    } catch {
      continue;
    }
    if (url.origin === own) return own;
  }
  return own;
}

let apiBase = "";

export function setApiBase(base: string): void {
  apiBase = base.replace(/\/$/, "");
}

export function getApiBase(): string {
  return apiBase;
}

// ---------------------------------------------------------------------------
// The session token: in memory, and in "wendrel.token" when storage allows.

let token = "";
let tokenLoaded = false;

export function getToken(): string {
  if (!tokenLoaded) {
    token = readText(KEYS.token) ?? "";
    tokenLoaded = true;
  }
  return token;
}

// Stores a token, or for empty text removes it.
export function setToken(t: string): void {
  token = t;
  tokenLoaded = true;
  if (t) writeText(KEYS.token, t);
  else removeKey(KEYS.token);
}

// The prefix, "token=" and the encoded token; empty text without a token.
// For links the browser follows itself (downloads, the workbook, consoles),
// which cannot carry a header.
export function tokenParam(prefix: string): string {
  const t = getToken();
  return t ? `${prefix}token=${encodeURIComponent(t)}` : "";
}

// Forgets the token and tells the page it is signed out.
export function lostSession(): void {
  setToken("");
  try {
    globalThis.dispatchEvent?.(new Event(UNAUTH_EVENT));
  } catch {
    // no window to tell (tests outside a browser)
  }
}

// ---------------------------------------------------------------------------
// Requests.

async function readBody(res: Response): Promise<{ text: string; value: unknown }> {
  let text = "";
  try {
    text = await res.text();
  } catch {
    return { text: "", value: undefined };
  }
  if (!text) return { text, value: undefined };
  try {
    return { text, value: JSON.parse(text) };
  } catch {
    return { text, value: text };
  }
}

// GET of an API path, the reply's text unparsed: a caller that already
// holds the value of the same text (an unchanged list) skips the parse.
export async function apiGetText(path: string): Promise<string> {
  const headers: Record<string, string> = { Accept: "application/json" };
  const t = getToken();
  if (t) headers.Authorization = `Bearer ${t}`;
  const res = await fetch(apiBase + path, { headers });
  if (res.status === 401) {
    const body = await readBody(res);
    lostSession();
    throw new ApiError(`${path} → 401`, 401, body.value);
  }
  if (!res.ok) {
    const body = await readBody(res);
    throw new ApiError(`${path} → ${res.status}`, res.status, body.value);
  }
  return res.text();
}

export async function apiGet<T = unknown>(path: string): Promise<T> {
  const text = await apiGetText(path);
  return (text ? JSON.parse(text) : undefined) as T;
}

// A write (or any method): the value as the JSON body, the action name as
// X-Wendrel-Action when the call names one. 204 gives undefined.
export async function apiSend<T = unknown>(
  method: string,
  path: string,
  value?: unknown,
  action?: string,
): Promise<T> {
  const headers: Record<string, string> = {
    "Content-Type": "application/json",
    Accept: "application/json",
  };
  const t = getToken();
  if (t) headers.Authorization = `Bearer ${t}`;
  if (action) headers["X-Wendrel-Action"] = action;
  const m = method.toUpperCase();
  const init: RequestInit = { method: m, headers };
  if (m !== "GET" && m !== "HEAD" && value !== undefined) init.body = JSON.stringify(value);
  const res = await fetch(apiBase + path, init);
  if (res.status === 401 && !path.startsWith("/api/v1/auth/")) lostSession();
  if (res.status === 204) return undefined as T;
  const body = await readBody(res);
  if (!res.ok) throw new ApiError(failureText(res.status, res.statusText, body.value), res.status, body.value);
  return body.value as T;
}

// fetch refuses a header value with a character above U+00FF (or a line
// break) before it sends anything: such characters are left out.
export function latin1(text: string): string {
  let out = "";
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c <= 0xff && c !== 0x0a && c !== 0x0d && c !== 0) out += ch;
  }
  return out;
}

// A refused write's text: the body's "error", else the status and its text.
export function failureText(status: number, statusText: string, body: unknown): string {
  const err = isRecord(body) ? body.error : undefined;
  return typeof err === "string" && err ? err : `${status} ${statusText}`.trim();
}

// The text to show for any failure.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
