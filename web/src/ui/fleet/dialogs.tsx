// The fleet's flows and forms: new host (with onboarding and the subnet
// scan), new cluster, add and evict a node, new VM, sites, ports,
// folders, site assignment, VM metadata, maintenance, agent update and
// removal, volume adoption and references, decommission, VM removal.
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import { errorText } from "../../api/client";
import type { Cluster, Host, HostView, OnboardReply, VM } from "../../api/types";
import type { Fleet } from "../../state/fleet";
import type { Session } from "../App";
import { Dialog } from "../kit";
import {
  addNodeCalls,
  adoptVolumeCall,
  assignSiteCall,
  EMPTY_NEW_CLUSTER,
  EMPTY_NEW_HOST,
  editVMMetaCall,
  evictCall,
  newClusterCalls,
  newHostOnboard,
  newHostPut,
  parseTags,
  switchTakesFrom,
  validateNewHost,
  type NewClusterInput,
  type NewHostInput,
} from "./flows";
import { Check, closeDialog, InfoDialog, JsonArea, openDialog, readRecord, runPlan, Select, Text, useSubmit } from "./forms";
import { runCalls, send } from "./run";

const secretNames = (f: Fleet) => f.lists.secrets.map((s) => s.name);
const csv = (s: string) =>
  s
    .split(/[,\s]+/)
    .map((x) => x.trim())
    .filter(Boolean);

// ---------------------------------------------------------------------------
// New host.

export function NewHostDialog({ session, fleet, preset = {} }: { session: Session; fleet: Fleet; preset?: Partial<NewHostInput> }) {
  const [i, setI] = useState<NewHostInput>({ ...EMPTY_NEW_HOST, ...preset });
  const [error, submit, setError] = useSubmit(session);
  const set = (p: Partial<NewHostInput>) => setI({ ...i, ...p });
  const secrets = secretNames(fleet);
  return (
    <Dialog
      title="New host"
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{
        label: i.deploy ? "Deploy and declare" : "Declare host",
        onSubmit: async () => {
          const bad = validateNewHost(i);
          if (bad) return setError(bad);
          await submit(async () => {
            const onboard = newHostOnboard(i);
            const reply = onboard ? ((await send(onboard)) as OnboardReply) : undefined;
            await runPlan(newHostPut(i, reply));
          });
        },
      }}
    >
      <div class="fld-grid">
        <Text label="Registration name" name="name" value={i.name} onInput={(name) => set({ name })} hint="The name the agent registers under." />
        <Text label="FQDN" name="fqdn" value={i.fqdn} onInput={(fqdn) => set({ fqdn })} />
      </div>
      <Check label="Deploy the agent now (push onboarding over WinRM)" name="deploy" checked={i.deploy} onChange={(deploy) => set({ deploy })} />
      {i.deploy && (
        <div class="fld-grid">
          <div class="fld-row">
            <Text label="Address" name="address" value={i.address} onInput={(address) => set({ address })} />
            <button
              type="button"
              class="btn"
              data-action="ScanSubnet"
              onClick={() => openDialog(<ScanSubnetDialog session={session} fleet={fleet} back={i} />)}
            >
              Scan subnet…
            </button>
          </div>
          <Select label="Stored credential" name="credentialSecret" value={i.credentialSecret} options={secrets} empty="— enter one below —" onChange={(credentialSecret) => set({ credentialSecret })} />
          {!i.credentialSecret && (
            <>
              <Text label="Username" name="username" value={i.username} onInput={(username) => set({ username })} />
              <Text label="Password" name="password" type="password" value={i.password} onInput={(password) => set({ password })} />
            </>
          )}
        </div>
      )}
      <div class="fld-grid">
        <Text label="Computer name" name="computerName" value={i.computerName} onInput={(computerName) => set({ computerName })} />
        <Select label="Cluster" name="cluster" value={i.cluster} options={fleet.clusters.map((c) => c.name)} empty="— standalone —" onChange={(cluster) => set({ cluster })} />
        <Select label="Reboot policy" name="rebootPolicy" value={i.rebootPolicy} options={["IfNeeded", "Never"]} onChange={(rebootPolicy) => set({ rebootPolicy })} />
        <Select label="Site" name="site" value={i.site} options={fleet.lists.sites.map((s) => s.name)} empty="—" onChange={(site) => set({ site })} />
        <Text label="Management adapter" name="mgmtAdapter" value={i.mgmtAdapter} onInput={(mgmtAdapter) => set({ mgmtAdapter })} />
        <Text label="Management address (CIDR)" name="mgmtAddress" value={i.mgmtAddress} onInput={(mgmtAddress) => set({ mgmtAddress })} />
        <Text label="Gateway" name="mgmtGateway" value={i.mgmtGateway} onInput={(mgmtGateway) => set({ mgmtGateway })} />
        <Text label="Join domain" name="domain" value={i.domain} onInput={(domain) => set({ domain })} />
        <Select label="Domain join credential" name="domainCredential" value={i.domainCredential} options={secrets} empty="—" onChange={(domainCredential) => set({ domainCredential })} />
      </div>
    </Dialog>
  );
}

