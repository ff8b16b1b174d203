// The fleet dialogs' shared parts: the one open dialog of the page, the
// submit that shows the centre's refusal inside the dialog, form inputs,
// and the dialogs built from a table (agent jobs, confirmations, a part
// of a desired spec edited as JSON).
import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import type { Fleet } from "../../state/fleet";
import type { Session } from "../App";
import { Dialog, Field, type DialogWidth } from "../kit";
import { jobCall, specEditCall, type Call } from "./flows";
import { JOB_KINDS, jobParams, VM_JOB_KINDS, type FieldValue, type JobField, type Source } from "./jobs";
import { runCalls, send } from "./run";

// ---------------------------------------------------------------------------
// The open dialog.

let show: ((el: JSX.Element | null) => void) | null = null;
// Counts the dialogs opened, so that a dialog's submit closes only itself,
// not a dialog its own action opened (a reply to show).
let opened = 0;

export function openDialog(el: JSX.Element): void {
  opened++;
  show?.(el);
}

export function closeDialog(): void {
  show?.(null);
}

export function DialogHost() {
  const [dialog, setDialog] = useState<JSX.Element | null>(null);
  useEffect(() => {
    show = setDialog;
    return () => {
      if (show === setDialog) show = null;
    };
  }, []);
  return dialog;
}

// A dialog's submit: on success the reload burst and the dialog closes;
// on failure the centre's text stays in the dialog.
export function useSubmit(session: Session): [string, (fn: () => Promise<unknown>, keepOpen?: boolean) => Promise<boolean>, (e: string) => void] {
  const [error, setError] = useState("");
  const submit = async (fn: () => Promise<unknown>, keepOpen = false) => {
    const mine = opened;
    const failure = await session.attempt(fn);
    if (opened !== mine) return !failure;
    setError(failure);
    if (!failure && !keepOpen) closeDialog();
    return !failure;
  };
  return [error, submit, setError];
}

// ---------------------------------------------------------------------------
// Inputs.

export function Text({
  label,
  name,
  value,
  onInput,
  hint,
  type = "text",
  placeholder,
}: {
  label: string;
  name: string;
  value: string;
  onInput(v: string): void;
  hint?: string;
  type?: string;
  placeholder?: string;
}) {
  return (
    <Field label={label} hint={hint}>
      <input type={type} name={name} value={value} placeholder={placeholder} onInput={(e) => onInput(e.currentTarget.value)} />
    </Field>
  );
}

export function Select({
  label,
  name,
  value,
  options,
  onChange,
  empty,
  hint,
}: {
  label: string;
  name: string;
  value: string;
  options: readonly (string | [string, string])[];
  onChange(v: string): void;
  empty?: string;
  hint?: string;
}) {
  return (
    <Field label={label} hint={hint}>
      <select name={name} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {empty !== undefined && <option value="">{empty}</option>}
        {options.map((o) => {
          const [v, l] = typeof o === "string" ? [o, o] : o;
          return (
            <option key={v} value={v}>
              {l}
            </option>
          );
        })}
      </select>
    </Field>
  );
}

export function Check({ label, name, checked, onChange }: { label: string; name: string; checked: boolean; onChange(v: boolean): void }) {
  return (
    <label class="check">
      <input type="checkbox" name={name} checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      {label}
    </label>
  );
}

export function JsonArea({ name, value, onInput, rows = 14 }: { name: string; value: string; onInput(v: string): void; rows?: number }) {
  return <textarea class="json-edit mono" name={name} rows={rows} spellcheck={false} value={value} onInput={(e) => onInput(e.currentTarget.value)} />;
}

// ---------------------------------------------------------------------------
// Choices read from the fleet.

export interface JobContext {
  fleet: Fleet;
  cluster?: string;
  host?: string;
  vm?: string;
}

