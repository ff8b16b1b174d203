// wendrelApi: one typed method for every route the console calls. Names in
// paths are URL-encoded; downloads that the browser follows itself are
// links (see transfer.ts), not calls.
import { apiGet, apiSend, getApiBase, getToken, latin1, setToken, tokenParam } from "./client";
import { apiLink, consoleLink, downloadDatabaseBackup, downloadKeyEscrow, inventoryLink, uploadFile } from "./transfer";
import type {
  Alarm,
  AuthMe,
  Body,
  CertsOverview,
  Cluster,
  ClusterBlueprint,
  ClusterUpdateRun,
  DirectoryConfig,
  Dvport,
  EnqueueJob,
  Evacuation,
  Event as FleetEvent,
  Health,
  HostStatus,
  HostView,
  Host,
  Job,
  MetricSample,
  Migration,
  MigrationSource,
  OnboardReply,
  OnboardRequest,
  Runbook,
  RunbookRun,
  SecretChange,
  SecretView,
  Settings,
  SettingsChange,
  Site,
  SpecHistory,
  TokenReply,
  UserChange,
  UserView,
  VM,
  VMFolder,
  VMTemplate,
  VMwareVM,
} from "./types";

const seg = encodeURIComponent;
const V1 = "/api/v1";

// "?a=1&b=2" from the given values, leaving out the empty ones.
function query(q: Record<string, string | number | undefined>): string {
  const parts = Object.entries(q)
    .filter(([, v]) => v !== undefined && v !== "")
    .map(([k, v]) => `${seg(k)}=${seg(String(v))}`);
  return parts.length ? `?${parts.join("&")}` : "";
}

// Where a scoped record lives: a cluster or a host.
export interface Scope {
  cluster?: string;
  host?: string;
}

const get = <T>(path: string) => apiGet<T>(V1 + path);
const send = <T = unknown>(method: string, path: string, value?: unknown, action?: string) =>
  apiSend<T>(method, V1 + path, value, action);
const post = <T = unknown>(path: string, value: unknown = {}, action?: string) => send<T>("POST", path, value, action);
const put = <T = unknown>(path: string, value: unknown, action?: string) => send<T>("PUT", path, value, action);
const del = <T = unknown>(path: string) => send<T>("DELETE", path);