interface Candidate {
  address: string;
  winrm?: boolean;
  computerName?: string;
  domain?: string;
  os?: string;
  hyperVCapable?: boolean;
  agentInstalled?: boolean;
  alreadyManaged?: boolean;
  note?: string;
}

// Sweeps a subnet for WinRM and hands a picked address back to New host.
export function ScanSubnetDialog({ session, fleet, back }: { session: Session; fleet: Fleet; back: NewHostInput }) {
  const [subnet, setSubnet] = useState("");
  const [found, setFound] = useState<{ scanned: number; candidates: Candidate[] } | null>(null);
  const [error, submit] = useSubmit(session);
  const pickAddress = (c: Candidate) =>
    openDialog(<NewHostDialog session={session} fleet={fleet} preset={{ ...back, deploy: true, address: c.address, name: back.name || c.computerName || "" }} />);
  return (
    <Dialog
      title="Scan a subnet"
      width={900}
      onClose={() => openDialog(<NewHostDialog session={session} fleet={fleet} preset={back} />)}
      error={error}
      submit={{
        label: "Scan",
        onSubmit: () =>
          submit(async () => {
            const body: Record<string, string> = { subnet: subnet.trim() };
            if (back.credentialSecret) body.credentialSecret = back.credentialSecret;
            else {
              body.username = back.username;
              body.password = back.password;
            }
            setFound((await wendrelApi.discoverScan(body)) as { scanned: number; candidates: Candidate[] });
          }, true),
      }}
    >
      <Text label="Subnet (address or IPv4 CIDR)" name="subnet" value={subnet} onInput={setSubnet} hint="Uses the credential of the New host form." />
      {found && (
        <div class="scan-results" data-scanned={found.scanned}>
          <p class="muted">{found.scanned} addresses scanned, {found.candidates.length} answered.</p>
          <ul class="refs">
            {found.candidates.map((c) => (
              <li key={c.address}>
                <button type="button" class="link-btn" data-candidate={c.address} onClick={() => pickAddress(c)}>
                  {c.address}
                </button>{" "}
                {c.computerName} {c.os} <span class="muted">{c.note}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// New cluster.

export function NewClusterDialog({ session, fleet }: { session: Session; fleet: Fleet }) {
  const [i, setI] = useState<NewClusterInput>({ ...EMPTY_NEW_CLUSTER });
  const [portals, setPortals] = useState("");
  const [targets, setTargets] = useState("");
  const [nics, setNics] = useState<Record<string, string>>({});
  const [volumes, setVolumes] = useState("");
  const [vnics, setVnics] = useState("[]");
  const [error, submit, setError] = useSubmit(session);
  const set = (p: Partial<NewClusterInput>) => setI({ ...i, ...p });
  const hosts = fleet.hosts.map((h) => h.name);
  const toggle = (h: string, on: boolean) => set({ members: on ? [...i.members, h] : i.members.filter((m) => m !== h) });
  return (
    <Dialog
      title="New cluster"
      width={900}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Create cluster",
        onSubmit: async () => {
          let managementVNICs: unknown[];
          try {
            managementVNICs = vnics.trim() ? (JSON.parse(vnics) as unknown[]) : [];
          } catch (e) {
            return setError(`Management vNICs: not valid JSON: ${errorText(e)}`);
          }
          const hostNICs: Record<string, string[]> = {};
          for (const m of i.members) hostNICs[m] = csv(nics[m] ?? "");
          const input: NewClusterInput = {
            ...i,
            portals: csv(portals),
            targets: csv(targets),
            volumes: csv(volumes).map((name) => ({ name })),
            hostNICs: i.switchName.trim() ? hostNICs : {},
            managementVNICs,
          };
          const members = fleet.hosts.filter((h) => input.members.includes(h.name)).map((h) => h.view);
          await submit(async () => {
            const taken: HostView[] = [];
            for (const h of switchTakesFrom(input)) {
              try {
                taken.push(await wendrelApi.host(h));
              } catch {
                // a host that cannot be read keeps its adapters as they are
              }
            }
            await runPlan(newClusterCalls(input, members, taken));
          });
        },
      }}
    >
      <div class="fld-grid">
        <Text label="Name" name="name" value={i.name} onInput={(name) => set({ name })} />
        <Text label="Management IP" name="managementIP" value={i.managementIP} onInput={(managementIP) => set({ managementIP })} />
        <Select label="Site" name="site" value={i.site} options={fleet.lists.sites.map((s) => s.name)} empty="—" onChange={(site) => set({ site })} />
        <Select label="Shared storage" name="storage" value={i.storage} options={[["", "none"], ["S2D", "Storage Spaces Direct"], ["iSCSI", "iSCSI"]]} onChange={(storage) => set({ storage: storage as NewClusterInput["storage"] })} />
      </div>
      {i.storage === "iSCSI" && (
        <div class="fld-grid">
          <Text label="Portals" name="portals" value={portals} onInput={setPortals} hint="Separate entries with commas." />
          <Text label="Targets" name="targets" value={targets} onInput={setTargets} />
        </div>
      )}
      <Text label="Volumes" name="volumes" value={volumes} onInput={setVolumes} hint="Cluster shared volume names, separated by commas." />
      <h3 class="section">Members</h3>
      <div class="member-list">
        {hosts.length === 0 && <p class="muted">No hosts yet.</p>}
        {hosts.map((h) => (
          <div key={h} class="fld-row" data-member={h}>
            <Check label={h} name={`member-${h}`} checked={i.members.includes(h)} onChange={(on) => toggle(h, on)} />
            {i.switchName && i.members.includes(h) && (
              <input name={`nics-${h}`} placeholder="adapters for the switch" value={nics[h] ?? ""} onInput={(e) => setNics({ ...nics, [h]: e.currentTarget.value })} />
            )}
          </div>
        ))}
      </div>
      <h3 class="section">Cluster switch</h3>
      <div class="fld-grid">
        <Text label="Switch name (empty: none)" name="switchName" value={i.switchName} onInput={(switchName) => set({ switchName })} />
        <Text label="MTU bytes (0: default)" name="mtuBytes" value={String(i.mtuBytes || "")} onInput={(v) => set({ mtuBytes: Number(v) || 0 })} />
        <Check label="Allow the management OS" name="allowManagementOS" checked={i.allowManagementOS} onChange={(allowManagementOS) => set({ allowManagementOS })} />
      </div>
      {i.switchName && (
        <>
          <p class="muted">Management vNICs (JSON list)</p>
          <JsonArea name="managementVNICs" value={vnics} onInput={setVnics} rows={5} />
        </>
      )}
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Add or evict a node.

export function AddNodeDialog({ session, fleet, cluster }: { session: Session; fleet: Fleet; cluster: string }) {
  const c = fleet.clusterByName.get(cluster);
  const members = c?.members ?? [];
  const candidates = fleet.hosts.map((h) => h.name).filter((h) => !members.some((m) => m.toLowerCase() === h.toLowerCase()));
  const [node, setNode] = useState("");
  const [via, setVia] = useState(members[0] ?? "");
  const [reset, setReset] = useState(false);
  const [addr, setAddr] = useState<Record<string, string>>({});
  const [error, submit] = useSubmit(session);
  const vnicSlots = (c?.cluster.spec.switches ?? []).flatMap((s) => (s.managementVNICs ?? []).map((v) => ({ switchName: s.name, vnic: v.name })));
  return (
    <Dialog
      title={`Add a node to ${cluster}`}
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Add node",
        onSubmit: () =>
          submit(async () => {
            const read = await wendrelApi.cluster(cluster);
            const addresses = vnicSlots.map((s) => ({ ...s, address: addr[`${s.switchName}/${s.vnic}`] ?? "" }));
            await runPlan(addNodeCalls(read, { node, via, resetDisks: reset, addresses }));
          }),
      }}
    >
      <Select label="Node" name="node" value={node} options={candidates} empty="— choose —" onChange={setNode} />
      <Select label="Join through member" name="via" value={via} options={members} onChange={setVia} />
      {vnicSlots.map((s) => (
        <Text
          key={`${s.switchName}/${s.vnic}`}
          label={`${s.vnic} address on ${s.switchName} (CIDR)`}
          name={`vnic-${s.vnic}`}
          value={addr[`${s.switchName}/${s.vnic}`] ?? ""}
          onInput={(v) => setAddr({ ...addr, [`${s.switchName}/${s.vnic}`]: v })}
        />
      ))}
      <Check label="Reset the new node's pool disks" name="resetDisks" checked={reset} onChange={setReset} />
    </Dialog>
  );
}

export function EvictDialog({ session, fleet, cluster }: { session: Session; fleet: Fleet; cluster: string }) {
  const members = fleet.clusterByName.get(cluster)?.members ?? [];
  const [node, setNode] = useState("");
  const [via, setVia] = useState("");
  const [error, submit, setError] = useSubmit(session);
  const others = members.filter((m) => m !== node);
  return (
    <Dialog
      title={`Evict a node from ${cluster}`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Evict",
        danger: true,
        onSubmit: async () => {
          if (!node) return setError("Pick the node to evict.");
          const runner = via || others[0] || node;
          await submit(() => send(evictCall(runner, node)));
        },
      }}
    >
      <Select label="Node" name="node" value={node} options={members} empty="— choose —" onChange={setNode} />
      <Select label="Run on member" name="via" value={via} options={others} empty="— first other member —" onChange={setVia} />
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// New VM.

export function NewVMDialog({ session, fleet, host = "", cluster = "" }: { session: Session; fleet: Fleet; host?: string; cluster?: string }) {
  const [name, setName] = useState("");
  const [place, setPlace] = useState(cluster ? `cluster:${cluster}` : host ? `host:${host}` : "");
  const [cpus, setCpus] = useState("2");
  const [memGiB, setMemGiB] = useState("4");
  const [diskPath, setDiskPath] = useState("");
  const [diskGiB, setDiskGiB] = useState("");
  const [port, setPort] = useState("");
  const [switchName, setSwitchName] = useState("");
  const [iso, setIso] = useState("");
  const [power, setPower] = useState("Running");
  const [error, submit, setError] = useSubmit(session);
  const [kind, target] = place.includes(":") ? [place.slice(0, place.indexOf(":")), place.slice(place.indexOf(":") + 1)] : ["", ""];
  const ports = fleet.lists.dvports.filter((p) => (kind === "cluster" ? p.clusterName === target : p.hostName === target));
  const places: [string, string][] = [
    ...fleet.clusters.map((c): [string, string] => [`cluster:${c.name}`, `cluster ${c.name}`]),
    ...fleet.hosts.map((h): [string, string] => [`host:${h.name}`, `host ${h.name}`]),
  ];
  return (
    <Dialog
      title="New virtual machine"
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Create VM",
        onSubmit: async () => {
          if (!name.trim()) return setError("Name the VM.");
          if (!target) return setError("Place it on a host or a cluster.");
          const spec: Record<string, unknown> = {
            placement: kind === "cluster" ? { clusterName: target } : { hostName: target },
            processorCount: Number(cpus) || 1,
            memoryStartupBytes: Math.round((Number(memGiB) || 1) * 1024 ** 3),
            desiredPowerState: power,
          };
          if (diskPath.trim()) {
            const d: Record<string, unknown> = { path: diskPath.trim() };
            if (Number(diskGiB) > 0) d.sizeBytes = Math.round(Number(diskGiB) * 1024 ** 3);
            spec.disks = [d];
          }
          if (port) spec.networkAdapters = [{ name: "Network Adapter", switchName: "", dvportName: port }];
          else if (switchName.trim()) spec.networkAdapters = [{ name: "Network Adapter", switchName: switchName.trim() }];
          if (iso.trim()) spec.isoPath = iso.trim();
          await submit(() => wendrelApi.putVM(name.trim(), { spec }));
        },
      }}
    >
      <div class="fld-grid">
        <Text label="Name" name="name" value={name} onInput={setName} />
        <Select label="Placed on" name="placement" value={place} options={places} empty="— choose —" onChange={setPlace} />
        <Text label="vCPUs" name="processorCount" value={cpus} onInput={setCpus} />
        <Text label="Memory (GiB)" name="memory" value={memGiB} onInput={setMemGiB} />
        <Text label="Disk path" name="diskPath" value={diskPath} onInput={setDiskPath} />
        <Text label="Disk size (GiB)" name="diskSize" value={diskGiB} onInput={setDiskGiB} />
        <Select label="Distributed port" name="dvport" value={port} options={ports.map((p) => [p.name, `${p.name} (${p.switchName}, VLAN ${p.vlanId})`])} empty="— none —" onChange={setPort} />
        {!port && <Text label="Switch" name="switchName" value={switchName} onInput={setSwitchName} />}
        <Text label="ISO path" name="isoPath" value={iso} onInput={setIso} />
        <Select label="Power" name="desiredPowerState" value={power} options={["Running", "Off"]} onChange={setPower} />
      </div>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Sites, site assignment, ports, folders.

export function SiteDialog({ session, site }: { session: Session; site?: { name: string; location?: string; description?: string } }) {
  const [name, setName] = useState(site?.name ?? "");
  const [location, setLocation] = useState(site?.location ?? "");
  const [description, setDescription] = useState(site?.description ?? "");
  const [error, submit, setError] = useSubmit(session);
  return (
    <Dialog
      title={site ? `Edit site ${site.name}` : "New site"}
      onClose={closeDialog}
      error={error}
      submit={{
        label: site ? "Save" : "Create site",
        onSubmit: async () => {
          if (!name.trim()) return setError("Name the site.");
          const body: Record<string, string> = { name: name.trim() };
          if (location.trim()) body.location = location.trim();
          if (description.trim()) body.description = description.trim();
          await submit(() => send({ method: "PUT", path: `/api/v1/sites/${encodeURIComponent(name.trim())}`, body, action: site ? "EditSite" : "CreateSite" }));
        },
      }}
    >
      {!site && <Text label="Name" name="name" value={name} onInput={setName} />}
      <Text label="Location" name="location" value={location} onInput={setLocation} />
      <Text label="Description" name="description" value={description} onInput={setDescription} />
    </Dialog>
  );
}

export function AssignSiteDialog({ session, fleet, kind, name, current }: { session: Session; fleet: Fleet; kind: "hosts" | "clusters"; name: string; current: string }) {
  const [site, setSite] = useState(current);
  const [error, submit] = useSubmit(session);
  return (
    <Dialog
      title={`Site of ${name}`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Assign",
        onSubmit: () => submit(async () => runCalls([assignSiteCall(kind, (await readRecord(kind, name)) as Host | Cluster, site)])),
      }}
    >
      <Select label="Site" name="site" value={site} options={fleet.lists.sites.map((s) => s.name)} empty="— none —" onChange={setSite} />
    </Dialog>
  );
}

export function DvportDialog({ session, fleet, scope }: { session: Session; fleet: Fleet; scope?: { cluster?: string; host?: string } }) {
  const [name, setName] = useState("");
  const [where, setWhere] = useState(scope?.cluster ? `cluster:${scope.cluster}` : scope?.host ? `host:${scope.host}` : "");
  const [switchName, setSwitchName] = useState("");
  const [vlan, setVlan] = useState("0");
  const [description, setDescription] = useState("");
  const [error, submit, setError] = useSubmit(session);
  const places: [string, string][] = [
    ...fleet.clusters.map((c): [string, string] => [`cluster:${c.name}`, `cluster ${c.name}`]),
    ...fleet.hosts.filter((h) => !h.cluster).map((h): [string, string] => [`host:${h.name}`, `host ${h.name}`]),
  ];
  return (
    <Dialog
      title="New distributed port"
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Create port",
        onSubmit: async () => {
          if (!name.trim()) return setError("Name the port.");
          const [k, v] = [where.slice(0, where.indexOf(":")), where.slice(where.indexOf(":") + 1)];
          if (!v) return setError("Pick the cluster or host the port belongs to.");
          const body: Record<string, unknown> = { name: name.trim(), switchName: switchName.trim(), vlanId: Number(vlan) || 0 };
          body[k === "cluster" ? "clusterName" : "hostName"] = v;
          if (description.trim()) body.description = description.trim();
          await submit(() => wendrelApi.putDvport(name.trim(), body));
        },
      }}
    >
      <Text label="Name" name="name" value={name} onInput={setName} />
      <Select label="Scope" name="scope" value={where} options={places} empty="— choose —" onChange={setWhere} />
      <Text label="Switch" name="switchName" value={switchName} onInput={setSwitchName} />
      <Text label="VLAN" name="vlanId" value={vlan} onInput={setVlan} />
      <Text label="Description" name="description" value={description} onInput={setDescription} />
    </Dialog>
  );
}

export function FolderDialog({ session, fleet, scope }: { session: Session; fleet: Fleet; scope?: { cluster?: string; host?: string } }) {
  const [name, setName] = useState("");
  const [where, setWhere] = useState(scope?.cluster ? `cluster:${scope.cluster}` : scope?.host ? `host:${scope.host}` : "");
  const [error, submit, setError] = useSubmit(session);
  const places: [string, string][] = [
    ...fleet.clusters.map((c): [string, string] => [`cluster:${c.name}`, `cluster ${c.name}`]),
    ...fleet.hosts.map((h): [string, string] => [`host:${h.name}`, `host ${h.name}`]),
  ];
  return (
    <Dialog
      title="New VM folder"
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Create folder",
        onSubmit: async () => {
          if (!name.trim()) return setError("Name the folder.");
          const [k, v] = [where.slice(0, where.indexOf(":")), where.slice(where.indexOf(":") + 1)];
          if (!v) return setError("Pick the cluster or host the folder belongs to.");
          await submit(() => wendrelApi.putVMFolder(name.trim(), k === "cluster" ? { cluster: v } : { host: v }));
        },
      }}
    >
      <Text label="Name" name="name" value={name} onInput={setName} />
      <Select label="Scope" name="scope" value={where} options={places} empty="— choose —" onChange={setWhere} />
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// VM metadata, removal.

export function VMMetaDialog({ session, fleet, vm }: { session: Session; fleet: Fleet; vm: VM }) {
  const labels = vm.meta.labels ?? {};
  const [folder, setFolder] = useState(labels.folder ?? "");
  const [notes, setNotes] = useState(vm.meta.annotations?.notes ?? "");
  const [tags, setTags] = useState(
    Object.entries(labels)
      .filter(([k]) => k !== "site" && k !== "folder")
      .map(([k, v]) => (v ? `${k}=${v}` : k))
      .join("\n"),
  );
  const [error, submit] = useSubmit(session);
  const scope = vm.spec.placement?.clusterName || vm.spec.placement?.hostName || "";
  const folders = fleet.lists.vmfolders.filter((f) => (f.clusterName || f.hostName || "").toLowerCase() === scope.toLowerCase()).map((f) => f.name);
  return (
    <Dialog
      title={`Metadata of ${vm.meta.name}`}
      width={720}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Save",
        onSubmit: () => submit(async () => runCalls([editVMMetaCall(await wendrelApi.vm(vm.meta.name), { folder, notes, tags: parseTags(tags) })])),
      }}
    >
      <Select label="Folder" name="folder" value={folder} options={folders.includes(folder) || !folder ? folders : [...folders, folder]} empty="— none —" onChange={setFolder} />
      <label class="fld">
        <span class="fld-label">Notes</span>
        <textarea name="notes" rows={4} value={notes} onInput={(e) => setNotes(e.currentTarget.value)} />
      </label>
      <label class="fld">
        <span class="fld-label">Tags (key=value, one a line)</span>
        <textarea name="tags" rows={4} value={tags} onInput={(e) => setTags(e.currentTarget.value)} />
      </label>
    </Dialog>
  );
}

export function RemoveVMDialog({ session, fleet, vm }: { session: Session; fleet: Fleet; vm: string }) {
  const row = fleet.vmByName.get(vm);
  const [host, setHost] = useState(row?.host ?? "");
  const [error, submit] = useSubmit(session);
  return (
    <Dialog
      title={`Remove ${vm} from its host`}
      onClose={closeDialog}
      error={error}
      submit={{ label: "Remove VM", danger: true, onSubmit: () => submit(() => wendrelApi.vmRemove(vm, row?.declared ? undefined : host)) }}
    >
      <p>The agent deletes the virtual machine from Hyper-V. Its disks stay where they are.</p>
      {!row?.declared && <Select label="Host" name="host" value={host} options={fleet.hosts.map((h) => h.name)} onChange={setHost} />}
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Host maintenance, agent update and removal.

export function MaintenanceDialog({ session, host, enabled }: { session: Session; host: string; enabled: boolean }) {
  const [reason, setReason] = useState("");
  const [error, submit] = useSubmit(session);
  return (
    <Dialog
      title={enabled ? `Take ${host} out of maintenance` : `Put ${host} into maintenance`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: enabled ? "Leave maintenance" : "Enter maintenance",
        onSubmit: () => submit(() => wendrelApi.hostMaintenance(host, enabled ? { enabled: false } : { enabled: true, reason: reason.trim() })),
      }}
    >
      {!enabled && <Text label="Reason" name="reason" value={reason} onInput={setReason} />}
    </Dialog>
  );
}

function CredentialFields({ fleet, v, set }: { fleet: Fleet; v: { credentialSecret: string; username: string; password: string }; set(p: Partial<typeof v>): void }) {
  return (
    <>
      <Select label="Stored credential" name="credentialSecret" value={v.credentialSecret} options={secretNames(fleet)} empty="— enter one below —" onChange={(credentialSecret) => set({ credentialSecret })} />
      {!v.credentialSecret && (
        <>
          <Text label="Username" name="username" value={v.username} onInput={(username) => set({ username })} />
          <Text label="Password" name="password" type="password" value={v.password} onInput={(password) => set({ password })} />
        </>
      )}
    </>
  );
}

function credentialBody(address: string, v: { credentialSecret: string; username: string; password: string }) {
  return v.credentialSecret ? { address: address.trim(), credentialSecret: v.credentialSecret } : { address: address.trim(), username: v.username.trim(), password: v.password };
}

// Updating the agent is onboarding it again over the one it has.
export function UpdateAgentDialog({ session, fleet, host }: { session: Session; fleet: Fleet; host: string }) {
  const view = fleet.hostByName.get(host)?.view;
  const [address, setAddress] = useState(view?.fqdn || (view?.hasDesired ? view.desired.spec.fqdn : "") || host);
  const [cred, setCred] = useState({ credentialSecret: "", username: "", password: "" });
  const [error, submit, setError] = useSubmit(session);
  return (
    <Dialog
      title={`Update the agent on ${host}`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Update agent",
        onSubmit: async () => {
          if (!address.trim()) return setError("Address is required to deploy the agent.");
          if (!cred.credentialSecret && !(cred.username.trim() && cred.password)) return setError("Pick a stored credential or enter a username and password.");
          await submit(() => wendrelApi.onboardHost(host, credentialBody(address, cred)));
        },
      }}
    >
      <p>The centre pushes its own agent version ({fleet.version}) to the host over WinRM.</p>
      <Text label="Address" name="address" value={address} onInput={setAddress} />
      <CredentialFields fleet={fleet} v={cred} set={(p) => setCred({ ...cred, ...p })} />
    </Dialog>
  );
}

export function UninstallAgentDialog({ session, fleet, host }: { session: Session; fleet: Fleet; host: string }) {
  const view = fleet.hostByName.get(host)?.view;
  const [address, setAddress] = useState(view?.fqdn || (view?.hasDesired ? view.desired.spec.fqdn : "") || host);
  const [cred, setCred] = useState({ credentialSecret: "", username: "", password: "" });
  const [removeHost, setRemoveHost] = useState(false);
  const [error, submit, setError] = useSubmit(session);
  return (
    <Dialog
      title={`Remove the agent from ${host}`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Remove agent",
        danger: true,
        onSubmit: async () => {
          if (!address.trim()) return setError("Address is required to reach the host.");
          if (!cred.credentialSecret && !(cred.username.trim() && cred.password)) return setError("Pick a stored credential or enter a username and password.");
          await submit(() => wendrelApi.uninstallAgent(host, { ...credentialBody(address, cred), removeHost }));
        },
      }}
    >
      <Text label="Address" name="address" value={address} onInput={setAddress} />
      <CredentialFields fleet={fleet} v={cred} set={(p) => setCred({ ...cred, ...p })} />
      <Check label="Also forget the host" name="removeHost" checked={removeHost} onChange={setRemoveHost} />
    </Dialog>
  );
}

