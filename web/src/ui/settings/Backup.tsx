// Backups: the configuration backup (a plain link carrying the token), the
// database archive (fetched with the Authorization header and saved under
// the centre's file name), and the key escrow file's export and check.
import { useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import { errorText } from "../../api/client";
import type { Session } from "../App";
import { Field } from "../kit";
import { escrowVerifyBody } from "./bodies";
import { ActionButton, Outcome, Page } from "./common";

interface VerifyReply {
  matches?: boolean;
  message?: string;
}

export function BackupPage({ session }: { session: Session }) {
  return (
    <Page page="Backup">
      <section data-section="config-backup">
        <h3 class="section">Configuration</h3>
        <p>Everything declared on the centre (desired hosts, clusters and VMs, sites, ports, folders, templates, settings, accounts and credential names, never a secret value) as one JSON file.</p>
        {session.can("admin") ? (
          <a class="btn" href={wendrelApi.configBackupLink()} data-action="DownloadConfig" download>
            Download configuration backup
          </a>
        ) : (
          <ActionButton session={session} perm="admin" action="DownloadConfig">
            Download configuration backup
          </ActionButton>
        )}
      </section>
      <DatabaseBackup session={session} />
      <Escrow session={session} />
    </Page>
  );
}

function DatabaseBackup({ session }: { session: Session }) {
  const [scope, setScope] = useState("recovery");
  const [outcome, setOutcome] = useState({ text: "", ok: false });
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      const name = await wendrelApi.downloadDatabaseBackup(scope);
      setOutcome({ text: `Saved ${name}.`, ok: true });
    } catch (err) {
      setOutcome({ text: errorText(err), ok: false });
    } finally {
      setBusy(false);
    }
  };
  return (
    <section data-section="database-backup">
      <h3 class="section">Database</h3>
      <div class="choice-list" role="radiogroup" aria-label="Scope">
        <label class="choice">
          <input type="radio" name="scope" value="recovery" checked={scope === "recovery"} onChange={() => setScope("recovery")} />
          recovery: every table, without the rows of history, jobs, events, alarms, metrics and sessions
        </label>
        <label class="choice">
          <input type="radio" name="scope" value="full" checked={scope === "full"} onChange={() => setScope("full")} />
          full: every row
        </label>
      </div>
      <ActionButton session={session} perm="admin" action="DownloadDatabase" disabled={busy ? "Downloading…" : undefined} onClick={() => void run()}>
        Download database backup
      </ActionButton>
      <Outcome text={outcome.text} ok={outcome.ok} />
    </section>
  );
}

function Escrow({ session }: { session: Session }) {
  const [passphrase, setPassphrase] = useState("");
  const [confirm, setConfirm] = useState("");
  const [exported, setExported] = useState({ text: "", ok: false });
  const [checkPassphrase, setCheckPassphrase] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [verified, setVerified] = useState<{ text: string; ok: boolean; matches?: boolean }>({ text: "", ok: false });
  const exportFile = async () => {
    try {
      const name = await wendrelApi.downloadKeyEscrow(passphrase, confirm);
      setExported({ text: `Saved ${name}. Keep it and its passphrase apart.`, ok: true });
    } catch (err) {
      setExported({ text: errorText(err), ok: false });
    }
  };
  const verify = async () => {
    if (!file) {
      setVerified({ text: "Choose the escrow file.", ok: false });
      return;
    }
    const body = escrowVerifyBody(checkPassphrase, await file.text());
    if (typeof body === "string") {
      setVerified({ text: body, ok: false });
      return;
    }
    try {
      const r = (await wendrelApi.verifyKeyEscrow(body.passphrase, body.escrow)) as VerifyReply;
      setVerified({ text: r?.message ?? "", ok: !!r?.matches, matches: !!r?.matches });
    } catch (err) {
      setVerified({ text: errorText(err), ok: false });
    }
  };
  return (
    <section data-section="escrow">
      <h3 class="section">Key escrow</h3>
      <p>The centre's secret key, sealed under a passphrase you choose: without it no stored credential can be read after a rebuild.</p>
      <div class="inline-form">
        <Field label="Passphrase">
          <input name="passphrase" type="password" autoComplete="new-password" value={passphrase} onInput={(e) => setPassphrase(e.currentTarget.value)} />
        </Field>
        <Field label="Confirm">
          <input name="confirm" type="password" autoComplete="new-password" value={confirm} onInput={(e) => setConfirm(e.currentTarget.value)} />
        </Field>
        <ActionButton session={session} perm="admin" action="ExportEscrow" onClick={() => void exportFile()}>
          Export escrow file
        </ActionButton>
      </div>
      <Outcome text={exported.text} ok={exported.ok} />
      <h4 class="subsection">Check an escrow file</h4>
      <div class="inline-form" data-escrow-check>
        <Field label="Escrow file">
          <input type="file" name="escrow" accept=".json,application/json" onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} />
        </Field>
        <Field label="Its passphrase">
          <input name="passphrase" type="password" autoComplete="off" value={checkPassphrase} onInput={(e) => setCheckPassphrase(e.currentTarget.value)} />
        </Field>
        <ActionButton session={session} perm="admin" action="VerifyEscrow" onClick={() => void verify()}>
          Verify
        </ActionButton>
      </div>
      {verified.text !== "" || verified.matches !== undefined ? (
        <div data-escrow-matches={verified.matches === undefined ? "" : String(verified.matches)}>
          {verified.matches !== undefined && <p>{verified.matches ? "The file matches this centre's key." : "The file does not match this centre's key."}</p>}
          <Outcome text={verified.text} ok={verified.ok} />
        </div>
      ) : null}
    </section>
  );
}
