// What the settings pages share: loading a page's data, buttons that the
// role disables with its reason, the page frame and small result boxes.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ApiError, errorText } from "../../api/client";
import type { Permission } from "../../state/roles";
import type { Session } from "../App";

// A failed read's text: the centre's own words when its reply has them.
export function loadFailure(err: unknown): string {
  if (err instanceof ApiError && err.body && typeof err.body === "object") {
    const said = (err.body as Record<string, unknown>).error;
    if (typeof said === "string" && said) return said;
  }
  return errorText(err);
}

export interface Loaded<T> {
  data: T | undefined;
  error: string;
  loading: boolean;
  reload(): void;
}

// Loads once on mount and again on reload(); a later answer never loses to
// an earlier one.
export function useLoad<T>(load: () => Promise<T>): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const reload = useCallback(() => {
    const n = ++seq.current;
    setLoading(true);
    load().then(
      (v) => {
        if (n !== seq.current) return;
        setData(v);
        setError("");
        setLoading(false);
      },
      (err) => {
        if (n !== seq.current) return;
        setError(loadFailure(err));
        setLoading(false);
      },
    );
  }, []);
  useEffect(reload, []);
  return { data, error, loading, reload };
}

// A button of a permission class: disabled with the role's reason as its
// tooltip when the role lacks it.
export function ActionButton({
  session,
  perm,
  action,
  onClick,
  children,
  kind,
  disabled,
  type = "button",
}: {
  session: Session;
  perm: Permission;
  action: string;
  onClick?(): void;
  children: ComponentChildren;
  kind?: "primary" | "danger" | "small";
  disabled?: string;
  type?: "button" | "submit";
}) {
  const why = session.why(perm) || disabled || "";
  return (
    <button
      type={type}
      class={`btn${kind ? ` ${kind}` : ""}`}
      data-action={action}
      disabled={!!why}
      title={why || undefined}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

export function Page({ page, children }: { page: string; children: ComponentChildren }) {
  return (
    <div class="frame settings-page" data-page={page}>
      {children}
    </div>
  );
}

// The outcome of a save or a test: the server's text as sent.
export function Outcome({ text, ok }: { text: string; ok?: boolean }) {
  if (!text) return null;
  return (
    <div class={ok ? "okbox" : "errbox"} role={ok ? "status" : "alert"} data-outcome={ok ? "ok" : "error"}>
      {text}
    </div>
  );
}

// A load's failure, or "Loading…" the first time.
export function LoadState<T>({ loaded }: { loaded: Loaded<T> }) {
  if (loaded.error) return <Outcome text={loaded.error} />;
  if (loaded.loading && loaded.data === undefined) return <p class="muted">Loading…</p>;
  return null;
}

// Runs a save: "" and the success text, or the failure's text.
export function useSave(): [string, boolean, (fn: () => Promise<unknown>, done?: string) => Promise<boolean>] {
  const [text, setText] = useState("");
  const [ok, setOk] = useState(false);
  const run = useCallback(async (fn: () => Promise<unknown>, done = "Saved.") => {
    try {
      await fn();
      setOk(true);
      setText(done);
      return true;
    } catch (err) {
      setOk(false);
      setText(errorText(err));
      return false;
    }
  }, []);
  return [text, ok, run];
}

export function when(t: string | undefined): string {
  if (!t || t.startsWith("0001-01-01")) return "—";
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString();
}

export function size(n: number | undefined): string {
  if (n === undefined || n === null) return "—";
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let i = -1;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(v >= 10 ? 0 : 1)} ${units[i]}`;
}