// ---------------------------------------------------------------------------
// Cluster volumes, decommission, shutdown.

export function AdoptVolumeDialog({ session, cluster, volume = "", serial = "" }: { session: Session; cluster: string; volume?: string; serial?: string }) {
  const [v, setV] = useState(volume);
  const [s, setS] = useState(serial);
  const [error, submit, setError] = useSubmit(session);
  return (
    <Dialog
      title={`Adopt a volume into ${cluster}`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Declare volume",
        onSubmit: async () => {
          if (!v.trim()) return setError("Name the volume.");
          await submit(() => send(adoptVolumeCall(cluster, v.trim(), s.trim())));
        },
      }}
    >
      <Text label="Volume" name="volume" value={v} onInput={setV} />
      <Text label="Disk serial number" name="serial" value={s} onInput={setS} />
    </Dialog>
  );
}

export function VolumeReferencesDialog({ cluster, volume }: { cluster: string; volume: string }) {
  const [refs, setRefs] = useState<unknown>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    wendrelApi
      .volumeReferences(cluster, volume)
      .then(setRefs)
      .catch((e: unknown) => setError(errorText(e)));
  }, []);
  return (
    <Dialog title={`What uses ${volume}`} width={720} onClose={closeDialog} error={error}>
      {refs === null && !error && <p class="muted">Reading…</p>}
      {refs !== null && <pre class="json-view mono">{JSON.stringify(refs, null, 2)}</pre>}
    </Dialog>
  );
}

