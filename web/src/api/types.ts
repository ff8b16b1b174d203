// The records the console reads. Those the centre declares as records come
// from records.gen.ts (generated from the C++ declarations); the replies
// written by the REST handlers themselves are declared here.
export * from "./records.gen";
import type { settingsReply } from "./records.gen";

// GET /api/v1/auth/me.
export interface AuthMe {
  enabled: boolean;
  authenticated?: boolean;
  bootstrap?: boolean;
  directory?: boolean;
  user?: SessionUser;
}

export interface SessionUser {
  username: string;
  role: string;
  source?: string;
}

// auth/login and auth/bootstrap.
export interface TokenReply {
  token: string;
  user: SessionUser;
}

// GET /healthz.
export interface Health {
  status?: string;
  store?: string;
  version?: string;
}

export type Settings = settingsReply;

// PUT /api/v1/settings: every member optional; absent leaves it alone.
export interface SettingsChange {
  consoleCredential?: string;
  dnsServers?: string[];
  idleTimeoutMinutes?: number;
  serverCertNames?: string[];
  alarmWebhookURL?: string;
  smtpAddr?: string;
  smtpFrom?: string;
  smtpTo?: string;
  smtpUser?: string;
  smtpPassword?: string;
  adLeastPrivilegeAcknowledged?: boolean;
}

// GET /api/v1/certs: the certificate overview.
export interface CertStatus {
  host: string;
  hasCert: boolean;
  serial?: string;
  issuedAt?: string;
  notAfter?: string;
  daysLeft: number;
  expired: boolean;
  secureChannel: boolean;
  channelSeen?: string;
}

export interface CertsOverview {
  tlsEnabled: boolean;
  restTLS: boolean;
  serverCertNames: string[] | null;
  serverCertBaseNames: string[] | null;
  ca?: { subject: string; notBefore: string; notAfter: string; fingerprint: string };
  agents: CertStatus[];
}

// The directory settings (GET and PUT /api/v1/directory).
export interface DirectoryConfig {
  enabled: boolean;
  url: string;
  startTLS?: boolean;
  [member: string]: unknown;
}

// POST /api/v1/jobs.
export interface EnqueueJob {
  hostName: string;
  kind: string;
  params?: Record<string, string>;
}

// PUT /api/v1/users/{username}.
export interface UserChange {
  password?: string;
  confirm?: string;
  role?: string;
}

// PUT /api/v1/secrets/{name}.
export interface SecretChange {
  type: string;
  data: Record<string, string>;
}

// Onboarding: the address and either a stored credential or an inline one.
export interface OnboardRequest {
  address: string;
  credentialSecret?: string;
  username?: string;
  password?: string;
}

// The onboarding summary: the job and what it learnt of the host.
export interface OnboardReply {
  host?: string;
  fqdn?: string;
  jobId?: string;
  [member: string]: unknown;
}

// A body the console sends whose members its screens decide.
export type Body = Record<string, unknown>;
