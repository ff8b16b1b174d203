// Agent certificates with their renewal, the console certificate's names,
// and the CA download.
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import type { CertStatus } from "../../api/types";
import type { Session } from "../App";
import { Dialog, Field } from "../kit";
import { certNamesBody } from "./bodies";
import { ActionButton, LoadState, Outcome, Page, useLoad, useSave, when } from "./common";
import { CredentialPick, credentialMembers, NO_CREDENTIAL, type CredentialChoice } from "./CredentialPick";

export function CertificatesPage({ session }: { session: Session }) {
  const certs = useLoad(() => wendrelApi.certs());
  const [renewing, setRenewing] = useState<string | null>(null);
  const rows = certs.data?.agents ?? [];
  return (
    <Page page="Certificates">
      <div class="toolbar">
        <h3 class="section">Agent certificates</h3>
        <a class="btn" href={wendrelApi.caCertLink()} data-link="ca-cert" download>
          Download CA certificate
        </a>
      </div>
      <LoadState loaded={certs} />
      {certs.data && (
        <p class="muted" data-tls-enabled={certs.data.tlsEnabled ? "true" : "false"}>
          Agent channel: {certs.data.tlsEnabled ? "mutual TLS" : "plain (mutual TLS is off)"}
        </p>
      )}
      <table class="grid" data-table="certs">
        <thead>
          <tr>
            <th>Host</th>
            <th>Serial</th>
            <th>Issued</th>
            <th>Expires</th>
            <th>Days left</th>
            <th>Secure channel</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 && !certs.loading && !certs.error && (
            <tr>
              <td colSpan={7} class="muted">
                No agent certificates.
              </td>
            </tr>
          )}
          {rows.map((c: CertStatus) => (
            <tr key={c.host} data-cert={c.host} class={c.expired ? "expired" : ""}>
              <td class="ident">{c.host}</td>
              <td class="mono">{c.hasCert ? c.serial : "none"}</td>
              <td>{when(c.issuedAt)}</td>
              <td>{when(c.notAfter)}</td>
              <td>{c.hasCert ? (c.expired ? "expired" : c.daysLeft) : "—"}</td>
              <td>{c.secureChannel ? "yes" : "no"}</td>
              <td>
                <ActionButton session={session} perm="write" action="RenewCert" kind="small" onClick={() => setRenewing(c.host)}>
                  Renew
                </ActionButton>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {renewing !== null && <RenewDialog session={session} host={renewing} onClose={() => setRenewing(null)} onDone={certs.reload} />}
      <ConsoleNames session={session} />
    </Page>
  );
}

function RenewDialog({ session, host, onClose, onDone }: { session: Session; host: string; onClose(): void; onDone(): void }) {
  const [address, setAddress] = useState(host);
  const [cred, setCred] = useState<CredentialChoice>(NO_CREDENTIAL);
  const [error, setError] = useState("");
  return (
    <Dialog
      title={`Renew the certificate of ${host}`}
      onClose={onClose}
      error={error}
      submit={{
        label: "Renew and push",
        onSubmit: async () => {
          const failure = await session.attempt(() => wendrelApi.renewCert(host, { address: address.trim(), ...credentialMembers(cred) }));
          setError(failure);
          if (!failure) {
            onDone();
            onClose();
          }
        },
      }}
    >
      <p>A new certificate is issued and pushed to the host over WinRM; its agent restarts with it.</p>
      <Field label="Address">
        <input name="address" value={address} onInput={(e) => setAddress(e.currentTarget.value)} />
      </Field>
      <CredentialPick value={cred} onChange={setCred} />
    </Dialog>
  );
}

// The extra names of the console's own certificate. Without one (plain
// HTTP) there are no names to edit.
function ConsoleNames({ session }: { session: Session }) {
  const settings = useLoad(() => wendrelApi.settings());
  const [text, setText] = useState("");
  const [outcome, ok, save] = useSave();
  useEffect(() => {
    if (settings.data) setText((settings.data.serverCertNames ?? []).join("\n"));
  }, [settings.data]);
  const s = settings.data;
  return (
    <section data-section="console-cert">
      <h3 class="section">Console certificate</h3>
      <LoadState loaded={settings} />
      {s && s.serverCertNames === null && (
        <p class="muted" data-cert-names="unavailable">
          Unavailable: the console is served over plain HTTP, so it has no certificate to name.
        </p>
      )}
      {s && s.serverCertNames !== null && (
        <form
          class="stack-form"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await save(() => wendrelApi.putSettings(certNamesBody(text)))) settings.reload();
          }}
        >
          <Field label="Built-in names">
            <ul class="plain" data-cert-base-names>
              {(s.serverCertBaseNames ?? []).map((n) => (
                <li key={n} class="mono">
                  {n}
                </li>
              ))}
            </ul>
          </Field>
          <Field label="Extra names" hint="One DNS name or IP address per line.">
            <textarea name="serverCertNames" rows={3} value={text} onInput={(e) => setText(e.currentTarget.value)} />
          </Field>
          <div class="form-actions">
            <ActionButton session={session} perm="admin" action="SaveSettings" type="submit" kind="primary">
              Save
            </ActionButton>
          </div>
        </form>
      )}
      <Outcome text={outcome} ok={ok} />
    </section>
  );
}
