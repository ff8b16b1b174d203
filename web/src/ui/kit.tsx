// The console's building blocks: dialogs in five widths, context menus,
// windowed lists for long tables, a tab strip, and drag handles.
import type { ComponentChildren, JSX } from "preact";
import { createContext, Fragment } from "preact";
import { useContext, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

// ---------------------------------------------------------------------------
// Dialogs.

export type DialogWidth = 480 | 720 | 828 | 900 | 1040;

interface DialogProps {
  title: string;
  width?: DialogWidth;
  onClose(): void;
  // The confirm button; absent for a dialog that only shows.
  submit?: { label: string; onSubmit(): void | Promise<unknown>; danger?: boolean; disabled?: boolean; title?: string };
  error?: string;
  children: ComponentChildren;
}

export function Dialog({ title, width = 480, onClose, submit, error, children }: DialogProps) {
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);
  async function confirm(e: Event) {
    e.preventDefault();
    if (!submit || busy) return;
    setBusy(true);
    try {
      await submit.onSubmit();
    } finally {
      setBusy(false);
    }
  }
  return (
    <div class="dlg-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <form class={`dlg w${width}`} role="dialog" aria-modal="true" aria-label={title} onSubmit={confirm}>
        <header class="dlg-head">
          <h2>{title}</h2>
          <button type="button" class="icon-btn" aria-label="Close" data-action="close" onClick={onClose}>
            ×
          </button>
        </header>
        <div class="dlg-body">
          {children}
          {error && (
            <div class="errbox" role="alert">
              {error}
            </div>
          )}
        </div>
        <footer class="dlg-foot">
          <button type="button" class="btn" data-action="cancel" onClick={onClose}>
            {submit ? "Cancel" : "Close"}
          </button>
          {submit && (
            <button
              type="submit"
              class={`btn ${submit.danger ? "danger" : "primary"}`}
              data-action="submit"
              disabled={busy || submit.disabled}
              title={submit.title}
            >
              {submit.label}
            </button>
          )}
        </footer>
      </form>
    </div>
  );
}

// One labelled form field with an optional hint.
export function Field({ label, hint, children }: { label: string; hint?: string; children: ComponentChildren }) {
  return (
    <label class="fld">
      <span class="fld-label">{label}</span>
      {children}
      {hint && <span class="fld-hint">{hint}</span>}
    </label>
  );
}

// ---------------------------------------------------------------------------
// Context menus.

export interface MenuItem {
  label: string;
  action: string; // data-action
  run(): void;
  disabled?: string; // the refusal text; the item is disabled when set
  danger?: boolean;
  hint?: string;
  // Also a button in the detail area's header.
  header?: boolean;
}

export type MenuEntry = MenuItem | { separator: true } | { group: string };

interface OpenMenu {
  x: number;
  y: number;
  entries: MenuEntry[];
}

const MenuContext = createContext<(m: OpenMenu | null) => void>(() => undefined);

// Holds the one open context menu of the page.
export function MenuHost({ children }: { children: ComponentChildren }) {
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const key = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("mousedown", close);
    window.addEventListener("blur", close);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", close);
      window.removeEventListener("blur", close);
      window.removeEventListener("keydown", key);
    };
  }, [menu]);
  return (
    <MenuContext.Provider value={setMenu}>
      {children}
      {menu && <ContextMenu menu={menu} close={() => setMenu(null)} />}
    </MenuContext.Provider>
  );
}

function ContextMenu({ menu, close }: { menu: OpenMenu; close(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x: menu.x, y: menu.y });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({
      x: Math.max(4, Math.min(menu.x, window.innerWidth - r.width - 4)),
      y: Math.max(4, Math.min(menu.y, window.innerHeight - r.height - 4)),
    });
  }, [menu]);
  return (
    <div
      ref={ref}
      class="ctx-menu"
      role="menu"
      style={{ left: `${pos.x}px`, top: `${pos.y}px` }}
      onMouseDown={(e) => e.stopPropagation()}
    >
      {menu.entries.length === 0 && <div class="ctx-empty">No actions</div>}
      {menu.entries.map((e, i) => {
        if ("separator" in e) return <div key={i} class="ctx-sep" role="separator" />;
        if ("group" in e)
          return (
            <div key={i} class="ctx-group">
              {e.group}
            </div>
          );
        return (
          <button
            key={i}
            type="button"
            role="menuitem"
            class={`ctx-item${e.danger ? " danger" : ""}`}
            data-action={e.action}
            disabled={!!e.disabled}
            title={e.disabled || undefined}
            onClick={() => {
              close();
              e.run();
            }}
          >
            <span>{e.label}</span>
            {e.hint && <span class="ctx-hint">{e.hint}</span>}
          </button>
        );
      })}
    </div>
  );
}

