// The operator's appearance choices on the page: the root element's data
// attributes drive the style sheet, and the theme-color meta follows the
// accent so that an installed console's title bar does too.
import type { Accent, Tweaks } from "./storage";

export const ACCENT_COLOURS: Readonly<Record<Accent, string>> = {
  teal: "#3aa6b0",
  indigo: "#6366f1",
  green: "#34a36b",
  amber: "#d99a2b",
  violet: "#9b6ef0",
};

export function applyTweaks(doc: Document, t: Tweaks): void {
  const root = doc.documentElement;
  root.dataset.theme = t.theme;
  root.dataset.accent = t.accent;
  root.dataset.density = t.density;
  root.dataset.monoIds = t.monoIds ? "true" : "false";
  let meta = doc.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = doc.createElement("meta");
    meta.name = "theme-color";
    doc.head.appendChild(meta);
  }
  meta.content = ACCENT_COLOURS[t.accent];
}
