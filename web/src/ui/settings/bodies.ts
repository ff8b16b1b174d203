// What the settings pages send, as pure functions: each page's save holds
// only that page's members (an absent member leaves the stored setting
// alone), the directory body, the credential data of each type, the escrow
// verify body and the saved file's name.
import type { SettingsChange } from "../../api/types";

// One text per line, trimmed, blank lines dropped.
export function lines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

// The idle time-out page: exactly {"idleTimeoutMinutes": N}. N is a whole
// number of minutes, 0 switching idle sign-out off.
export function idleBody(text: string): SettingsChange | string {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return "Enter a whole number of minutes (0 turns idle sign-out off).";
  return { idleTimeoutMinutes: Number(t) };
}

// The stored SMTP password: left alone, replaced by what was typed, or
// removed.
export type SecretEdit = { kind: "keep" } | { kind: "set"; value: string } | { kind: "remove" };

export interface AlarmForm {
  alarmWebhookURL: string;
  smtpAddr: string;
  smtpFrom: string;
  smtpTo: string;
  smtpUser: string;
  smtpPassword: SecretEdit;
}

// The alarms page. smtpPassword is sent only when typed ("set" with text)
// or removed (""): an untouched field sends nothing, since "" deletes it.
export function alarmsBody(f: AlarmForm): SettingsChange {
  const out: SettingsChange = {
    alarmWebhookURL: f.alarmWebhookURL.trim(),
    smtpAddr: f.smtpAddr.trim(),
    smtpFrom: f.smtpFrom.trim(),
    smtpTo: f.smtpTo.trim(),
    smtpUser: f.smtpUser.trim(),
  };
  if (f.smtpPassword.kind === "remove") out.smtpPassword = "";
  else if (f.smtpPassword.kind === "set" && f.smtpPassword.value !== "") out.smtpPassword = f.smtpPassword.value;
  return out;
}

// The Domain & DNS page.
export function domainBody(dnsText: string, consoleCredential: string, acknowledged: boolean): SettingsChange {
  return {
    dnsServers: lines(dnsText),
    consoleCredential,
    adLeastPrivilegeAcknowledged: acknowledged,
  };
}

// The console certificate's extra names.
export function certNamesBody(text: string): SettingsChange {
  return { serverCertNames: lines(text) };
}

// ---------------------------------------------------------------------------
// Directory sign-in.

export interface DirectoryForm {
  enabled: boolean;
  url: string;
  startTLS: boolean;
  caCertPEM: string;
  baseDN: string;
  bindDN: string;
  userFilter: string;
  adminGroups: string; // one DN per line
  operatorGroups: string;
  readOnlyGroups: string;
  bindPassword: string;
  clearBindPassword: boolean;
}

// The PUT and test body. bindPassword is left out when the field is empty
// (absent keeps the stored password); "Clear stored password" sends "".
export function directoryBody(f: DirectoryForm): Record<string, unknown> {
  const out: Record<string, unknown> = {
    enabled: f.enabled,
    url: f.url.trim(),
    startTLS: f.startTLS,
    caCertPEM: f.caCertPEM.trim(),
    baseDN: f.baseDN.trim(),
    bindDN: f.bindDN.trim(),
    userFilter: f.userFilter.trim(),
    adminGroups: lines(f.adminGroups),
    operatorGroups: lines(f.operatorGroups),
    readOnlyGroups: lines(f.readOnlyGroups),
  };
  if (f.clearBindPassword) out.bindPassword = "";
  else if (f.bindPassword !== "") out.bindPassword = f.bindPassword;
  return out;
}

// The test body: the form, and the sign-in to try when one is given.
export function directoryTestBody(f: DirectoryForm, login: string, password: string): Record<string, unknown> {
  const out = directoryBody({ ...f, clearBindPassword: false });
  if (login.trim() !== "") {
    out.login = login.trim();
    out.password = password;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Credentials.

export const CREDENTIAL_TYPES = [
  "DomainCredential",
  "LocalCredential",
  "GuestCredential",
  "CHAPCredential",
  "BMCCredential",
  "ProductKey",
] as const;
export type CredentialType = (typeof CREDENTIAL_TYPES)[number];

// The data keys each type holds.
export function credentialKeys(type: string): string[] {
  return type === "ProductKey" ? ["productKey"] : ["username", "password"];
}

// The PUT secrets/{x} body: the type and its keys only, values as typed.
export function credentialBody(type: string, values: Record<string, string>): { type: string; data: Record<string, string> } {
  const data: Record<string, string> = {};
  for (const k of credentialKeys(type)) data[k] = values[k] ?? "";
  return { type, data };
}

// ---------------------------------------------------------------------------
// Backup.

// The escrow verify body: the passphrase and the chosen file's JSON object.
// A file that is not one JSON object gives the parser's text instead.
export function escrowVerifyBody(passphrase: string, fileText: string): { passphrase: string; escrow: unknown } | string {
  let escrow: unknown;
  try {
    escrow = JSON.parse(fileText);
  } catch (err) {
    return `The file is not JSON: ${err instanceof Error ? err.message : String(err)}`;
  }
  if (typeof escrow !== "object" || escrow === null || Array.isArray(escrow)) {
    return "The file is not a key escrow file (no JSON object).";
  }
  return { passphrase, escrow };
}

// The role select offers exactly these.
export const ROLES = ["admin", "operator", "readonly"] as const;