export function choices(source: Source | undefined, ctx: JobContext): string[] {
  const f = ctx.fleet;
  const c = ctx.cluster ? f.clusterByName.get(ctx.cluster)?.cluster : undefined;
  const h = ctx.host ? f.hostByName.get(ctx.host)?.view : undefined;
  const status = h?.hasStatus ? h.status : undefined;
  switch (source) {
    case "members":
      return c?.spec.members ?? [];
    case "groups":
      return (c?.status?.groups ?? []).map((g) => g.name);
    case "csvs": {
      const out = new Set<string>();
      for (const v of c?.spec.volumes ?? []) out.add(v.name);
      for (const v of c?.status?.csvs ?? []) out.add(v.name);
      return [...out];
    }
    case "disks":
      return (status?.inventory?.physicalDisks ?? []).map((d) => d.deviceId);
    case "poolDisks":
      return (status?.inventory?.physicalDisks ?? []).filter((d) => d.poolName).map((d) => d.deviceId);
    case "switches": {
      const out = new Set<string>();
      for (const s of c?.spec.switches ?? []) out.add(s.name);
      for (const s of h?.hasDesired ? h.desired.spec.networking?.switches ?? [] : []) out.add(s.name);
      for (const s of status?.resources?.switches ?? []) out.add(s);
      return [...out];
    }
    case "checkpoints": {
      const v = ctx.vm ? f.vmByName.get(ctx.vm)?.vm : undefined;
      return (v?.status?.checkpoints ?? []).map((k) => k.name);
    }
    case "hosts":
      return f.hosts.map((r) => r.name);
    case "clusters":
      return f.clusters.map((r) => r.name);
    case "iscsiTargets":
      return (status?.iscsi?.sessions ?? []).map((s) => s.targetIQN);
    default:
      return [];
  }
}

function FieldInput({ f, value, set, ctx }: { f: JobField; value: FieldValue; set(v: FieldValue): void; ctx: JobContext }) {
  switch (f.type) {
    case "bool":
      return <Check label={f.label} name={f.name} checked={value === true} onChange={set} />;
    case "select": {
      const options = f.options ?? choices(f.source, ctx);
      return (
        <Select
          label={f.label}
          name={f.name}
          value={String(value ?? "")}
          options={options}
          onChange={set}
          empty={f.required ? "— choose —" : "—"}
          hint={f.hint}
        />
      );
    }
    default:
      return (
        <Text
          label={f.label}
          name={f.name}
          value={String(value ?? "")}
          onInput={set}
          placeholder={f.fallback}
          hint={f.type === "list" ? "Separate entries with commas." : f.hint}
        />
      );
  }
}

