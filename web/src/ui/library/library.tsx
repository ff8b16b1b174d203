// The workload library and the VM operations: templates with their
// deployment and capture, ISO deployment, clone, storage move, rename,
// the guest operations, and importing desired state from a file.
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import { errorText } from "../../api/client";
import type { VMTemplate } from "../../api/types";
import { ageText, type Fleet } from "../../state/fleet";
import { Activity } from "../Activity";
import type { Session } from "../App";
import { Dialog } from "../kit";
import { Check, closeDialog, ConfirmDialog, openDialog, Select, Text, useSubmit } from "../fleet/forms";
import { activityOf, fmtBytes } from "../fleet/model";
import { Facts } from "../fleet/parts";
import { send } from "../fleet/run";
import {
  captureBody,
  cloneBody,
  deployTemplateBody,
  guestActivateBody,
  guestJoinBody,
  guestSetIPBody,
  importCall,
  isoDeployBody,
  moveStorageBody,
  renameBody,
  type CaptureInput,
} from "./bodies";

const secrets = (f: Fleet) => f.lists.secrets.map((s) => s.name);
const places = (f: Fleet): [string, string][] => [
  ...f.clusters.map((c): [string, string] => [`cluster:${c.name}`, `cluster ${c.name}`]),
  ...f.hosts.map((h): [string, string] => [`host:${h.name}`, `host ${h.name}`]),
];
const split = (v: string): ["host" | "cluster", string] => {
  const i = v.indexOf(":");
  return [v.slice(0, i) === "cluster" ? "cluster" : "host", v.slice(i + 1)];
};

// ---------------------------------------------------------------------------
// Templates.

export function TemplateDialog({ session, template }: { session: Session; template?: VMTemplate }) {
  const [name, setName] = useState(template?.name ?? "");
  const [description, setDescription] = useState(template?.description ?? "");
  const [sourceDiskPath, setDisk] = useState(template?.sourceDiskPath ?? "");
  const [sourceHost, setHost] = useState(template?.sourceHost ?? "");
  const [generation, setGeneration] = useState(String(template?.hyperVGeneration ?? 2));
  const [cpus, setCpus] = useState(String(template?.processorCount ?? 2));
  const [memGiB, setMem] = useState(String((template?.memoryStartupBytes ?? 4 * 2 ** 30) / 2 ** 30));
  const [error, submit, setError] = useSubmit(session);
  return (
    <Dialog
      title={template ? `Edit template ${template.name}` : "New template"}
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Save template",
        onSubmit: async () => {
          if (!name.trim()) return setError("Name the template.");
          const body: Record<string, unknown> = {
            ...(template ?? {}),
            name: name.trim(),
            description,
            sourceDiskPath: sourceDiskPath.trim(),
            hyperVGeneration: Number(generation) || 2,
            processorCount: Number(cpus) || 1,
            memoryStartupBytes: Math.round((Number(memGiB) || 1) * 2 ** 30),
          };
          if (sourceHost.trim()) body.sourceHost = sourceHost.trim();
          await submit(() => wendrelApi.putTemplate(name.trim(), body));
        },
      }}
    >
      <div class="fld-grid">
        {!template && <Text label="Name" name="name" value={name} onInput={setName} />}
        <Text label="Description" name="description" value={description} onInput={setDescription} />
        <Text label="Image (VHDX path)" name="sourceDiskPath" value={sourceDiskPath} onInput={setDisk} />
        <Text label="Host holding the image" name="sourceHost" value={sourceHost} onInput={setHost} />
        <Select label="Generation" name="hyperVGeneration" value={generation} options={["1", "2"]} onChange={setGeneration} />
        <Text label="vCPUs" name="processorCount" value={cpus} onInput={setCpus} />
        <Text label="Memory (GiB)" name="memory" value={memGiB} onInput={setMem} />
      </div>
    </Dialog>
  );
}