// An onContextMenu handler that opens the given entries at the pointer.
export function useContextMenu(): (entries: MenuEntry[]) => (e: MouseEvent) => void {
  const open = useContext(MenuContext);
  return (entries) => (e) => {
    e.preventDefault();
    e.stopPropagation();
    open({ x: e.clientX, y: e.clientY, entries });
  };
}

// ---------------------------------------------------------------------------
// Windowed lists: only the rows in view (and a few around) are in the page,
// so a table of thousands of VMs costs what a screenful does.

interface VirtualListProps<T> {
  items: readonly T[];
  rowHeight: number;
  itemKey(item: T): string;
  row(item: T, index: number): JSX.Element;
  class?: string;
  // The index to bring into view when it changes.
  reveal?: number;
  overscan?: number;
}

export function VirtualList<T>({ items, rowHeight, itemKey, row, class: cls, reveal, overscan = 8 }: VirtualListProps<T>) {
  const ref = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => setView({ top: el.scrollTop, height: el.clientHeight || 600 });
    update();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    ro?.observe(el);
    el.addEventListener("scroll", update, { passive: true });
    return () => {
      ro?.disconnect();
      el.removeEventListener("scroll", update);
    };
  }, []);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || reveal === undefined || reveal < 0) return;
    const top = reveal * rowHeight;
    if (top < el.scrollTop || top + rowHeight > el.scrollTop + el.clientHeight) {
      el.scrollTop = Math.max(0, top - el.clientHeight / 3);
      setView({ top: el.scrollTop, height: el.clientHeight || 600 });
    }
  }, [reveal, rowHeight]);
  const first = Math.max(0, Math.floor(view.top / rowHeight) - overscan);
  const last = Math.min(items.length, Math.ceil((view.top + view.height) / rowHeight) + overscan);
  const shown = [];
  for (let i = first; i < last; i++) shown.push(<Fragment key={itemKey(items[i])}>{row(items[i], i)}</Fragment>);
  return (
    <div ref={ref} class={`vlist ${cls ?? ""}`}>
      <div class="vlist-inner" style={{ height: `${items.length * rowHeight}px` }}>
        <div class="vlist-rows" style={{ transform: `translateY(${first * rowHeight}px)` }}>
          {shown}
        </div>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------
// Tabs.

// Tabs named by their ids; label gives another text to show, and pane names
// each tab in a data-pane attribute.
export function TabStrip<T extends string>({
  tabs,
  current,
  onSelect,
  label,
  pane,
}: {
  tabs: readonly T[];
  current: T;
  onSelect(t: T): void;
  label?(t: T): string;
  pane?: boolean;
}) {
  return (
    <div class="tabs" role="tablist">
      {tabs.map((t) => (
        <button
          key={t}
          type="button"
          role="tab"
          data-pane={pane ? t : undefined}
          aria-selected={t === current ? "true" : "false"}
          class={t === current ? "tab on" : "tab"}
          onClick={() => onSelect(t)}
        >
          {label ? label(t) : t}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Drag handles for the resizable panes.

export function useDrag(onMove: (dx: number, dy: number) => void, onEnd?: () => void) {
  return (e: MouseEvent) => {
    e.preventDefault();
    let x = e.clientX;
    let y = e.clientY;
    const move = (m: MouseEvent) => {
      onMove(m.clientX - x, m.clientY - y);
      x = m.clientX;
      y = m.clientY;
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      onEnd?.();
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };
}

// A small coloured dot for a health state.
export function Dot({ health }: { health?: string }) {
  return <span class={`dot ${health ?? "none"}`} aria-hidden="true" />;
}
