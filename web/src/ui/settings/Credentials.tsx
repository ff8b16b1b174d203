// Stored credentials: the list shows names, types and which keys each
// holds, never a value; administrators add and delete them.
import { useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import type { SecretView } from "../../api/types";
import type { Session } from "../App";
import { Dialog, Field } from "../kit";
import { CREDENTIAL_TYPES, credentialBody, credentialKeys } from "./bodies";
import { ActionButton, LoadState, Page, useLoad, when } from "./common";

export function CredentialsPage({ session }: { session: Session }) {
  const list = useLoad(() => wendrelApi.secrets());
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const rows = list.data ?? [];
  return (
    <Page page="Credentials">
      <div class="toolbar">
        <h3 class="section">Credentials</h3>
        <ActionButton session={session} perm="admin" action="NewCredential" onClick={() => setAdding(true)}>
          New credential
        </ActionButton>
      </div>
      <LoadState loaded={list} />
      <table class="grid" data-table="secrets">
        <thead>
          <tr>
            <th>Name</th>
            <th>Type</th>
            <th>Keys</th>
            <th>Updated</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 && !list.loading && !list.error && (
            <tr>
              <td colSpan={5} class="muted">
                No credentials are stored.
              </td>
            </tr>
          )}
          {rows.map((s: SecretView) => (
            <tr key={s.name} data-secret={s.name}>
              <td class="ident">{s.name}</td>
              <td>{s.type}</td>
              <td data-keys>{(s.keys ?? []).join(", ")}</td>
              <td>{when(s.updatedAt)}</td>
              <td>
                <ActionButton session={session} perm="admin" action="DeleteCredential" kind="small" onClick={() => setDeleting(s.name)}>
                  Delete
                </ActionButton>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {adding && <NewCredential session={session} onClose={() => setAdding(false)} onSaved={list.reload} />}
      {deleting !== null && (
        <ConfirmDelete
          what={`credential ${deleting}`}
          action="DeleteCredential"
          onClose={() => setDeleting(null)}
          run={() => wendrelApi.deleteSecret(deleting)}
          onDone={list.reload}
          session={session}
        />
      )}
    </Page>
  );
}

function NewCredential({ session, onClose, onSaved }: { session: Session; onClose(): void; onSaved(): void }) {
  const [name, setName] = useState("");
  const [type, setType] = useState<string>(CREDENTIAL_TYPES[0]);
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState("");
  return (
    <Dialog
      title="New credential"
      onClose={onClose}
      error={error}
      submit={{
        label: "Save",
        onSubmit: async () => {
          if (!name.trim()) {
            setError("Enter a name.");
            return;
          }
          const failure = await session.attempt(() => wendrelApi.putSecret(name.trim(), credentialBody(type, values)));
          setError(failure);
          if (!failure) {
            onSaved();
            onClose();
          }
        },
      }}
    >
      <Field label="Name">
        <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} autoComplete="off" />
      </Field>
      <Field label="Type">
        <select name="type" value={type} onChange={(e) => setType(e.currentTarget.value)}>
          {CREDENTIAL_TYPES.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
      </Field>
      {credentialKeys(type).map((k) => (
        <Field key={k} label={k}>
          <input
            name={k}
            type={k === "password" ? "password" : "text"}
            autoComplete="off"
            value={values[k] ?? ""}
            onInput={(e) => setValues({ ...values, [k]: e.currentTarget.value })}
          />
        </Field>
      ))}
      <p class="muted">Values are stored sealed and never shown again.</p>
    </Dialog>
  );
}

// Asks before a delete; shows the centre's refusal.
export function ConfirmDelete({
  what,
  action,
  run,
  onClose,
  onDone,
  session,
}: {
  what: string;
  action: string;
  run(): Promise<unknown>;
  onClose(): void;
  onDone(): void;
  session: Session;
}) {
  const [error, setError] = useState("");
  return (
    <Dialog
      title={`Delete ${what}`}
      onClose={onClose}
      error={error}
      submit={{
        label: "Delete",
        danger: true,
        onSubmit: async () => {
          const failure = await session.attempt(run);
          setError(failure);
          if (!failure) {
            onDone();
            onClose();
          }
        },
      }}
    >
      <p data-confirm={action}>Delete {what}? This cannot be undone.</p>
    </Dialog>
  );
}