function initialValues(fields: readonly JobField[]): Record<string, FieldValue> {
  const out: Record<string, FieldValue> = {};
  for (const f of fields) {
    if (f.type === "bool") out[f.name] = false;
    else if (f.options?.length && f.required) out[f.name] = f.options[0];
    else out[f.name] = f.fallback ?? "";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Agent jobs through POST jobs, on one host or on a chosen one of several.

export function JobDialog({
  session,
  kind,
  targets,
  ctx,
  preset = {},
}: {
  session: Session;
  kind: string;
  targets: string[];
  ctx: JobContext;
  preset?: Record<string, FieldValue>;
}) {
  const k = JOB_KINDS[kind];
  const [values, setValues] = useState<Record<string, FieldValue>>({ ...initialValues(k.fields), ...preset });
  const [target, setTarget] = useState(targets[0] ?? "");
  const [error, submit, setError] = useSubmit(session);
  return (
    <Dialog
      title={k.label}
      onClose={closeDialog}
      error={error}
      submit={{
        label: `Queue ${kind}`,
        danger: k.danger,
        onSubmit: async () => {
          const { params, error: bad } = jobParams(kind, values);
          if (bad) return setError(bad);
          if (!target) return setError("Pick the host to run it on.");
          await submit(() => send(jobCall(target, kind, params)));
        },
      }}
    >
      <p class="muted" data-kind={kind}>
        Queues the agent job <span class="mono">{kind}</span>.
      </p>
      {k.advice && (
        <p class="note" data-advice={kind}>
          {k.advice}
          {kind === "ClusterUpdateFunctionalLevel" && ctx.cluster && <LevelNow ctx={ctx} />}
        </p>
      )}
      {targets.length > 1 ? (
        <Select label="Run on" name="target" value={target} options={targets} onChange={setTarget} />
      ) : (
        <p>
          On <span class="ident">{target}</span>
        </p>
      )}
      {k.fields.map((f) => (
        <FieldInput key={f.name} f={f} value={values[f.name]} set={(v) => setValues({ ...values, [f.name]: v })} ctx={ctx} />
      ))}
    </Dialog>
  );
}

function LevelNow({ ctx }: { ctx: JobContext }) {
  const st = ctx.cluster ? ctx.fleet.clusterByName.get(ctx.cluster)?.cluster.status : undefined;
  if (!st?.functionalLevel) return null;
  return (
    <span>
      {" "}
      Now at level {st.functionalLevel}
      {st.nodeOSBuild ? `, node OS build ${st.nodeOSBuild}` : ""}.
    </span>
  );
}

// One of the eight VM jobs through vms/{x}/job.
export function VMJobDialog({ session, kind, vm, ctx, preset = {} }: { session: Session; kind: string; vm: string; ctx: JobContext; preset?: Record<string, FieldValue> }) {
  const k = VM_JOB_KINDS[kind];
  const [values, setValues] = useState<Record<string, FieldValue>>({ ...initialValues(k.fields), ...preset });
  const [error, submit, setError] = useSubmit(session);
  return (
    <Dialog
      title={`${k.label}: ${vm}`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: k.label,
        danger: k.danger,
        onSubmit: async () => {
          const { params, error: bad } = jobParams(kind, values);
          if (bad) return setError(bad);
          await submit(() => wendrelApi.vmJob(vm, kind, params));
        },
      }}
    >
      {k.fields.length === 0 && <p>Queues {kind} on the host that runs the VM.</p>}
      {k.fields.map((f) => (
        <FieldInput key={f.name} f={f} value={values[f.name]} set={(v) => setValues({ ...values, [f.name]: v })} ctx={ctx} />
      ))}
    </Dialog>
  );
}

// A confirmation before one call or a few.
export function ConfirmDialog({
  session,
  title,
  children,
  label,
  danger,
  run,
  width,
}: {
  session: Session;
  title: string;
  children: JSX.Element | JSX.Element[] | string;
  label: string;
  danger?: boolean;
  run(): Promise<unknown>;
  width?: DialogWidth;
}) {
  const [error, submit] = useSubmit(session);
  return (
    <Dialog title={title} width={width} onClose={closeDialog} error={error} submit={{ label, danger, onSubmit: () => submit(run) }}>
      {children}
    </Dialog>
  );
}

// A shown result, such as a reply's message.
export function InfoDialog({ title, children }: { title: string; children: JSX.Element | JSX.Element[] | string }) {
  return (
    <Dialog title={title} onClose={closeDialog}>
      {children}
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// One part of a desired spec, edited as JSON and written back whole with
// the action's name.

export type RecordKind = "hosts" | "clusters" | "vms";

export async function readRecord(kind: RecordKind, name: string) {
  if (kind === "hosts") {
    const v = await wendrelApi.host(name);
    if (!v.hasDesired) throw new Error(`${name} has no desired state yet.`);
    return v.desired;
  }
  return kind === "clusters" ? wendrelApi.cluster(name) : wendrelApi.vm(name);
}

function pick(spec: unknown, path: string[]): unknown {
  let at = spec as Record<string, unknown> | undefined;
  for (const k of path) at = at && typeof at === "object" ? (at[k] as Record<string, unknown> | undefined) : undefined;
  return at;
}

export function SpecPartDialog({
  session,
  kind,
  name,
  path,
  action,
  title,
  blank,
  help,
}: {
  session: Session;
  kind: RecordKind;
  name: string;
  path: string[];
  action: string;
  title: string;
  blank: unknown;
  help?: string;
}) {
  const [text, setText] = useState("");
  const [loaded, setLoaded] = useState(false);
  const [error, submit, setError] = useSubmit(session);
  useEffect(() => {
    readRecord(kind, name)
      .then((r) => {
        const v = pick(r.spec, path);
        setText(JSON.stringify(v ?? blank, null, 2));
        setLoaded(true);
      })
      .catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  }, []);
  return (
    <Dialog
      title={title}
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Save",
        disabled: !loaded,
        onSubmit: async () => {
          let value: unknown;
          try {
            value = text.trim() === "" ? undefined : JSON.parse(text);
          } catch (e) {
            return setError(`Not valid JSON: ${e instanceof Error ? e.message : String(e)}`);
          }
          // Read again: the write carries the record as it is now.
          await submit(async () => runCalls([specEditCall(kind, await readRecord(kind, name), path, value, action)]));
        },
      }}
    >
      <p class="muted">
        <span class="mono">spec.{path.join(".")}</span> of <span class="ident">{name}</span>
        {help ? ` — ${help}` : ""}. Empty removes it.
      </p>
      <JsonArea name="spec-part" value={text} onInput={setText} />
    </Dialog>
  );
}

export async function runPlan(plan: { calls?: Call[]; error?: string }): Promise<void> {
  if (plan.error) throw new Error(plan.error);
  await runCalls(plan.calls ?? []);
}
