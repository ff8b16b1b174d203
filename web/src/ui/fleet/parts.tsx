// Parts shared by the host, cluster and VM views: the desired-state tab
// (editor, drift, history and rollback), metric charts, the screen
// thumbnail, fact lists and action toolbars.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import { errorText } from "../../api/client";
import type { MetricSample, SpecHistory } from "../../api/types";
import { ageText } from "../../state/fleet";
import type { Session } from "../App";
import type { MenuItem } from "../kit";
import { thumbnailDelay } from "./flows";
import { ConfirmDialog, InfoDialog, openDialog } from "./forms";
import { fmtBytes } from "./model";

export function Facts({ rows }: { rows: [string, ComponentChildren][] }) {
  return (
    <dl class="facts">
      {rows.map(([k, v]) => (
        <>
          <dt key={`${k}-t`}>{k}</dt>
          <dd key={`${k}-d`} data-fact={k}>
            {v === "" || v === undefined || v === null ? <span class="muted">—</span> : v}
          </dd>
        </>
      ))}
    </dl>
  );
}

export function Toolbar({ items }: { items: MenuItem[] }) {
  return (
    <div class="toolbar wrap">
      {items.map((a) => (
        <button key={a.action} type="button" class={`btn small${a.danger ? " danger" : ""}`} data-action={a.action} disabled={!!a.disabled} title={a.disabled || a.hint} onClick={a.run}>
          {a.label}
        </button>
      ))}
    </div>
  );
}

export function DriftBadge({ text }: { text: string }) {
  if (!text) return <span class="muted">—</span>;
  return <span class={`badge ${text === "in sync" ? "ok" : "warn"}`} data-drift={text}>{text}</span>;
}

// ---------------------------------------------------------------------------
// Desired state.

type Kind = "hosts" | "clusters" | "vms";

const history = (kind: Kind, name: string) =>
  kind === "hosts" ? wendrelApi.hostHistory(name) : kind === "clusters" ? wendrelApi.clusterHistory(name) : wendrelApi.vmHistory(name);
const rollback = (kind: Kind, name: string, g: number) =>
  kind === "hosts" ? wendrelApi.rollbackHost(name, g) : kind === "clusters" ? wendrelApi.rollbackCluster(name, g) : wendrelApi.rollbackVM(name, g);