export function DeployTemplateDialog({ session, fleet, template }: { session: Session; fleet: Fleet; template: string }) {
  const [name, setName] = useState("");
  const [place, setPlace] = useState("");
  const [datastore, setDatastore] = useState("");
  const [cpus, setCpus] = useState("");
  const [memGiB, setMem] = useState("");
  const [computerName, setComputerName] = useState("");
  const [port, setPort] = useState("");
  const [powerOn, setPowerOn] = useState(true);
  const [error, submit] = useSubmit(session);
  const [kind, target] = place ? split(place) : ["host" as const, ""];
  const ports = fleet.lists.dvports.filter((p) => (kind === "cluster" ? p.clusterName === target : p.hostName === target));
  return (
    <Dialog
      title={`Deploy ${template}`}
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Deploy",
        onSubmit: () =>
          submit(() =>
            wendrelApi.deployTemplate(
              template,
              deployTemplateBody({
                name,
                placeKind: kind,
                place: target,
                datastore,
                processorCount: Number(cpus) || 0,
                memoryStartupBytes: Math.round((Number(memGiB) || 0) * 2 ** 30),
                networkAdapters: port ? [{ name: "Network Adapter", switchName: "", dvportName: port }] : [],
                computerName,
                powerOn,
              }),
            ),
          ),
      }}
    >
      <div class="fld-grid">
        <Text label="VM name" name="name" value={name} onInput={setName} />
        <Select label="Placed on" name="placement" value={place} options={places(fleet)} empty="— choose —" onChange={setPlace} />
        <Text label="Datastore folder" name="datastore" value={datastore} onInput={setDatastore} />
        <Text label="Computer name" name="computerName" value={computerName} onInput={setComputerName} />
        <Text label="vCPUs (empty: the template's)" name="processorCount" value={cpus} onInput={setCpus} />
        <Text label="Memory GiB (empty: the template's)" name="memory" value={memGiB} onInput={setMem} />
        <Select label="Distributed port" name="dvport" value={port} options={ports.map((p) => p.name)} empty="— the template's adapters —" onChange={setPort} />
      </div>
      <Check label="Start it once deployed" name="powerOn" checked={powerOn} onChange={setPowerOn} />
    </Dialog>
  );
}

