// The detail bodies and actions of the operations' and library's nodes:
// migrations with their sources, runbooks and runs, templates, ISOs, and
// the operations offered on hosts, clusters, VMs and the fabric.
import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { wendrelApi } from "../../api/api";
import type { Fleet } from "../../state/fleet";
import type { Permission } from "../../state/roles";
import type { Session } from "../App";
import { Dialog, type MenuItem } from "../kit";
import { jobCall, specEditCall } from "../fleet/flows";
import { Check, closeDialog, openDialog, readRecord, Select, SpecPartDialog, Text, useSubmit } from "../fleet/forms";
import { follow, runCalls } from "../fleet/run";
import {
  CaptureDialog,
  CloneDialog,
  DeployISODialog,
  GuestDialog,
  ImportDialog,
  MoveStorageDialog,
  RenameDialog,
  TemplateDialog,
  TemplateList,
  TemplateView,
} from "../library/library";
import {
  EvacuateDialog,
  FailoverDialog,
  MigrationDialog,
  MigrationList,
  MigrationView,
  RemoveReplicaDialog,
  RunbookEditor,
  RunbookList,
  RunbookView,
  RunView,
  SourceDialog,
  SourceView,
  StartUpdateDialog,
} from "./ops";

interface Props {
  node: string;
  kind: string;
  name: string;
  tab: string;
  fleet: Fleet;
  session: Session;
  onSelect(id: string): void;
}

// The body of an operations or library node, or null for any other node.
export function opsBody(p: Props): JSX.Element | null {
  const { fleet, session, onSelect, name } = p;
  switch (p.kind) {
    case "migrations":
      return <MigrationList fleet={fleet} session={session} onSelect={onSelect} />;
    case "source":
      return fleet.lists.migrationSources.some((s) => s.meta.name === name) ? <SourceView fleet={fleet} session={session} name={name} /> : null;
    case "migration":
      return <MigrationView fleet={fleet} session={session} name={name} />;
    case "runbooks":
    case "runbook-runs":
      return <RunbookList fleet={fleet} onSelect={onSelect} />;
    case "runbook":
      return <RunbookView fleet={fleet} session={session} name={name} onSelect={onSelect} />;
    case "run":
      return <RunView fleet={fleet} session={session} id={name} />;
    case "templates":
      return <TemplateList fleet={fleet} onSelect={onSelect} />;
    case "template":
      return <TemplateView fleet={fleet} session={session} name={name} tab={p.tab} />;
    case "isos":
      return (
        <div class="frame">
          <p>The centre's ISO images, placed on a host's volume on request ("Place an image on a host").</p>
        </div>
      );
  }
  return null;
}

function RemoveBrokerDialog({ session, fleet, cluster }: { session: Session; fleet: Fleet; cluster: string }) {
  const c = fleet.clusterByName.get(cluster)?.cluster;
  const members = c?.spec.members ?? [];
  const [group, setGroup] = useState(c?.status?.replicaBroker?.name ?? c?.spec.replicaBroker?.name ?? "");
  const [via, setVia] = useState(members[0] ?? "");
  const [fromSpec, setFromSpec] = useState(!!c?.spec.replicaBroker);
  const [error, submit] = useSubmit(session);
  return (
    <Dialog
      title={`Remove the replica broker of ${cluster}`}
      onClose={closeDialog}
      error={error}
      submit={{
        label: "Remove broker",
        danger: true,
        onSubmit: () =>
          submit(async () => {
            await runCalls([jobCall(via, "RemoveReplicaBroker", group.trim() ? { group: group.trim() } : {})]);
            if (fromSpec) await runCalls([specEditCall("clusters", await readRecord("clusters", cluster), ["replicaBroker"], undefined, "RemoveReplicaBroker")]);
          }),
      }}
    >
      <Text label="Broker group" name="group" value={group} onInput={setGroup} />
      <Select label="Run on member" name="via" value={via} options={members} onChange={setVia} />
      <Check label="Also remove it from the cluster's desired state" name="fromSpec" checked={fromSpec} onChange={setFromSpec} />
    </Dialog>
  );
}

