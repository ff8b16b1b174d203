// Who may sign in: local accounts, the idle time-out, and directory
// sign-in with its test. Everything here is for administrators; others see
// it with the controls disabled.
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import type { UserView } from "../../api/types";
import type { Session } from "../App";
import { Dialog, Field } from "../kit";
import { directoryBody, directoryTestBody, idleBody, ROLES, type DirectoryForm } from "./bodies";
import { ActionButton, LoadState, Outcome, Page, useLoad, useSave, when } from "./common";
import { ConfirmDelete } from "./Credentials";

export function AuthenticationPage({ session }: { session: Session }) {
  return (
    <Page page="Authentication">
      <Users session={session} />
      <IdleTimeout session={session} />
      <Directory session={session} />
    </Page>
  );
}

// ---------------------------------------------------------------------------
// Local users.

function Users({ session }: { session: Session }) {
  const list = useLoad(() => (session.can("admin") ? wendrelApi.users() : Promise.resolve([] as UserView[])));
  const [editing, setEditing] = useState<{ name: string; role: string; isNew: boolean } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const rows = list.data ?? [];
  return (
    <section data-section="users">
      <div class="toolbar">
        <h3 class="section">Users</h3>
        <ActionButton session={session} perm="admin" action="NewUser" onClick={() => setEditing({ name: "", role: "operator", isNew: true })}>
          New user
        </ActionButton>
      </div>
      <LoadState loaded={list} />
      <table class="grid" data-table="users">
        <thead>
          <tr>
            <th>User</th>
            <th>Role</th>
            <th>Source</th>
            <th>Updated</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {!session.can("admin") && (
            <tr>
              <td colSpan={5} class="muted">
                Only administrators see the accounts.
              </td>
            </tr>
          )}
          {rows.map((u) => {
            const directory = u.source === "ldap";
            return (
              <tr key={u.username} data-user={u.username}>
                <td class="ident">{u.username}</td>
                <td>{u.role}</td>
                <td>{directory ? "directory" : "local"}</td>
                <td>{when(u.updatedAt)}</td>
                <td class="row-actions">
                  <ActionButton
                    session={session}
                    perm="admin"
                    action="EditUser"
                    kind="small"
                    disabled={directory ? "This account signs in through the directory: its password and role are managed there." : undefined}
                    onClick={() => setEditing({ name: u.username, role: u.role, isNew: false })}
                  >
                    Edit
                  </ActionButton>
                  <ActionButton session={session} perm="admin" action="DeleteUser" kind="small" onClick={() => setDeleting(u.username)}>
                    Delete
                  </ActionButton>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {editing && <UserDialog session={session} start={editing} onClose={() => setEditing(null)} onSaved={list.reload} />}
      {deleting !== null && (
        <ConfirmDelete
          what={`user ${deleting}`}
          action="DeleteUser"
          onClose={() => setDeleting(null)}
          run={() => wendrelApi.deleteUser(deleting)}
          onDone={list.reload}
          session={session}
        />
      )}
    </section>
  );
}

function UserDialog({
  session,
  start,
  onClose,
  onSaved,
}: {
  session: Session;
  start: { name: string; role: string; isNew: boolean };
  onClose(): void;
  onSaved(): void;
}) {
  const [name, setName] = useState(start.name);
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [role, setRole] = useState(ROLES.includes(start.role as (typeof ROLES)[number]) ? start.role : "operator");
  const [error, setError] = useState("");
  return (
    <Dialog
      title={start.isNew ? "New user" : `Edit ${start.name}`}
      onClose={onClose}
      error={error}
      submit={{
        label: "Save",
        onSubmit: async () => {
          if (!name.trim()) {
            setError("Enter a user name.");
            return;
          }
          // The password goes as typed: the centre refuses one over 72
          // bytes rather than have it cut.
          const failure = await session.attempt(() => wendrelApi.putUser(name.trim(), { password, confirm, role }));
          setError(failure);
          if (!failure) {
            onSaved();
            onClose();
          }
        },
      }}
    >
      <Field label="User name">
        <input name="username" value={name} disabled={!start.isNew} onInput={(e) => setName(e.currentTarget.value)} autoComplete="off" />
      </Field>
      <Field label="Password" hint="At least 8 characters.">
        <input name="password" type="password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} autoComplete="new-password" />
      </Field>
      <Field label="Confirm password">
        <input name="confirm" type="password" value={confirm} onInput={(e) => setConfirm(e.currentTarget.value)} autoComplete="new-password" />
      </Field>
      <Field label="Role">
        <select name="role" value={role} onChange={(e) => setRole(e.currentTarget.value)}>
          {ROLES.map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
      </Field>
      {!start.isNew && <p class="muted">Saving signs this user out everywhere, so the change applies at once.</p>}
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Idle time-out.

function IdleTimeout({ session }: { session: Session }) {
  const settings = useLoad(() => wendrelApi.settings());
  const [text, setText] = useState("");
  const [outcome, ok, save] = useSave();
  useEffect(() => {
    if (settings.data) setText(String(settings.data.idleTimeoutMinutes ?? ""));
  }, [settings.data]);
  const submit = async (e: Event) => {
    e.preventDefault();
    const body = idleBody(text);
    if (typeof body === "string") {
      await save(() => Promise.reject(new Error(body)));
      return;
    }
    if (await save(() => wendrelApi.putSettings(body))) settings.reload();
  };
  return (
    <section data-section="idle">
      <h3 class="section">Idle sign-out</h3>
      <LoadState loaded={settings} />
      <form class="inline-form" onSubmit={submit}>
        <Field label="Sign out after this many idle minutes" hint="0 keeps sessions open however long they are idle.">
          <input name="idleTimeoutMinutes" inputMode="numeric" value={text} onInput={(e) => setText(e.currentTarget.value)} />
        </Field>
        <ActionButton session={session} perm="admin" action="SaveSettings" type="submit" kind="primary">
          Save
        </ActionButton>
      </form>
      <Outcome text={outcome} ok={ok} />
    </section>
  );
}

// ---------------------------------------------------------------------------
// Directory sign-in.

interface DirectoryView {
  enabled?: boolean;
  url?: string;
  startTLS?: boolean;
  caCertPEM?: string;
  baseDN?: string;
  bindDN?: string;
  userFilter?: string;
  adminGroups?: string[] | null;
  operatorGroups?: string[] | null;
  readOnlyGroups?: string[] | null;
  bindPasswordSet?: boolean;
}

interface TestResult {
  ok: boolean;
  message: string;
  groups?: { dn: string; role: string; exists: boolean }[];
  user?: { username: string; role: string };
}

function formOf(v: DirectoryView): DirectoryForm {
  return {
    enabled: !!v.enabled,
    url: v.url ?? "",
    startTLS: !!v.startTLS,
    caCertPEM: v.caCertPEM ?? "",
    baseDN: v.baseDN ?? "",
    bindDN: v.bindDN ?? "",
    userFilter: v.userFilter ?? "",
    adminGroups: (v.adminGroups ?? []).join("\n"),
    operatorGroups: (v.operatorGroups ?? []).join("\n"),
    readOnlyGroups: (v.readOnlyGroups ?? []).join("\n"),
    bindPassword: "",
    clearBindPassword: false,
  };
}

function Directory({ session }: { session: Session }) {
  const view = useLoad(() =>
    session.can("admin") ? (wendrelApi.directory() as Promise<DirectoryView>) : Promise.resolve({} as DirectoryView),
  );
  const [form, setForm] = useState<DirectoryForm>(formOf({}));
  const [login, setLogin] = useState("");
  const [loginPassword, setLoginPassword] = useState("");
  const [outcome, ok, save] = useSave();
  const [test, setTest] = useState<TestResult | string | null>(null);
  useEffect(() => {
    if (view.data) setForm(formOf(view.data));
  }, [view.data]);
  const set = (change: Partial<DirectoryForm>) => setForm({ ...form, ...change });
  const text = (name: keyof DirectoryForm, label: string, hint?: string) => (
    <Field label={label} hint={hint}>
      <input name={name} value={form[name] as string} onInput={(e) => set({ [name]: e.currentTarget.value })} autoComplete="off" />
    </Field>
  );
  const groups = (name: "adminGroups" | "operatorGroups" | "readOnlyGroups", label: string) => (
    <Field label={label} hint="One group DN per line.">
      <textarea name={name} rows={3} value={form[name]} onInput={(e) => set({ [name]: e.currentTarget.value })} />
    </Field>
  );
  const runTest = async () => {
    setTest(null);
    try {
      setTest((await wendrelApi.testDirectory(directoryTestBody(form, login, loginPassword))) as TestResult);
    } catch (err) {
      setTest(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <section data-section="directory">
      <h3 class="section">Directory sign-in</h3>
      <LoadState loaded={view} />
      <form
        class="stack-form"
        onSubmit={async (e) => {
          e.preventDefault();
          if (await save(() => wendrelApi.putDirectory(directoryBody(form)))) view.reload();
        }}
      >
        <label class="check">
          <input type="checkbox" name="enabled" checked={form.enabled} onChange={(e) => set({ enabled: e.currentTarget.checked })} />
          Let directory accounts sign in
        </label>
        {text("url", "Server URL", "ldaps://dc1.example.com or ldap://… with StartTLS")}
        <label class="check">
          <input type="checkbox" name="startTLS" checked={form.startTLS} onChange={(e) => set({ startTLS: e.currentTarget.checked })} />
          StartTLS
        </label>
        <Field label="CA certificate (PEM)" hint="Empty: the system's roots.">
          <textarea name="caCertPEM" rows={3} value={form.caCertPEM} onInput={(e) => set({ caCertPEM: e.currentTarget.value })} />
        </Field>
        {text("baseDN", "Base DN")}
        {text("bindDN", "Bind account DN")}
        <Field label="Bind account password" hint={view.data?.bindPasswordSet ? "A password is stored; leave empty to keep it." : "No password is stored."}>
          <input
            name="bindPassword"
            type="password"
            autoComplete="new-password"
            value={form.bindPassword}
            onInput={(e) => set({ bindPassword: e.currentTarget.value })}
          />
        </Field>
        <p class="muted" data-bind-password-set={view.data?.bindPasswordSet ? "true" : "false"}>
          Stored bind password: {view.data?.bindPasswordSet ? "set" : "not set"}
        </p>
        <label class="check">
          <input
            type="checkbox"
            name="clearBindPassword"
            checked={form.clearBindPassword}
            onChange={(e) => set({ clearBindPassword: e.currentTarget.checked })}
          />
          Clear stored password
        </label>
        {text("userFilter", "User filter", "Empty: the default filter.")}
        {groups("adminGroups", "Administrator groups")}
        {groups("operatorGroups", "Operator groups")}
        {groups("readOnlyGroups", "Read-only groups")}
        <div class="form-actions">
          <ActionButton session={session} perm="admin" action="SaveDirectory" type="submit" kind="primary">
            Save
          </ActionButton>
        </div>
        <Outcome text={outcome} ok={ok} />
      </form>

      <h4 class="subsection">Test</h4>
      <p class="muted">
        The test binds with the form's settings. Against another server or bind account the stored password is not used: enter the bind
        account's password above.
      </p>
      <div class="inline-form">
        <Field label="Sign-in to try (optional)">
          <input name="login" value={login} onInput={(e) => setLogin(e.currentTarget.value)} autoComplete="off" />
        </Field>
        <Field label="Its password">
          <input name="password" type="password" value={loginPassword} onInput={(e) => setLoginPassword(e.currentTarget.value)} autoComplete="off" />
        </Field>
        <ActionButton session={session} perm="admin" action="TestDirectory" onClick={() => void runTest()}>
          Test
        </ActionButton>
      </div>
      {test !== null && <TestOutcome result={test} />}
    </section>
  );
}

function TestOutcome({ result }: { result: TestResult | string }) {
  if (typeof result === "string") return <Outcome text={result} />;
  return (
    <div class="test-result" data-test-ok={result.ok ? "true" : "false"}>
      <Outcome text={result.message || (result.ok ? "OK" : "Failed")} ok={result.ok} />
      {result.groups && result.groups.length > 0 && (
        <table class="grid" data-table="groups">
          <thead>
            <tr>
              <th>Group</th>
              <th>Role</th>
              <th>Found</th>
            </tr>
          </thead>
          <tbody>
            {result.groups.map((g) => (
              <tr key={`${g.role}:${g.dn}`} data-group={g.dn}>
                <td class="ident">{g.dn}</td>
                <td>{g.role}</td>
                <td>{g.exists ? "yes" : "no"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {result.user && (
        <p data-test-user={result.user.username}>
          {result.user.username} signs in as <strong>{result.user.role}</strong>.
        </p>
      )}
    </div>
  );
}
