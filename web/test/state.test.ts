// Roles, local storage, appearance and the sign-in form's checks.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setToken } from "../src/api/client";
import { ACCENT_COLOURS, applyTweaks } from "../src/state/appearance";
import { allows, refusal, roleOf, type Permission } from "../src/state/roles";
import {
  clampTasksHeight,
  loadRoute,
  loadTasksClearedAt,
  loadTasksHeight,
  loadTreeOpen,
  loadTweaks,
  loadMigrationPageSize,
  saveRoute,
  saveTweaks,
  writeText,
} from "../src/state/storage";
import { signInProblem } from "../src/ui/SignIn";

const READONLY = "Your role (readonly) does not permit changes. Ask an operator or an administrator.";
const CONSOLE = "Your role (readonly) does not permit the interactive console — it types into the guest.";
const adminOnly = (r: string) => `Your role (${r}) does not permit this — it is reserved to administrators.`;

describe("roles", () => {
  it.each([
    [null, "admin"],
    [{ username: "a", role: "admin" }, "admin"],
    [{ username: "a", role: "ADMIN" }, "admin"],
    [{ username: "a", role: "Operator" }, "operator"],
    [{ username: "a", role: "readonly" }, "readonly"],
    [{ username: "a", role: "auditor" }, "readonly"],
    [{ username: "a", role: "" }, "readonly"],
  ])("user %j has role %s", (user, role) => {
    expect(roleOf(user)).toBe(role);
  });

  const cases: [string, Permission, string][] = [
    ["admin", "read", ""],
    ["admin", "write", ""],
    ["admin", "console", ""],
    ["admin", "admin", ""],
    ["operator", "read", ""],
    ["operator", "write", ""],
    ["operator", "console", ""],
    ["operator", "admin", adminOnly("operator")],
    ["readonly", "read", ""],
    ["readonly", "write", READONLY],
    ["readonly", "console", CONSOLE],
    ["readonly", "admin", adminOnly("readonly")],
  ];
  it.each(cases)("%s / %s", (role, perm, text) => {
    expect(allows(role as never, perm)).toBe(text === "");
    expect(refusal(role as never, perm)).toBe(text);
  });
});

describe("local storage", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it("has its defaults", () => {
    expect(loadRoute()).toEqual({ node: "fabric", tab: "Summary" });
    expect(loadTweaks()).toEqual({ theme: "dark", accent: "teal", density: "regular", monoIds: true });
    expect(loadTreeOpen()).toEqual({ fabric: true, standalone: true });
    expect(loadTasksHeight(1000)).toBe(240);
    expect(loadTasksClearedAt()).toBe(0);
    expect(loadMigrationPageSize()).toBe(25);
  });

  it.each([
    [240, 1000, 240],
    [50, 1000, 120],
    [900, 1000, 840],
    [840, 1000, 840],
    [300, 200, 120], // a window too short for both keeps the minimum
  ])("tasks height %i in a window %i high is %i", (px, win, want) => {
    expect(clampTasksHeight(px, win)).toBe(want);
    writeText("wendrel.tasksHeight", String(px));
    expect(loadTasksHeight(win)).toBe(want);
  });

  it.each([
    ["wendrel.route", "not json", { node: "fabric", tab: "Summary" }],
    ["wendrel.route", '{"node":"host:h1"}', { node: "host:h1", tab: "Summary" }],
    ["wendrel.route", '"fabric"', { node: "fabric", tab: "Summary" }],
  ])("%s holding %j reads %j", (key, text, want) => {
    writeText(key, text);
    expect(loadRoute()).toEqual(want);
  });

  it("keeps valid appearance members and replaces the rest", () => {
    writeText("wendrel.tweaks", '{"theme":"light","accent":"pink","density":"comfy","monoIds":"yes"}');
    expect(loadTweaks()).toEqual({ theme: "light", accent: "teal", density: "comfy", monoIds: true });
    writeText("wendrel.tree.open", '{"cluster:c1":true,"fabric":false,"x":1}');
    expect(loadTreeOpen()).toEqual({ fabric: false, standalone: true, "cluster:c1": true });
  });

  const refuse = () => {
    throw new DOMException("denied", "SecurityError");
  };
  it.each([
    ["every call throws", () => vi.stubGlobal("localStorage", { getItem: refuse, setItem: refuse, removeItem: refuse })],
    ["reaching storage throws", () => vi.spyOn(globalThis, "localStorage", "get").mockImplementation(refuse)],
  ])("survives a browser that refuses storage: %s", (_name, refuseStorage) => {
    refuseStorage();
    expect(() => saveRoute({ node: "vm:a", tab: "Summary" })).not.toThrow();
    expect(() => saveTweaks({ theme: "light", accent: "green", density: "compact", monoIds: false })).not.toThrow();
    expect(() => setToken("t")).not.toThrow();
    expect(() => setToken("")).not.toThrow();
    expect(loadRoute()).toEqual({ node: "fabric", tab: "Summary" });
    expect(loadTweaks().theme).toBe("dark");
    expect(loadTasksHeight(1000)).toBe(240);
    vi.unstubAllGlobals();
  });
});

describe("appearance", () => {
  it.each(Object.entries(ACCENT_COLOURS))("accent %s writes %s into theme-color", (accent, colour) => {
    applyTweaks(document, { theme: "light", accent: accent as never, density: "compact", monoIds: false });
    const root = document.documentElement;
    expect(root.dataset.theme).toBe("light");
    expect(root.dataset.accent).toBe(accent);
    expect(root.dataset.density).toBe("compact");
    expect(document.querySelector('meta[name="theme-color"]')?.getAttribute("content")).toBe(colour);
  });

  it("has the five accents", () => {
    expect(ACCENT_COLOURS).toEqual({
      teal: "#3aa6b0",
      indigo: "#6366f1",
      green: "#34a36b",
      amber: "#d99a2b",
      violet: "#9b6ef0",
    });
  });
});

describe("sign-in checks", () => {
  it.each([
    [false, "", "x", "", "Enter a username and password."],
    [false, "   ", "x", "", "Enter a username and password."],
    [false, "ann", "", "", "Enter a username and password."],
    [false, "ann", "short", "", ""],
    [true, "ann", "", "", "Enter a username and password."],
    [true, "ann", "1234567", "1234567", "Choose a password of at least 8 characters."],
    // Eight characters, though more than eight bytes.
    [true, "ann", "ééééééé", "ééééééé", "Choose a password of at least 8 characters."],
    [true, "ann", "éééééééé", "éééééééé", ""],
    [true, "ann", "12345678", "12345679", "The passwords do not match."],
    [true, " ann ", "12345678", "12345678", ""],
  ])("bootstrap %s, %j / %j / %j", (bootstrap, user, pass, confirm, want) => {
    expect(signInProblem(bootstrap, user, pass, confirm)).toBe(want);
  });
});