export function DecommissionDialog({ session, cluster }: { session: Session; cluster: string }) {
  const [flags, setFlags] = useState({ cleanupIscsi: false, cleanupStorage: false, cleanupSwitches: false });
  const [error, submit] = useSubmit(session);
  return (
    <Dialog
      title={`Decommission ${cluster}`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Decommission",
        danger: true,
        onSubmit: () =>
          submit(async () => {
            const reply = await wendrelApi.decommissionCluster(cluster, flags);
            openDialog(
              <InfoDialog title={`Decommissioning ${cluster}`}>
                <pre class="json-view mono">{JSON.stringify(reply, null, 2)}</pre>
              </InfoDialog>,
            );
          }),
      }}
    >
      <p>The cluster is destroyed on its first member; every member stays managed as a standalone host.</p>
      <Check label="Reset the iSCSI initiator on every member" name="cleanupIscsi" checked={flags.cleanupIscsi} onChange={(v) => setFlags({ ...flags, cleanupIscsi: v })} />
      <Check label="Release the pool disks on every member" name="cleanupStorage" checked={flags.cleanupStorage} onChange={(v) => setFlags({ ...flags, cleanupStorage: v })} />
      <Check label="Remove the cluster's switches from every member" name="cleanupSwitches" checked={flags.cleanupSwitches} onChange={(v) => setFlags({ ...flags, cleanupSwitches: v })} />
    </Dialog>
  );
}

