// What the signed-in operator's role lets the console offer. This mirrors
// the centre's role rules only to disable controls and say why: the centre
// still decides every request.
import type { SessionUser } from "../api/types";

export type Role = "admin" | "operator" | "readonly";

// The permission classes: read (views), write (every change), console (the
// interactive console) and admin (users, settings, new and deleted
// credentials, agent removal).
export type Permission = "read" | "write" | "console" | "admin";

// The role in lower case; anything but admin or operator reads as readonly.
// No user (authentication off) is an administrator.
export function roleOf(user: SessionUser | null | undefined): Role {
  if (!user) return "admin";
  const r = String(user.role ?? "").toLowerCase();
  return r === "admin" || r === "operator" ? r : "readonly";
}

export function allows(role: Role, perm: Permission): boolean {
  switch (perm) {
    case "read":
      return true;
    case "write":
    case "console":
      return role !== "readonly";
    case "admin":
      return role === "admin";
  }
}

// The tooltip of a control the role disables; empty when allowed.
export function refusal(role: Role, perm: Permission): string {
  if (allows(role, perm)) return "";
  if (perm === "admin") return `Your role (${role}) does not permit this — it is reserved to administrators.`;
  if (perm === "console") return "Your role (readonly) does not permit the interactive console — it types into the guest.";
  return "Your role (readonly) does not permit changes. Ask an operator or an administrator.";
}
