// Picking the credential a host is reached with: a stored one, or a user
// name and password typed for this call only.
import { wendrelApi } from "../../api/api";
import { Field } from "../kit";
import { useLoad } from "./common";

export interface CredentialChoice {
  credentialSecret: string;
  username: string;
  password: string;
}

export const NO_CREDENTIAL: CredentialChoice = { credentialSecret: "", username: "", password: "" };

// The body members: the stored name when one is picked, else the pair.
export function credentialMembers(c: CredentialChoice): Record<string, string> {
  if (c.credentialSecret) return { credentialSecret: c.credentialSecret };
  const out: Record<string, string> = {};
  if (c.username) out.username = c.username;
  if (c.password) out.password = c.password;
  return out;
}

export function CredentialPick({ value, onChange }: { value: CredentialChoice; onChange(c: CredentialChoice): void }) {
  const secrets = useLoad(() => wendrelApi.secrets());
  return (
    <>
      <Field label="Credential">
        <select name="credentialSecret" value={value.credentialSecret} onChange={(e) => onChange({ ...value, credentialSecret: e.currentTarget.value })}>
          <option value="">(enter a user name and password)</option>
          {(secrets.data ?? []).map((s) => (
            <option key={s.name} value={s.name}>
              {s.name} ({s.type})
            </option>
          ))}
        </select>
      </Field>
      {!value.credentialSecret && (
        <div class="pair">
          <Field label="User name">
            <input name="username" value={value.username} autoComplete="off" onInput={(e) => onChange({ ...value, username: e.currentTarget.value })} />
          </Field>
          <Field label="Password">
            <input
              name="password"
              type="password"
              value={value.password}
              autoComplete="off"
              onInput={(e) => onChange({ ...value, password: e.currentTarget.value })}
            />
          </Field>
        </div>
      )}
    </>
  );
}