// A host that reports but has no desired record: declared from what it reports.
export function adoptHostBody(view: HostView): Record<string, unknown> {
  const s = view.hasStatus ? view.status : undefined;
  const spec: Record<string, unknown> = {
    fqdn: view.fqdn || "",
    enableHyperVRole: s?.hyperVInstalled ?? true,
    rebootPolicy: "Never",
    networking: {},
  };
  if (s?.computerName) spec.computerName = s.computerName;
  if (s?.clusterNodeOf) spec.clusterMembership = { clusterName: s.clusterNodeOf };
  return { spec };
}

// A VM a host or cluster reports without a record: declared as it runs.
export function adoptVMBody(name: string, fleet: Fleet): Record<string, unknown> {
  const row = fleet.vmByName.get(name);
  const observed = row
    ? fleet.hosts.find((h) => h.name === row.host)?.view.status?.observedVMs?.find((v) => v.name === name)
    : undefined;
  const cfg = observed?.config;
  const spec: Record<string, unknown> = {
    placement: row?.cluster ? { clusterName: row.cluster } : { hostName: row?.host ?? "" },
    processorCount: cfg?.processorCount ?? 1,
    memoryStartupBytes: cfg?.memoryStartupBytes ?? 1024 ** 3,
    desiredPowerState: row?.powerState === "Running" ? "Running" : "Off",
  };
  if (cfg?.generation) spec.hyperVGeneration = cfg.generation;
  if (cfg?.disks?.length) spec.disks = cfg.disks;
  if (cfg?.networkAdapters?.length) spec.networkAdapters = cfg.networkAdapters;
  return { spec };
}