export const wendrelApi = {
  // Sign-in.
  me: () => apiGet<AuthMe>(`${V1}/auth/me`),
  login: (username: string, password: string) => post<TokenReply>("/auth/login", { username, password }),
  bootstrap: (username: string, password: string) => post<TokenReply>("/auth/bootstrap", { username, password }),
  logout: () => post("/auth/logout", {}).catch(() => undefined),
  // Read without credentials: the version shows before anyone signs in.
  health: async (): Promise<Health> => {
    const res = await fetch(`${getApiBase()}/healthz`, {
      credentials: "omit",
      headers: { Accept: "application/json" },
    });
    if (!res.ok) throw new Error(`/healthz → ${res.status}`);
    return (await res.json()) as Health;
  },

  // Hosts.
  hosts: () => get<HostView[]>("/hosts"),
  host: (name: string) => get<HostView>(`/hosts/${seg(name)}`),
  hostStatus: (name: string) => get<HostStatus>(`/hosts/${seg(name)}/status`),
  putHost: (name: string, host: Partial<Host> | Body, action?: string) => put<Host>(`/hosts/${seg(name)}`, host, action),
  deleteHost: (name: string) => del(`/hosts/${seg(name)}`),
  hostMetrics: (name: string, minutes?: number) => get<MetricSample[]>(`/hosts/${seg(name)}/metrics${query({ minutes })}`),
  hostHistory: (name: string) => get<SpecHistory[]>(`/hosts/${seg(name)}/history`),
  rollbackHost: (name: string, generation: number) => post<Host>(`/hosts/${seg(name)}/rollback/${generation}`, {}),
  onboard: (req: OnboardRequest) => post<OnboardReply>("/hosts/onboard", req),
  onboardHost: (name: string, req: OnboardRequest) => post<OnboardReply>(`/hosts/${seg(name)}/onboard`, req),
  hostMaintenance: (name: string, body: Body) => post(`/hosts/${seg(name)}/maintenance`, body),
  powerOnHost: (name: string) => post(`/hosts/${seg(name)}/power-on`, {}),
  uninstallAgent: (name: string, body: Body) => post(`/hosts/${seg(name)}/uninstall-agent`, body),
  hostConsoleCredential: (name: string, body: Body = {}) => post(`/hosts/${seg(name)}/console/credential`, body),
  hostRdpLink: (name: string) => apiLink(`${V1}/hosts/${seg(name)}/rdp`),
  hostExportLink: (name: string) => apiLink(`${V1}/hosts/${seg(name)}/export`),

  // Clusters.
  clusters: () => get<Cluster[]>("/clusters"),
  cluster: (name: string) => get<Cluster>(`/clusters/${seg(name)}`),
  putCluster: (name: string, cluster: Partial<Cluster> | Body, action?: string) =>
    put<Cluster>(`/clusters/${seg(name)}`, cluster, action),
  deleteCluster: (name: string) => del(`/clusters/${seg(name)}`),
  clusterHistory: (name: string) => get<SpecHistory[]>(`/clusters/${seg(name)}/history`),
  rollbackCluster: (name: string, generation: number) => post<Cluster>(`/clusters/${seg(name)}/rollback/${generation}`, {}),
  volumeReferences: (name: string, volume: string) =>
    get<unknown>(`/clusters/${seg(name)}/volumes/${seg(volume)}/references`),
  adoptVolume: (name: string, volume: string, serial: string) =>
    post(`/clusters/${seg(name)}/adopt-volume`, { volume, serial }, latin1(`declare volume ${volume}`)),
  decommissionCluster: (name: string, body: Body = {}) => post(`/clusters/${seg(name)}/decommission`, body),
  shutdownCluster: (name: string) => post(`/clusters/${seg(name)}/shutdown`, {}),
  startClusterUpdate: (name: string, body: Body = {}) => post<ClusterUpdateRun>(`/clusters/${seg(name)}/update`, body),
  clusterExportLink: (name: string) => apiLink(`${V1}/clusters/${seg(name)}/export`),

  // VMs.
  vms: () => get<VM[]>("/vms"),
  vm: (name: string) => get<VM>(`/vms/${seg(name)}`),
  putVM: (name: string, vm: Partial<VM> | Body, action?: string) => put<VM>(`/vms/${seg(name)}`, vm, action),
  deleteVM: (name: string) => del(`/vms/${seg(name)}`),
  vmMetrics: (name: string, minutes?: number) => get<MetricSample[]>(`/vms/${seg(name)}/metrics${query({ minutes })}`),
  vmHistory: (name: string) => get<SpecHistory[]>(`/vms/${seg(name)}/history`),
  rollbackVM: (name: string, generation: number) => post<VM>(`/vms/${seg(name)}/rollback/${generation}`, {}),
  // The browser's time makes every reload a new URL.
  vmScreenLink: (name: string, t = Date.now()) => apiLink(`${V1}/vms/${seg(name)}/screen`, { t: String(t) }),
  vmPower: (name: string, action: "start" | "stop" | "restart") => post<Job>(`/vms/${seg(name)}/power`, { action }),
  vmJob: (name: string, kind: string, params: Record<string, string> = {}) =>
    post<Job>(`/vms/${seg(name)}/job`, { kind, params }),
  vmFailover: (name: string, body: Body) => post<Job>(`/vms/${seg(name)}/failover`, body),
  vmRename: (name: string, newName: string) => post<Job>(`/vms/${seg(name)}/rename`, { newName }),
  vmClone: (name: string, body: Body) => post<Job>(`/vms/${seg(name)}/clone`, body),
  vmCapture: (name: string, body: Body) => post<VMTemplate>(`/vms/${seg(name)}/capture`, body),
  vmMoveStorage: (name: string, body: Body) => post<Job>(`/vms/${seg(name)}/move-storage`, body),
  vmRemoveReplica: (name: string, host: string) => post<Job>(`/vms/${seg(name)}/remove-replica`, { host }),
  vmRemove: (name: string, host?: string) => post<Job>(`/vms/${seg(name)}/remove`, host ? { host } : {}),
  guestActivate: (name: string, body: Body = {}) => post<Job>(`/vms/${seg(name)}/guest/activate`, body),
  guestJoinDomain: (name: string, body: Body) => post<Job>(`/vms/${seg(name)}/guest/join-domain`, body),
  guestSetIP: (name: string, body: Body) => post<Job>(`/vms/${seg(name)}/guest/set-ip`, body),
  vmConsoleLink: (name: string) => consoleLink({ vm: name }),
  hostConsoleLink: (name: string) => consoleLink({ host: name }),

  // Sites, distributed ports, folders.
  sites: () => get<Site[]>("/sites"),
  putSite: (name: string, site: Site | Body) => put<Site>(`/sites/${seg(name)}`, site),
  deleteSite: (name: string) => del(`/sites/${seg(name)}`),
  dvports: () => get<Dvport[]>("/dvports"),
  dvport: (name: string, scope: Scope = {}) => get<Dvport>(`/dvports/${seg(name)}${query({ ...scope })}`),
  putDvport: (name: string, port: Dvport | Body) => put<Dvport>(`/dvports/${seg(name)}`, port),
  deleteDvport: (name: string, scope: Scope = {}) => del(`/dvports/${seg(name)}${query({ ...scope })}`),
  vmfolders: () => get<VMFolder[]>("/vmfolders"),
  putVMFolder: (name: string, scope: Scope = {}) => put<VMFolder>(`/vmfolders/${seg(name)}${query({ ...scope })}`, {}),
  deleteVMFolder: (name: string, scope: Scope = {}) => del(`/vmfolders/${seg(name)}${query({ ...scope })}`),

  // Credentials, jobs, alarms, events.
  secrets: () => get<SecretView[]>("/secrets"),
  putSecret: (name: string, secret: SecretChange) => put<SecretView>(`/secrets/${seg(name)}`, secret),
  deleteSecret: (name: string) => del(`/secrets/${seg(name)}`),
  jobs: () => get<Job[]>("/jobs"),
  job: (id: string) => get<Job>(`/jobs/${seg(id)}`),
  enqueueJob: (job: EnqueueJob) => post<Job>("/jobs", { hostName: job.hostName, kind: job.kind, params: job.params ?? {} }),
  cancelJob: (id: string) => post(`/jobs/${seg(id)}/cancel`, {}),
  alarms: () => get<Alarm[]>("/alarms"),
  ackAlarm: (rule: string, object: string) => post(`/alarms/${seg(rule)}/${seg(object)}/ack`, {}),
  events: () => get<FleetEvent[]>("/events"),

  // Centre settings, directory, users.
  settings: () => get<Settings>("/settings"),
  putSettings: (change: SettingsChange) => put<Settings>("/settings", change),
  directory: () => get<DirectoryConfig>("/directory"),
  putDirectory: (config: DirectoryConfig | Body) => put<DirectoryConfig>("/directory", config),
  testDirectory: (body: Body) => post("/directory/test", body),
  users: () => get<UserView[]>("/users"),
  putUser: (name: string, change: UserChange) => put<UserView>(`/users/${seg(name)}`, change),
  deleteUser: (name: string) => del(`/users/${seg(name)}`),

  // Library: templates, ISOs, host storage, discovery, blueprints.
  templates: () => get<VMTemplate[]>("/templates"),
  template: (name: string) => get<VMTemplate>(`/templates/${seg(name)}`),
  putTemplate: (name: string, t: VMTemplate | Body) => put<VMTemplate>(`/templates/${seg(name)}`, t),
  deleteTemplate: (name: string) => del(`/templates/${seg(name)}`),
  deployTemplate: (name: string, body: Body) => post(`/templates/${seg(name)}/deploy`, body),
  isos: () => get<unknown[]>("/isos"),
  uploadISO: (name: string, file: Blob, onProgress?: (f: number) => void) =>
    uploadFile(`${V1}/isos/${seg(name)}`, file, onProgress),
  deleteISO: (name: string) => del(`/isos/${seg(name)}`),
  deployISO: (name: string, body: Body) => post(`/isos/${seg(name)}/deploy`, body),
  storageBrowse: (body: Body) => post("/storage/browse", body),
  storageMkdir: (body: Body) => post("/storage/mkdir", body),
  storageDelete: (body: Body) => post("/storage/delete", body),
  storageFetch: (body: Body) => post("/storage/fetch", body),
  storageUpload: (host: string, path: string, name: string, file: Blob, onProgress?: (f: number) => void) =>
    uploadFile(`${V1}/storage/upload${query({ host, path, name })}`, file, onProgress),
  discoverScan: (body: Body) => post("/discover/scan", body),
  blueprints: () => get<ClusterBlueprint[]>("/cluster-blueprints"),
  blueprint: (name: string) => get<ClusterBlueprint>(`/cluster-blueprints/${seg(name)}`),
  putBlueprint: (name: string, b: ClusterBlueprint | Body) => put<ClusterBlueprint>(`/cluster-blueprints/${seg(name)}`, b),
  deleteBlueprint: (name: string) => del(`/cluster-blueprints/${seg(name)}`),

  // Certificates and leftovers.
  certs: () => get<CertsOverview>("/certs"),
  renewCert: (host: string, body: Body) => post(`/certs/${seg(host)}/renew`, body),
  orphans: () => get<unknown>("/orphans"),
  removeOrphans: (remove: unknown) => post("/orphans/remove", { remove }),

  // Long-running operations.
  clusterUpdates: () => get<ClusterUpdateRun[]>("/cluster-updates"),
  clusterUpdate: (id: string) => get<ClusterUpdateRun>(`/cluster-updates/${seg(id)}`),
  cancelClusterUpdate: (id: string) => post(`/cluster-updates/${seg(id)}/cancel`, {}),
  runbooks: () => get<Runbook[]>("/runbooks"),
  runbook: (name: string) => get<Runbook>(`/runbooks/${seg(name)}`),
  putRunbook: (name: string, rb: Runbook | Body) => put<Runbook>(`/runbooks/${seg(name)}`, rb),
  deleteRunbook: (name: string) => del(`/runbooks/${seg(name)}`),
  runRunbook: (name: string, body: Body) => post<RunbookRun>(`/runbooks/${seg(name)}/run`, body),
  runbookRuns: () => get<RunbookRun[]>("/runbook-runs"),
  runbookRun: (id: string) => get<RunbookRun>(`/runbook-runs/${seg(id)}`),
  haltRunbookRun: (id: string) => post(`/runbook-runs/${seg(id)}/halt`, {}),
  resumeRunbookRun: (id: string) => post(`/runbook-runs/${seg(id)}/resume`, {}),
  endRunbookTest: (id: string) => post(`/runbook-runs/${seg(id)}/end-test`, {}),
  migrationSources: () => get<MigrationSource[]>("/migration-sources"),
  migrationSource: (name: string) => get<MigrationSource>(`/migration-sources/${seg(name)}`),
  putMigrationSource: (name: string, src: MigrationSource | Body) =>
    put<MigrationSource>(`/migration-sources/${seg(name)}`, src),
  deleteMigrationSource: (name: string) => del(`/migration-sources/${seg(name)}`),
  testMigrationSource: (name: string) => post(`/migration-sources/${seg(name)}/test`, {}),
  sourceVMs: (name: string) => get<VMwareVM[]>(`/migration-sources/${seg(name)}/vms`),
  migrations: () => get<Migration[]>("/migrations"),
  migration: (name: string) => get<Migration>(`/migrations/${seg(name)}`),
  createMigration: (body: Migration | Body) => post<Migration>("/migrations", body),
  deleteMigration: (name: string) => del(`/migrations/${seg(name)}`),
  cutoverMigration: (name: string) => post(`/migrations/${seg(name)}/cutover`, {}),
  cancelMigration: (name: string) => post(`/migrations/${seg(name)}/cancel`, {}),
  cleanupMigration: (name: string) => post(`/migrations/${seg(name)}/cleanup`, {}),
  archiveMigration: (name: string) => post(`/migrations/${seg(name)}/archive`, {}),
  retryMigration: (name: string) => post(`/migrations/${seg(name)}/retry`, {}),
  evacuations: () => get<Evacuation[]>("/evacuations"),
  evacuation: (name: string) => get<Evacuation>(`/evacuations/${seg(name)}`),
  createEvacuation: (body: Evacuation | Body) => post<Evacuation>("/evacuations", body),
  deleteEvacuation: (name: string) => del(`/evacuations/${seg(name)}`),
  cancelEvacuation: (name: string) => post(`/evacuations/${seg(name)}/cancel`, {}),

  // Backup, escrow, export and import.
  configBackupLink: () => apiLink(`${V1}/backup/config.json`),
  downloadDatabaseBackup,
  downloadKeyEscrow,
  verifyKeyEscrow: (passphrase: string, escrow: unknown) => post("/backup/key-escrow/verify", { passphrase, escrow }),
  inventoryLink,
  importDesiredState: (body: unknown, apply: boolean) =>
    send("POST", `/import${apply ? "?apply=true" : ""}`, body, apply ? "import desired state" : undefined),

  // Plain links outside /api/.
  caCertLink: () => `${getApiBase()}/ca.crt`,
  provisionScriptLink: () => `${getApiBase()}/downloads/provision-wendrel-agent-account.ps1`,
};

export type WendrelApi = typeof wendrelApi;

// The sign-in half of the window's wendrelAuth.
export const wendrelAuth = {
  get token() {
    return getToken();
  },
  setToken,
  tokenParam,
  me: wendrelApi.me,
  login: wendrelApi.login,
  bootstrap: wendrelApi.bootstrap,
  logout: wendrelApi.logout,
};