export function DesiredState({
  session,
  kind,
  name,
  record,
  drift,
  observed,
}: {
  session: Session;
  kind: Kind;
  name: string;
  record: { meta: { generation: number }; spec: unknown } | undefined;
  drift: string;
  observed: number | undefined;
}) {
  const specText = record ? JSON.stringify(record.spec, null, 2) : "";
  const [text, setText] = useState(specText);
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");
  const [hist, setHist] = useState<SpecHistory[] | null>(null);
  const [histError, setHistError] = useState("");
  const generation = record?.meta.generation ?? 0;
  useEffect(() => {
    if (!dirty) setText(specText);
  }, [specText]);
  const readHistory = () =>
    history(kind, name)
      .then((h) => {
        setHist(h ?? []);
        setHistError("");
      })
      .catch((e: unknown) => setHistError(errorText(e)));
  useEffect(() => void readHistory(), [name, generation]);
  const write = session.why("write");
  async function save() {
    let spec: unknown;
    try {
      spec = JSON.parse(text);
    } catch (e) {
      setError(`Not valid JSON: ${errorText(e)}`);
      return;
    }
    const failure = await session.attempt(async () => {
      // The record as it is now, with the edited spec.
      const current = kind === "hosts" ? (await wendrelApi.host(name)).desired : kind === "clusters" ? await wendrelApi.cluster(name) : await wendrelApi.vm(name);
      const body = { ...current, spec };
      if (kind === "hosts") await wendrelApi.putHost(name, body, "EditSpec");
      else if (kind === "clusters") await wendrelApi.putCluster(name, body, "EditSpec");
      else await wendrelApi.putVM(name, body, "EditSpec");
    });
    setError(failure);
    if (!failure) {
      setDirty(false);
      setSaved("Saved.");
      void readHistory();
    }
  }
  if (!record) return <div class="frame empty muted">No desired state is declared for {name}.</div>;
  return (
    <div class="frame desired">
      <div class="toolbar">
        <span>
          Generation <span class="mono">{generation}</span> · observed <span class="mono">{observed ?? 0}</span> · <DriftBadge text={drift} />
        </span>
        <span>
          <button type="button" class="btn small" data-action="Revert" disabled={!dirty} onClick={() => (setText(specText), setDirty(false), setError(""))}>
            Discard edits
          </button>{" "}
          <button type="button" class="btn small primary" data-action="EditSpec" disabled={!!write || !dirty} title={write || undefined} onClick={() => session.guard("write", () => void save())}>
            Save spec
          </button>
        </span>
      </div>
      {error && (
        <div class="errbox" role="alert" data-error="EditSpec">
          {error}
        </div>
      )}
      {saved && !dirty && !error && <p class="muted">{saved}</p>}
      <textarea
        class="json-edit mono"
        name="spec"
        rows={18}
        spellcheck={false}
        readOnly={!!write}
        value={text}
        onInput={(e) => {
          setText(e.currentTarget.value);
          setDirty(true);
          setSaved("");
        }}
      />
      <h3 class="section">History</h3>
      {histError && <p class="err">{histError}</p>}
      {hist && hist.length === 0 && <p class="muted">No recorded generations.</p>}
      {hist && hist.length > 0 && (
        <div class="table history">
          <div class="thead">
            <span class="c-num">Gen</span>
            <span class="c-by">By</span>
            <span class="c-age">When</span>
            <span class="c-msg" />
          </div>
          {hist.map((h) => (
            <div class="tr" key={h.generation} data-generation={h.generation}>
              <span class="c-num mono">{h.generation}</span>
              <span class="c-by">{h.changedBy}</span>
              <span class="c-age">{ageText(h.changedAt, Date.now())}</span>
              <span class="c-msg">
                <button type="button" class="btn small" data-action="ViewSpec" onClick={() => openDialog(<SpecView h={h} />)}>
                  View
                </button>{" "}
                <button
                  type="button"
                  class="btn small"
                  data-action="Rollback"
                  disabled={!!write || h.generation === generation}
                  title={write || (h.generation === generation ? "This is the current generation." : undefined)}
                  onClick={() =>
                    session.guard("write", () =>
                      openDialog(
                        <ConfirmDialog session={session} title={`Roll ${name} back to generation ${h.generation}`} label="Roll back" run={async () => {
                          await rollback(kind, name, h.generation);
                          setDirty(false);
                        }}>
                          {`The spec of generation ${h.generation} becomes the desired state again, as a new generation.`}
                        </ConfirmDialog>,
                      ),
                    )
                  }
                >
                  Roll back
                </button>
              </span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function SpecView({ h }: { h: SpecHistory }) {
  return (
    <InfoDialog title={`Generation ${h.generation}`}>
      <pre class="json-view mono">{JSON.stringify(h.spec, null, 2)}</pre>
    </InfoDialog>
  );
}

// ---------------------------------------------------------------------------
// Metrics.

export const METRIC_REFRESH_MS = 30_000;

export interface Series {
  name: string;
  samples: MetricSample[];
}

// Reads the series now and every 30 s while shown.
export function useSeries(kind: "host" | "vm", names: string[], minutes: number): { series: Series[]; error: string } {
  const [series, setSeries] = useState<Series[]>([]);
  const [error, setError] = useState("");
  const key = names.join("\u0000");
  useEffect(() => {
    let live = true;
    const read = async () => {
      try {
        const all = await Promise.all(
          names.map(async (n) => ({ name: n, samples: (await (kind === "host" ? wendrelApi.hostMetrics(n, minutes) : wendrelApi.vmMetrics(n, minutes))) ?? [] })),
        );
        if (live) {
          setSeries(all);
          setError("");
        }
      } catch (e) {
        if (live) setError(errorText(e));
      }
    };
    void read();
    const t = setInterval(() => void read(), METRIC_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [kind, key, minutes]);
  return { series, error };
}

const COLOURS = ["var(--accent)", "#d99a2b", "#9b6ef0", "#34a36b", "#e05d5d", "#6366f1"];

function Chart({ title, series, value, max, unit }: { title: string; series: Series[]; value(s: MetricSample): number; max: number; unit(v: number): string }) {
  const W = 640;
  const H = 160;
  const times = series.flatMap((s) => s.samples.map((p) => Date.parse(p.time)));
  const t0 = Math.min(...times);
  const t1 = Math.max(...times);
  const top = Math.max(max, ...series.flatMap((s) => s.samples.map(value)), 1);
  const x = (t: number) => (t1 > t0 ? ((t - t0) / (t1 - t0)) * W : W);
  const y = (v: number) => H - (v / top) * H;
  return (
    <figure class="chart" data-chart={title}>
      <figcaption>
        {title} <span class="muted">(peak {unit(top)})</span>
      </figcaption>
      {times.length === 0 ? (
        <p class="muted">No samples yet.</p>
      ) : (
        <svg viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={title}>
          {series.map((s, i) => (
            <polyline key={s.name} fill="none" stroke={COLOURS[i % COLOURS.length]} stroke-width="2" points={s.samples.map((p) => `${x(Date.parse(p.time)).toFixed(1)},${y(value(p)).toFixed(1)}`).join(" ")} />
          ))}
        </svg>
      )}
      {series.length > 1 && (
        <div class="legend">
          {series.map((s, i) => (
            <span key={s.name}>
              <span class="swatch" style={{ background: COLOURS[i % COLOURS.length] }} /> {s.name}
            </span>
          ))}
        </div>
      )}
    </figure>
  );
}

export function Monitor({ kind, names }: { kind: "host" | "vm"; names: string[] }) {
  const [minutes, setMinutes] = useState(120);
  const { series, error } = useSeries(kind, names, minutes);
  return (
    <div class="frame monitor">
      <div class="toolbar">
        <label class="fld inline">
          <span class="fld-label">Window</span>
          <select name="minutes" value={minutes} onChange={(e) => setMinutes(Number(e.currentTarget.value))}>
            {[60, 120, 360, 720, 1440].map((m) => (
              <option key={m} value={m}>
                {m < 120 ? `${m} minutes` : `${m / 60} hours`}
              </option>
            ))}
          </select>
        </label>
        <span class="muted">Re-read every 30 s.</span>
      </div>
      {error && <p class="err">{error}</p>}
      {names.length === 0 && <p class="muted">Nothing to chart.</p>}
      <Chart title="CPU" series={series} value={(s) => s.cpuPercent} max={100} unit={(v) => `${Math.round(v)} %`} />
      <Chart title="Memory in use" series={series} value={(s) => s.memUsedBytes} max={0} unit={fmtBytes} />
    </div>
  );
}

// ---------------------------------------------------------------------------
// The screen thumbnail: every 3 s, slower after failures.

export function Thumbnail({ vm }: { vm: string }) {
  const [src, setSrc] = useState(() => wendrelApi.vmScreenLink(vm));
  const [failures, setFailures] = useState(0);
  const [ok, setOk] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const next = (fails: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setSrc(wendrelApi.vmScreenLink(vm)), thumbnailDelay(fails));
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <div class="thumb" data-thumb={vm} data-failures={failures}>
      <img
        src={src}
        alt={`Screen of ${vm}`}
        style={{ visibility: ok ? "visible" : "hidden" }}
        onLoad={() => {
          setOk(true);
          setFailures(0);
          next(0);
        }}
        onError={() => {
          setOk(false);
          const f = failures + 1;
          setFailures(f);
          next(f);
        }}
      />
      {!ok && <span class="muted thumb-note">No screen yet.</span>}
    </div>
  );
}
