// The pages that edit centre settings: Alarms (webhook and e-mail) and
// Domain & DNS. Each save sends only its own page's members.
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import type { Settings } from "../../api/types";
import type { Session } from "../App";
import { Field } from "../kit";
import { alarmsBody, domainBody, type AlarmForm } from "./bodies";
import { ActionButton, LoadState, Outcome, Page, useLoad, useSave } from "./common";

export function AlarmsPage({ session }: { session: Session }) {
  const settings = useLoad(() => wendrelApi.settings());
  const [form, setForm] = useState<AlarmForm>({
    alarmWebhookURL: "",
    smtpAddr: "",
    smtpFrom: "",
    smtpTo: "",
    smtpUser: "",
    smtpPassword: { kind: "keep" },
  });
  const [outcome, ok, save] = useSave();
  useEffect(() => {
    const s = settings.data;
    if (!s) return;
    setForm({
      alarmWebhookURL: s.alarmWebhookURL ?? "",
      smtpAddr: s.smtpAddr ?? "",
      smtpFrom: s.smtpFrom ?? "",
      smtpTo: s.smtpTo ?? "",
      smtpUser: s.smtpUser ?? "",
      smtpPassword: { kind: "keep" },
    });
  }, [settings.data]);
  const set = (change: Partial<AlarmForm>) => setForm({ ...form, ...change });
  const text = (name: Exclude<keyof AlarmForm, "smtpPassword">, label: string, hint?: string) => (
    <Field label={label} hint={hint}>
      <input name={name} value={form[name]} onInput={(e) => set({ [name]: e.currentTarget.value })} autoComplete="off" />
    </Field>
  );
  const typed = form.smtpPassword.kind === "set" ? form.smtpPassword.value : "";
  return (
    <Page page="Alarms">
      <h3 class="section">Alarm notifications</h3>
      <LoadState loaded={settings} />
      <form
        class="stack-form"
        onSubmit={async (e) => {
          e.preventDefault();
          if (await save(() => wendrelApi.putSettings(alarmsBody(form)))) settings.reload();
        }}
      >
        {text("alarmWebhookURL", "Webhook URL", "Alarms are posted here as JSON. Empty: no webhook.")}
        {text("smtpAddr", "SMTP server", "host:port. Empty: no e-mail.")}
        {text("smtpFrom", "From")}
        {text("smtpTo", "To", "Addresses separated by commas.")}
        {text("smtpUser", "SMTP user")}
        <Field label="SMTP password" hint="Leave empty to keep the stored password.">
          <input
            name="smtpPassword"
            type="password"
            autoComplete="new-password"
            value={typed}
            disabled={form.smtpPassword.kind === "remove"}
            onInput={(e) => set({ smtpPassword: { kind: "set", value: e.currentTarget.value } })}
          />
        </Field>
        <p class="muted" data-smtp-password-set={settings.data?.smtpPasswordSet ? "true" : "false"}>
          Stored password: {settings.data?.smtpPasswordSet ? "set" : "not set"}
        </p>
        <label class="check">
          <input
            type="checkbox"
            name="removeSmtpPassword"
            checked={form.smtpPassword.kind === "remove"}
            onChange={(e) => set({ smtpPassword: e.currentTarget.checked ? { kind: "remove" } : { kind: "keep" } })}
          />
          Remove stored password
        </label>
        <div class="form-actions">
          <ActionButton session={session} perm="admin" action="SaveSettings" type="submit" kind="primary">
            Save
          </ActionButton>
        </div>
        <Outcome text={outcome} ok={ok} />
      </form>
    </Page>
  );
}

export function DomainPage({ session }: { session: Session }) {
  const settings = useLoad(() => wendrelApi.settings());
  const secrets = useLoad(() => wendrelApi.secrets());
  const [dns, setDns] = useState("");
  const [credential, setCredential] = useState("");
  const [ack, setAck] = useState(false);
  const [applied, setApplied] = useState<number | null>(null);
  const [outcome, ok, save] = useSave();
  useEffect(() => {
    const s = settings.data;
    if (!s) return;
    // null means none are set.
    setDns((s.dnsServers ?? []).join("\n"));
    setCredential(s.consoleCredential ?? "");
    setAck(!!s.adLeastPrivilegeAcknowledged);
  }, [settings.data]);
  return (
    <Page page="Domain & DNS">
      <h3 class="section">Domain & DNS</h3>
      <LoadState loaded={settings} />
      <form
        class="stack-form"
        onSubmit={async (e) => {
          e.preventDefault();
          let reply: Settings | undefined;
          const done = await save(async () => {
            reply = await wendrelApi.putSettings(domainBody(dns, credential, ack));
          });
          if (done) {
            setApplied(reply?.appliedToHosts ?? null);
            settings.reload();
          }
        }}
      >
        <Field label="DNS servers" hint="One address per line; every managed host's adapters are set to them.">
          <textarea name="dnsServers" rows={3} value={dns} onInput={(e) => setDns(e.currentTarget.value)} />
        </Field>
        <Field label="Console credential" hint="The stored credential the host console signs in with.">
          <select name="consoleCredential" value={credential} onChange={(e) => setCredential(e.currentTarget.value)}>
            <option value="">(none)</option>
            {(secrets.data ?? []).map((s) => (
              <option key={s.name} value={s.name}>
                {s.name}
              </option>
            ))}
            {credential && !(secrets.data ?? []).some((s) => s.name === credential) && <option value={credential}>{credential}</option>}
          </select>
        </Field>
        <label class="check">
          <input type="checkbox" name="adLeastPrivilegeAcknowledged" checked={ack} onChange={(e) => setAck(e.currentTarget.checked)} />
          The agents' directory account holds only the rights the provisioning script grants
        </label>
        <p>
          <a href={wendrelApi.provisionScriptLink()} data-link="provision-script" download>
            provision-wendrel-agent-account.ps1
          </a>{" "}
          creates that least-privilege account in the directory.
        </p>
        <div class="form-actions">
          <ActionButton session={session} perm="admin" action="SaveSettings" type="submit" kind="primary">
            Save
          </ActionButton>
        </div>
        <Outcome text={outcome} ok={ok} />
        {applied !== null && (
          <p class="note" data-applied-to-hosts={applied}>
            applied to {applied} hosts
          </p>
        )}
      </form>
    </Page>
  );
}
