// Where the console page talks to: the API base, the console it shows, and
// the socket URL with the size it asks for.

export type ConsoleKind = "vm" | "host";

export const TOOLBAR_HEIGHT = 34;
export const MIN_WIDTH = 640;
export const MIN_HEIGHT = 480;
export const DPI = 96;

// The API base: the "api" parameter only when it names this page's own
// origin (one trailing "/" removed), else the origin itself. So no call,
// socket or typed credential can be sent elsewhere by a crafted link.
export function apiBase(api: string | null, href: string, origin: string): string {
  if (api) {
    try {
      const u = new URL(api, href);
      if (u.origin === origin) return u.href.replace(/\/$/, "");
    } catch {
      // not a URL: the origin
    }
  }
  return origin;
}

// The console the query names: a VM when "vm" is set, else a host when
// "host" is. The name is empty when there is none.
export function consoleTarget(params: URLSearchParams): { kind: ConsoleKind; name: string } {
  const vm = params.get("vm") ?? "";
  if (vm !== "") return { kind: "vm", name: vm };
  const host = params.get("host") ?? "";
  if (host !== "") return { kind: "host", name: host };
  return { kind: params.has("host") && !params.has("vm") ? "host" : "vm", name: "" };
}

// The toolbar's name for the target.
export function targetLabel(kind: ConsoleKind, name: string): string {
  return name || (kind === "vm" ? "(no VM)" : "(no host)");
}

export function pageTitle(kind: ConsoleKind, name: string): string {
  return (kind === "vm" ? "Console — " : "Host console — ") + targetLabel(kind, name);
}

// The remote size asked for: the window less the toolbar, never below
// 640 by 480.
export function requestedSize(innerWidth: number, innerHeight: number): { w: number; h: number } {
  return {
    w: Math.max(MIN_WIDTH, Math.floor(innerWidth)),
    h: Math.max(MIN_HEIGHT, Math.floor(innerHeight - TOOLBAR_HEIGHT)),
  };
}

export function consolePath(kind: ConsoleKind, name: string): string {
  return `/api/v1/${kind === "vm" ? "vms" : "hosts"}/${encodeURIComponent(name)}/console/ws`;
}

// The socket URL: "http" of the base becomes "ws"; "_ws=1" comes last so
// that the "?" the library appends lands in it, never in the token.
export function socketURL(
  base: string,
  kind: ConsoleKind,
  name: string,
  size: { w: number; h: number },
  token?: string,
  ticket?: string,
): string {
  const q = [`w=${size.w}`, `h=${size.h}`, `dpi=${DPI}`];
  if (token) q.push(`token=${encodeURIComponent(token)}`);
  if (ticket) q.push(`ticket=${encodeURIComponent(ticket)}`);
  q.push("_ws=1");
  return `${base.replace(/^http/, "ws")}${consolePath(kind, name)}?${q.join("&")}`;
}

// A console lock route: "" for the state, or "request", "respond",
// "takeover"; extra is appended to the query.
export function lockURL(base: string, kind: ConsoleKind, name: string, action = "", extra = ""): string {
  return `${base}/api/v1/console/lock${action ? `/${action}` : ""}?kind=${kind}&name=${encodeURIComponent(name)}${extra}`;
}