// The operations' actions of a node, added to its fleet actions.
export function opsActions(kind: string, name: string, fleet: Fleet, session: Session): MenuItem[] {
  const items: MenuItem[] = [];
  const add = (action: string, label: string, perm: Permission | null, run: () => void, danger = false) =>
    items.push({ action, label, run, danger, disabled: perm ? session.why(perm) || undefined : undefined });
  const dialog = (action: string, label: string, open: () => JSX.Element, danger = false) => add(action, label, "write", () => session.guard("write", () => openDialog(open())), danger);
  switch (kind) {
    case "fabric":
      dialog("Import", "Import desired state", () => <ImportDialog session={session} />);
      break;
    case "host":
      dialog("Evacuate", "Evacuate", () => <EvacuateDialog session={session} fleet={fleet} source={{ host: name }} />);
      add("ExportHost", "Export", null, () => follow(wendrelApi.hostExportLink(name)));
      break;
    case "cluster":
      dialog("ClusterUpdate", "Rolling update", () => <StartUpdateDialog session={session} cluster={name} />);
      dialog("Evacuate", "Evacuate", () => <EvacuateDialog session={session} fleet={fleet} source={{ cluster: name }} />);
      dialog("RemoveReplicaBroker", "Remove replica broker", () => <RemoveBrokerDialog session={session} fleet={fleet} cluster={name} />, true);
      add("ExportCluster", "Export", null, () => follow(wendrelApi.clusterExportLink(name)));
      break;
    case "vm": {
      if (!fleet.vmByName.get(name)?.declared) break;
      dialog("ConfigureReplication", "Replication", () => (
        <SpecPartDialog session={session} kind="vms" name={name} path={["replication"]} action="ConfigureReplication" title={`Replication: ${name}`} blank={{ enabled: true, targetHost: "", frequencySeconds: 300 }} />
      ));
      dialog("Failover", "Failover", () => <FailoverDialog session={session} fleet={fleet} vm={name} />, true);
      dialog("RemoveReplica", "Remove replica", () => <RemoveReplicaDialog session={session} fleet={fleet} vm={name} />, true);
      dialog("CaptureTemplate", "Capture as template", () => <CaptureDialog session={session} fleet={fleet} vm={name} />);
      dialog("CloneVM", "Clone", () => <CloneDialog session={session} vm={name} />);
      dialog("MoveStorage", "Move storage", () => <MoveStorageDialog session={session} vm={name} />);
      dialog("RenameVM", "Rename", () => <RenameDialog session={session} vm={name} />);
      dialog("GuestJoinDomain", "Guest: join domain", () => <GuestDialog session={session} fleet={fleet} vm={name} op="GuestJoinDomain" />);
      dialog("GuestSetIP", "Guest: set address", () => <GuestDialog session={session} fleet={fleet} vm={name} op="GuestSetIP" />);
      dialog("GuestActivate", "Guest: activate Windows", () => <GuestDialog session={session} fleet={fleet} vm={name} op="GuestActivate" />);
      break;
    }
    case "migrations":
      dialog("NewMigrationSource", "New source", () => <SourceDialog session={session} fleet={fleet} />);
      dialog("NewMigration", "New migration", () => <MigrationDialog session={session} fleet={fleet} />);
      break;
    case "runbooks":
      dialog("NewRunbook", "New runbook", () => <RunbookEditor session={session} fleet={fleet} />);
      break;
    case "templates":
      dialog("NewTemplate", "New template", () => <TemplateDialog session={session} />);
      break;
    case "isos":
      dialog("DeployISO", "Place an image on a host", () => <DeployISODialog session={session} fleet={fleet} />);
      break;
  }
  return items;
}
