// The bodies of the workload library and the VM operations: template
// deployment and capture, ISO deployment, clone, storage move, rename,
// the guest operations, and the import's two requests.
import type { Call } from "../fleet/flows";

const trim = (s: string | undefined) => (s ?? "").trim();

export interface DeployInput {
  name: string;
  placeKind: "host" | "cluster";
  place: string;
  datastore: string;
  processorCount: number;
  memoryStartupBytes: number;
  networkAdapters: { name: string; switchName: string; dvportName?: string }[];
  computerName: string;
  powerOn: boolean;
}

export function deployTemplateBody(i: DeployInput): Record<string, unknown> {
  const body: Record<string, unknown> = {
    name: trim(i.name),
    placement: i.placeKind === "cluster" ? { clusterName: i.place } : { hostName: i.place },
    datastore: trim(i.datastore),
  };
  if (i.processorCount > 0) body.processorCount = i.processorCount;
  if (i.memoryStartupBytes > 0) body.memoryStartupBytes = i.memoryStartupBytes;
  if (i.networkAdapters.length) body.networkAdapters = i.networkAdapters;
  if (trim(i.computerName)) body.computerName = trim(i.computerName);
  body.powerOn = i.powerOn;
  return body;
}

export interface CaptureInput {
  template: string;
  description: string;
  library: string;
  generalise: boolean;
  guestSecret: string;
  discardSavedState: boolean;
}

export function captureBody(i: CaptureInput): Record<string, unknown> {
  const body: Record<string, unknown> = {
    template: trim(i.template),
    description: i.description,
    library: trim(i.library),
    generalise: i.generalise,
    discardSavedState: i.discardSavedState,
  };
  if (i.generalise) body.guestSecret = i.guestSecret;
  return body;
}

export function isoDeployBody(host: string, volumePath: string): { host: string; volumePath: string } {
  return { host, volumePath: trim(volumePath) };
}

export function cloneBody(name: string, datastore: string): { name: string; datastore: string } {
  return { name: trim(name), datastore: trim(datastore) };
}

export function moveStorageBody(datastore: string): { datastore: string } {
  return { datastore: trim(datastore) };
}

export function renameBody(newName: string): { newName: string } {
  return { newName: trim(newName) };
}

export function guestJoinBody(i: { guestSecret: string; domain: string; ou: string; domainSecret: string; newName: string }) {
  return { guestSecret: i.guestSecret, domain: trim(i.domain), ou: trim(i.ou), domainSecret: i.domainSecret, newName: trim(i.newName) };
}

export function guestSetIPBody(i: { guestSecret: string; interface: string; address: string; gateway: string; dns: string }) {
  return { guestSecret: i.guestSecret, interface: trim(i.interface), address: trim(i.address), gateway: trim(i.gateway), dns: trim(i.dns) };
}

export function guestActivateBody(i: { guestSecret: string; keySecret: string }) {
  return { guestSecret: i.guestSecret, keySecret: i.keySecret };
}

// The import: the plan and the apply are two posts of the file's own JSON;
// only the apply names the action. A file that is not JSON is refused here.
export const IMPORT_ACTION = "import desired state";

export function importCall(fileText: string, apply: boolean): Call | { error: string } {
  let body: unknown;
  try {
    body = JSON.parse(fileText);
  } catch (e) {
    return { error: `that file is not JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
  const call: Call = { method: "POST", path: `/api/v1/import${apply ? "?apply=true" : ""}`, body };
  if (apply) call.action = IMPORT_ACTION;
  return call;
}