export function TemplateList({ fleet, onSelect }: { fleet: Fleet; onSelect(id: string): void }) {
  return (
    <div class="frame" data-list="templates">
      <table class="grid">
        <tbody>
          {fleet.lists.templates.map((t) => (
            <tr key={t.name} class="link" data-template={t.name} onClick={() => onSelect(`template:${t.name}`)}>
              <td>{t.name}</td>
              <td>{t.description}</td>
              <td>{t.status?.phase}</td>
              <td>{fmtBytes(t.diskSizeBytes)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function TemplateView({ fleet, session, name, tab }: { fleet: Fleet; session: Session; name: string; tab: string }) {
  const t = fleet.lists.templates.find((x) => x.name === name);
  if (!t) return null;
  if (tab === "Activity") return <Activity entries={activityOf(fleet.journal, { names: [name] })} now={fleet.builtAt} />;
  const why = session.why("write");
  const button = (action: string, label: string, open: () => void, danger = false) => (
    <button type="button" class={`btn small${danger ? " danger" : ""}`} data-action={action} disabled={!!why} title={why || undefined} onClick={() => session.guard("write", open)}>
      {label}
    </button>
  );
  return (
    <div class="frame" data-view={`template:${name}`}>
      <Facts
        rows={[
          ["Description", t.description],
          ["Image", t.sourceDiskPath],
          ["Held by", t.sourceHost || t.sourceCluster],
          ["Size", fmtBytes(t.diskSizeBytes)],
          ["Generation", t.hyperVGeneration ? String(t.hyperVGeneration) : ""],
          ["vCPUs", t.processorCount ? String(t.processorCount) : ""],
          ["Memory", fmtBytes(t.memoryStartupBytes)],
          ["Generalised", t.generalised ? "yes" : "no"],
          ["State", t.status?.phase],
          ["Message", t.status?.message],
          ["Created", `${ageText(t.createdAt, fleet.builtAt)}${t.createdBy ? ` by ${t.createdBy}` : ""}`],
        ]}
      />
      <div class="toolbar wrap">
        {button("DeployTemplate", "Deploy", () => openDialog(<DeployTemplateDialog session={session} fleet={fleet} template={name} />))}
        {button("EditTemplate", "Edit", () => openDialog(<TemplateDialog session={session} template={t} />))}
        {button("DeleteTemplate", "Delete", () => openDialog(<ConfirmDialog session={session} title={`Delete template ${name}`} label="Delete" danger run={() => wendrelApi.deleteTemplate(name)}>The template's record is removed; its image stays where it is.</ConfirmDialog>), true)}
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------
// VM operations.

export function CaptureDialog({ session, fleet, vm }: { session: Session; fleet: Fleet; vm: string }) {
  const [i, setI] = useState<CaptureInput>({ template: "", description: "", library: "", generalise: true, guestSecret: "", discardSavedState: false });
  const [error, submit] = useSubmit(session);
  const set = (p: Partial<CaptureInput>) => setI({ ...i, ...p });
  return (
    <Dialog title={`Capture ${vm} as a template`} onClose={closeDialog} error={error} submit={{ label: "Capture", onSubmit: () => submit(() => wendrelApi.vmCapture(vm, captureBody(i))) }}>
      <Text label="Template name" name="template" value={i.template} onInput={(template) => set({ template })} />
      <Text label="Description" name="description" value={i.description} onInput={(description) => set({ description })} />
      <Text label="Library folder" name="library" value={i.library} onInput={(library) => set({ library })} />
      <Check label="Generalise the guest first (sysprep)" name="generalise" checked={i.generalise} onChange={(generalise) => set({ generalise })} />
      {i.generalise && <Select label="Guest credential" name="guestSecret" value={i.guestSecret} options={secrets(fleet)} empty="— choose —" onChange={(guestSecret) => set({ guestSecret })} />}
      <Check label="Discard saved state" name="discardSavedState" checked={i.discardSavedState} onChange={(discardSavedState) => set({ discardSavedState })} />
    </Dialog>
  );
}

// One text-field dialog that posts one body (clone, move, rename).
function OneShot({ session, title, label, fields, run }: { session: Session; title: string; label: string; fields: [string, string][]; run(values: Record<string, string>): Promise<unknown> }) {
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, submit] = useSubmit(session);
  return (
    <Dialog title={title} onClose={closeDialog} error={error} submit={{ label, onSubmit: () => submit(() => run(values)) }}>
      {fields.map(([name, l]) => (
        <Text key={name} label={l} name={name} value={values[name] ?? ""} onInput={(v) => setValues({ ...values, [name]: v })} />
      ))}
    </Dialog>
  );
}

export const CloneDialog = ({ session, vm }: { session: Session; vm: string }) => (
  <OneShot session={session} title={`Clone ${vm}`} label="Clone" fields={[["name", "Clone's name"], ["datastore", "Datastore folder"]]} run={(v) => wendrelApi.vmClone(vm, cloneBody(v.name ?? "", v.datastore ?? ""))} />
);
export const MoveStorageDialog = ({ session, vm }: { session: Session; vm: string }) => (
  <OneShot session={session} title={`Move the storage of ${vm}`} label="Move storage" fields={[["datastore", "Datastore folder"]]} run={(v) => wendrelApi.vmMoveStorage(vm, moveStorageBody(v.datastore ?? ""))} />
);
export const RenameDialog = ({ session, vm }: { session: Session; vm: string }) => (
  <OneShot session={session} title={`Rename ${vm}`} label="Rename" fields={[["newName", "New name"]]} run={(v) => wendrelApi.vmRename(vm, renameBody(v.newName ?? "").newName)} />
);

export function GuestDialog({ session, fleet, vm, op }: { session: Session; fleet: Fleet; vm: string; op: "GuestJoinDomain" | "GuestSetIP" | "GuestActivate" }) {
  const [v, setV] = useState<Record<string, string>>({});
  const [error, submit] = useSubmit(session);
  const set = (k: string) => (x: string) => setV({ ...v, [k]: x });
  const s = secrets(fleet);
  const g = (k: string) => v[k] ?? "";
  const run = () => {
    if (op === "GuestJoinDomain") return wendrelApi.guestJoinDomain(vm, guestJoinBody({ guestSecret: g("guestSecret"), domain: g("domain"), ou: g("ou"), domainSecret: g("domainSecret"), newName: g("newName") }));
    if (op === "GuestSetIP") return wendrelApi.guestSetIP(vm, guestSetIPBody({ guestSecret: g("guestSecret"), interface: g("interface"), address: g("address"), gateway: g("gateway"), dns: g("dns") }));
    return wendrelApi.guestActivate(vm, guestActivateBody({ guestSecret: g("guestSecret"), keySecret: g("keySecret") }));
  };
  const titles = { GuestJoinDomain: "Join the guest to a domain", GuestSetIP: "Set the guest's address", GuestActivate: "Activate Windows (AVMA)" };
  return (
    <Dialog title={`${titles[op]}: ${vm}`} onClose={closeDialog} error={error} submit={{ label: "Queue", onSubmit: () => submit(run) }}>
      <Select label="Guest credential" name="guestSecret" value={g("guestSecret")} options={s} empty="— choose —" onChange={set("guestSecret")} />
      {op === "GuestJoinDomain" && (
        <>
          <Text label="Domain" name="domain" value={g("domain")} onInput={set("domain")} />
          <Text label="OU" name="ou" value={g("ou")} onInput={set("ou")} />
          <Select label="Domain credential" name="domainSecret" value={g("domainSecret")} options={s} empty="— choose —" onChange={set("domainSecret")} />
          <Text label="New computer name" name="newName" value={g("newName")} onInput={set("newName")} />
        </>
      )}
      {op === "GuestSetIP" && (
        <>
          <Text label="Interface" name="interface" value={g("interface")} onInput={set("interface")} />
          <Text label="Address (CIDR)" name="address" value={g("address")} onInput={set("address")} />
          <Text label="Gateway" name="gateway" value={g("gateway")} onInput={set("gateway")} />
          <Text label="DNS servers" name="dns" value={g("dns")} onInput={set("dns")} />
        </>
      )}
      {op === "GuestActivate" && <Select label="AVMA key" name="keySecret" value={g("keySecret")} options={s} empty="— choose —" onChange={set("keySecret")} />}
    </Dialog>
  );
}

export function DeployISODialog({ session, fleet }: { session: Session; fleet: Fleet }) {
  const [isos, setIsos] = useState<string[]>([]);
  const [iso, setIso] = useState("");
  const [host, setHost] = useState("");
  const [volumePath, setVolumePath] = useState("");
  const [error, submit, setError] = useSubmit(session);
  useEffect(() => {
    wendrelApi.isos().then(
      (l) => setIsos((Array.isArray(l) ? l : []).map((x) => String((x as { name?: string }).name ?? ""))),
      (e: unknown) => setError(errorText(e)),
    );
  }, []);
  return (
    <Dialog title="Place an ISO image on a host" onClose={closeDialog} error={error} submit={{ label: "Place image", onSubmit: () => submit(() => wendrelApi.deployISO(iso, isoDeployBody(host, volumePath))) }}>
      <Select label="Image" name="iso" value={iso} options={isos} empty="— choose —" onChange={setIso} />
      <Select label="Host" name="host" value={host} options={fleet.hosts.map((h) => h.name)} empty="— choose —" onChange={setHost} />
      <Text label="Folder on the host" name="volumePath" value={volumePath} onInput={setVolumePath} />
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Import.

interface ImportResult {
  scope?: string;
  applied: boolean;
  plan?: { kind: string; name: string; action: string; note?: string }[];
  creates: number;
  conflicts: number;
  missingCredentials?: string[];
  next: string;
}

export function ImportDialog({ session }: { session: Session }) {
  const [file, setFile] = useState<File | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [error, setError] = useState("");
  // Each request reads the file again: the apply never re-sends the plan.
  const post = async (apply: boolean) => {
    setError("");
    if (!file) return setError("Choose an export file first.");
    const call = importCall(await file.text(), apply);
    if ("error" in call) return setError(call.error);
    const failure = await session.attempt(async () => setResult((await send(call)) as ImportResult));
    if (failure) {
      setResult(null);
      setError(failure);
    }
  };
  const why = session.why("write");
  return (
    <Dialog
      title="Import desired state"
      width={900}
      onClose={closeDialog}
      error={error}
      submit={{ label: "Apply", disabled: !file || !!why, title: why || undefined, onSubmit: () => post(true) }}
    >
      <label class="fld">
        <span class="fld-label">Export or backup file (JSON)</span>
        <input
          type="file"
          name="file"
          accept=".json,application/json"
          onChange={(e) => {
            const f = e.currentTarget.files?.[0] ?? null;
            setFile(f);
            setResult(null);
            if (f) void postWith(f);
          }}
        />
      </label>
      {result && (
        <div class="import-result" data-applied={String(result.applied)}>
          <p>
            {result.scope ? `Scope ${result.scope}. ` : ""}
            <span data-creates>{result.creates}</span> to create, <span data-conflicts>{result.conflicts}</span> already here.
          </p>
          <table class="grid">
            <tbody>
              {(result.plan ?? []).map((r, i) => (
                <tr key={i} data-plan-row={`${r.kind}:${r.name}`}>
                  <td>{r.kind}</td>
                  <td>{r.name}</td>
                  <td>{r.action}</td>
                  <td>{r.note}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {result.missingCredentials?.length ? <p class="warn-text">Missing credentials: {result.missingCredentials.join(", ")}</p> : null}
          <p class="note" data-next>
            {result.next}
          </p>
        </div>
      )}
    </Dialog>
  );
  // Choosing a file plans at once.
  async function postWith(f: File) {
    setError("");
    const call = importCall(await f.text(), false);
    if ("error" in call) return setError(call.error);
    try {
      setResult((await send(call)) as ImportResult);
    } catch (e) {
      setError(errorText(e));
    }
  }
}
