// The browser's local storage, read and written so that a browser refusing
// storage (private modes, a full quota, a policy) costs only persistence:
// every access falls back to the default and never throws.

export const KEYS = {
  token: "wendrel.token",
  route: "wendrel.route",
  tweaks: "wendrel.tweaks",
  treeOpen: "wendrel.tree.open",
  navWidth: "wendrel.nav.width",
  tasksHeight: "wendrel.tasksHeight",
  tasksClearedAt: "wendrel.tasksClearedAt",
  migrationPageSize: "wendrel.migrationPageSize",
} as const;

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // Not kept: the choice lasts as long as the page.
  }
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // Nothing stored that could be removed.
  }
}

function readJSON(key: string): unknown {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// ---------------------------------------------------------------------------
// The selected node and tab.

export interface Route {
  node: string;
  tab: string;
}

export const DEFAULT_ROUTE: Route = { node: "fabric", tab: "Summary" };

export function loadRoute(): Route {
  const v = readJSON(KEYS.route);
  if (!isObject(v)) return { ...DEFAULT_ROUTE };
  return {
    node: typeof v.node === "string" && v.node ? v.node : DEFAULT_ROUTE.node,
    tab: typeof v.tab === "string" && v.tab ? v.tab : DEFAULT_ROUTE.tab,
  };
}

export function saveRoute(r: Route): void {
  writeText(KEYS.route, JSON.stringify({ node: r.node, tab: r.tab }));
}

// ---------------------------------------------------------------------------
// Appearance.

export const THEMES = ["dark", "light"] as const;
export const ACCENTS = ["teal", "indigo", "green", "amber", "violet"] as const;
export const DENSITIES = ["compact", "regular", "comfy"] as const;

export type Theme = (typeof THEMES)[number];
export type Accent = (typeof ACCENTS)[number];
export type Density = (typeof DENSITIES)[number];

export interface Tweaks {
  theme: Theme;
  accent: Accent;
  density: Density;
  monoIds: boolean;
}

export const DEFAULT_TWEAKS: Tweaks = { theme: "dark", accent: "teal", density: "regular", monoIds: true };

function oneOf<T extends string>(choices: readonly T[], v: unknown, fallback: T): T {
  return choices.includes(v as T) ? (v as T) : fallback;
}

export function loadTweaks(): Tweaks {
  const v = readJSON(KEYS.tweaks);
  if (!isObject(v)) return { ...DEFAULT_TWEAKS };
  return {
    theme: oneOf(THEMES, v.theme, DEFAULT_TWEAKS.theme),
    accent: oneOf(ACCENTS, v.accent, DEFAULT_TWEAKS.accent),
    density: oneOf(DENSITIES, v.density, DEFAULT_TWEAKS.density),
    monoIds: typeof v.monoIds === "boolean" ? v.monoIds : DEFAULT_TWEAKS.monoIds,
  };
}

export function saveTweaks(t: Tweaks): void {
  writeText(KEYS.tweaks, JSON.stringify(t));
}

// ---------------------------------------------------------------------------
// Tree groups' open flags.

export const DEFAULT_TREE_OPEN: Readonly<Record<string, boolean>> = { fabric: true, standalone: true };

export function loadTreeOpen(): Record<string, boolean> {
  const v = readJSON(KEYS.treeOpen);
  const out: Record<string, boolean> = { ...DEFAULT_TREE_OPEN };
  if (isObject(v)) {
    for (const [k, flag] of Object.entries(v)) if (typeof flag === "boolean") out[k] = flag;
  }
  return out;
}

export function saveTreeOpen(open: Record<string, boolean>): void {
  writeText(KEYS.treeOpen, JSON.stringify(open));
}

// ---------------------------------------------------------------------------
// Pane sizes.

export const DEFAULT_NAV_WIDTH = 300;
export const NAV_WIDTH_MIN = 180;

export function clampNavWidth(px: number, windowWidth: number): number {
  const max = Math.max(NAV_WIDTH_MIN, windowWidth - 320);
  return Math.round(Math.min(Math.max(px, NAV_WIDTH_MIN), max));
}

export function loadNavWidth(windowWidth: number): number {
  const n = Number(readText(KEYS.navWidth));
  return clampNavWidth(Number.isFinite(n) && n > 0 ? n : DEFAULT_NAV_WIDTH, windowWidth);
}

export function saveNavWidth(px: number): void {
  writeText(KEYS.navWidth, String(Math.round(px)));
}

export const DEFAULT_TASKS_HEIGHT = 240;
export const TASKS_HEIGHT_MIN = 120;

// Between 120 px and the window's height less 160 px; a window too short for
// both keeps the minimum.
export function clampTasksHeight(px: number, windowHeight: number): number {
  const max = Math.max(TASKS_HEIGHT_MIN, windowHeight - 160);
  return Math.round(Math.min(Math.max(px, TASKS_HEIGHT_MIN), max));
}

export function loadTasksHeight(windowHeight: number): number {
  const text = readText(KEYS.tasksHeight);
  const n = text === null ? NaN : Number(text);
  return clampTasksHeight(Number.isFinite(n) ? n : DEFAULT_TASKS_HEIGHT, windowHeight);
}

export function saveTasksHeight(px: number): void {
  writeText(KEYS.tasksHeight, String(Math.round(px)));
}

// Milliseconds; 0 when never cleared.
export function loadTasksClearedAt(): number {
  const n = Number(readText(KEYS.tasksClearedAt));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function saveTasksClearedAt(ms: number): void {
  writeText(KEYS.tasksClearedAt, String(ms));
}

export const DEFAULT_MIGRATION_PAGE_SIZE = 25;

export function loadMigrationPageSize(): number {
  const n = Number(readText(KEYS.migrationPageSize));
  return Number.isInteger(n) && n > 0 ? n : DEFAULT_MIGRATION_PAGE_SIZE;
}

export function saveMigrationPageSize(n: number): void {
  writeText(KEYS.migrationPageSize, String(n));
}
