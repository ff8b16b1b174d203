// The ISO library (images uploaded through the browser, with progress) and
// the cluster blueprints with their JSON editor.
import { useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import { errorText } from "../../api/client";
import type { ClusterBlueprint } from "../../api/types";
import type { Session } from "../App";
import { Dialog, Field } from "../kit";
import { ActionButton, LoadState, Outcome, Page, size, useLoad, when } from "./common";
import { ConfirmDelete } from "./Credentials";

interface IsoView {
  name: string;
  sizeBytes: number;
}

// A file's upload: the share sent, and the outcome.
export interface UploadState {
  name: string;
  fraction: number;
  error: string;
  done: boolean;
}

export function Progress({ state }: { state: UploadState }) {
  const pct = Math.round(state.fraction * 100);
  return (
    <div class="upload" data-upload={state.name} data-upload-state={state.error ? "failed" : state.done ? "done" : "sending"}>
      <progress max={100} value={pct} aria-label={`Upload of ${state.name}`} />
      <span data-progress={pct}>
        {state.name}: {state.error ? "failed" : state.done ? "done" : `${pct}%`}
      </span>
      {state.error && <Outcome text={state.error} />}
    </div>
  );
}

export function ISOLibraryPage({ session }: { session: Session }) {
  const list = useLoad(() => wendrelApi.isos() as Promise<IsoView[]>);
  const [upload, setUpload] = useState<UploadState | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const rows = list.data ?? [];
  const send = async (file: File) => {
    const state: UploadState = { name: file.name, fraction: 0, error: "", done: false };
    setUpload(state);
    try {
      await wendrelApi.uploadISO(file.name, file, (f) => setUpload({ ...state, fraction: f }));
      setUpload({ ...state, fraction: 1, done: true });
      list.reload();
    } catch (err) {
      setUpload({ ...state, error: errorText(err) });
    }
  };
  return (
    <Page page="ISO Library">
      <div class="toolbar">
        <h3 class="section">ISO images</h3>
        <label class={`btn${session.can("write") ? "" : " disabled"}`} title={session.why("write") || undefined} data-action="UploadISO">
          Upload ISO…
          <input
            type="file"
            name="iso"
            accept=".iso"
            class="file-input"
            disabled={!session.can("write")}
            onChange={(e) => {
              const f = e.currentTarget.files?.[0];
              e.currentTarget.value = "";
              if (f) void send(f);
            }}
          />
        </label>
      </div>
      {upload && <Progress state={upload} />}
      <LoadState loaded={list} />
      <table class="grid" data-table="isos">
        <thead>
          <tr>
            <th>Name</th>
            <th>Size</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.data && rows.length === 0 && (
            <tr>
              <td colSpan={3} class="muted">
                The library holds no images.
              </td>
            </tr>
          )}
          {rows.map((i) => (
            <tr key={i.name} data-iso={i.name}>
              <td class="ident">{i.name}</td>
              <td>{size(i.sizeBytes)}</td>
              <td>
                <ActionButton session={session} perm="write" action="DeleteISO" kind="small" onClick={() => setDeleting(i.name)}>
                  Delete
                </ActionButton>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {deleting !== null && (
        <ConfirmDelete
          what={`image ${deleting}`}
          action="DeleteISO"
          onClose={() => setDeleting(null)}
          run={() => wendrelApi.deleteISO(deleting)}
          onDone={list.reload}
          session={session}
        />
      )}
    </Page>
  );
}

// ---------------------------------------------------------------------------
// Cluster blueprints.

export function BlueprintsPage({ session }: { session: Session }) {
  // The PostgreSQL store answers null for none.
  const list = useLoad(async () => (await wendrelApi.blueprints()) ?? []);
  const [editing, setEditing] = useState<ClusterBlueprint | "new" | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [error, setError] = useState("");
  const rows = list.data ?? [];
  const edit = async (name: string) => {
    try {
      setEditing(await wendrelApi.blueprint(name));
      setError("");
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <Page page="Cluster Blueprints">
      <div class="toolbar">
        <h3 class="section">Cluster blueprints</h3>
        <ActionButton session={session} perm="write" action="NewBlueprint" onClick={() => setEditing("new")}>
          New blueprint
        </ActionButton>
      </div>
      <LoadState loaded={list} />
      <Outcome text={error} />
      <table class="grid" data-table="blueprints">
        <thead>
          <tr>
            <th>Name</th>
            <th>Description</th>
            <th>Created</th>
            <th>By</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.data && rows.length === 0 && (
            <tr>
              <td colSpan={5} class="muted" data-empty="blueprints">
                No blueprints.
              </td>
            </tr>
          )}
          {rows.map((b) => (
            <tr key={b.name} data-blueprint={b.name}>
              <td class="ident">{b.name}</td>
              <td>{b.description ?? ""}</td>
              <td>{when(b.createdAt)}</td>
              <td>{b.createdBy ?? ""}</td>
              <td class="row-actions">
                <ActionButton session={session} perm="write" action="EditBlueprint" kind="small" onClick={() => void edit(b.name)}>
                  Edit
                </ActionButton>
                <ActionButton session={session} perm="write" action="DeleteBlueprint" kind="small" onClick={() => setDeleting(b.name)}>
                  Delete
                </ActionButton>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {editing !== null && (
        <BlueprintDialog session={session} start={editing === "new" ? null : editing} onClose={() => setEditing(null)} onSaved={list.reload} />
      )}
      {deleting !== null && (
        <ConfirmDelete
          what={`blueprint ${deleting}`}
          action="DeleteBlueprint"
          onClose={() => setDeleting(null)}
          run={() => wendrelApi.deleteBlueprint(deleting)}
          onDone={list.reload}
          session={session}
        />
      )}
    </Page>
  );
}

function BlueprintDialog({
  session,
  start,
  onClose,
  onSaved,
}: {
  session: Session;
  start: ClusterBlueprint | null;
  onClose(): void;
  onSaved(): void;
}) {
  const [name, setName] = useState(start?.name ?? "");
  const [description, setDescription] = useState(start?.description ?? "");
  const [config, setConfig] = useState(start ? JSON.stringify(start.config ?? {}, null, 2) : "{\n  \n}");
  const [error, setError] = useState("");
  return (
    <Dialog
      title={start ? `Edit blueprint ${start.name}` : "New blueprint"}
      width={720}
      onClose={onClose}
      error={error}
      submit={{
        label: "Save",
        onSubmit: async () => {
          if (!name.trim()) {
            setError("Enter a name.");
            return;
          }
          let parsed: unknown;
          try {
            parsed = JSON.parse(config);
          } catch (err) {
            setError(`The spec is not JSON: ${errorText(err)}`);
            return;
          }
          const body: Record<string, unknown> = { name: name.trim(), config: parsed };
          if (description.trim()) body.description = description.trim();
          const failure = await session.attempt(() => wendrelApi.putBlueprint(name.trim(), body));
          setError(failure);
          if (!failure) {
            onSaved();
            onClose();
          }
        },
      }}
    >
      <Field label="Name">
        <input name="name" value={name} disabled={!!start} onInput={(e) => setName(e.currentTarget.value)} autoComplete="off" />
      </Field>
      <Field label="Description">
        <input name="description" value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
      </Field>
      <Field label="Cluster spec (JSON)">
        <textarea name="config" class="mono json-editor" rows={16} spellcheck={false} value={config} onInput={(e) => setConfig(e.currentTarget.value)} />
      </Field>
    </Dialog>
  );
}
