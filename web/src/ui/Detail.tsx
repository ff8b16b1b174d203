// The detail area: the selected node's title, its actions, its tabs and the
// selected tab. Kinds whose screens are still to come show an empty frame.
import type { Fleet } from "../state/fleet";
import { kindOf, nameOf, tabsOf, type Tree } from "../state/nav";
import { nodeActions } from "./actions";
import { Activity } from "./Activity";
import type { Session } from "./App";
import { FabricHosts, FabricReports, FabricSummary, FabricVMs } from "./Fabric";
import { TabStrip, useContextMenu } from "./kit";
import { FleetBody, FLEET_KINDS } from "./fleet/views";
import { opsBody } from "./operations/router";
import { EvacuationList } from "./operations/ops";
import { SettingsIndex, SettingsPage } from "./Settings";

interface Props {
  node: string;
  tab: string;
  fleet: Fleet;
  session: Session;
  tree: Tree;
  onTab(t: string): void;
  onSelect(id: string): void;
}

const KIND_TITLES: Record<string, string> = {
  fabric: "Fabric",
  cluster: "Cluster",
  host: "Host",
  vm: "Virtual machine",
  site: "Site",
  template: "Template",
  folder: "VM folder",
  volume: "Cluster volume",
  switch: "Virtual switch",
  dvport: "Distributed port",
  drive: "Drive",
  migration: "Migration",
  runbook: "Runbook",
  run: "Runbook run",
  source: "Migration source",
  group: "",
  settings: "Settings",
};

export function Detail({ node, tab, fleet, session, tree, onTab, onSelect }: Props) {
  const kind = kindOf(node);
  const treeNode = tree.byId.get(node);
  const title = node === "fabric" ? "Fabric" : node === "settings" ? "Settings" : treeNode?.label ?? nameOf(node);
  const subtitle = treeNode?.kind === "group" ? "" : KIND_TITLES[kind] ?? kind;
  const actions = nodeActions(node, fleet, session);
  // A node with many actions shows its main ones and the rest in a menu.
  const shown = actions.length <= 3 ? actions : actions.filter((a) => a.header);
  const menu = useContextMenu();
  return (
    <section class="detail" data-detail={node}>
      <header class="detail-head">
        <div>
          {subtitle && node !== "fabric" && node !== "settings" && <div class="eyebrow">{subtitle}</div>}
          <h1 class="title">{title}</h1>
        </div>
        <div class="detail-actions">
          {shown.map((a) => (
            <button
              key={a.action}
              type="button"
              class="btn"
              data-action={a.action}
              disabled={!!a.disabled}
              title={a.disabled || a.hint}
              onClick={a.run}
            >
              {a.label}
            </button>
          ))}
          {shown.length < actions.length && (
            <button type="button" class="btn" data-action="Actions" aria-haspopup="menu" onClick={menu(actions)}>
              Actions ▾
            </button>
          )}
        </div>
      </header>
      <TabStrip tabs={tabsOf(node)} current={tab} onSelect={onTab} />
      <div class="detail-body" role="tabpanel" aria-label={tab}>
        <Body node={node} kind={kind} tab={tab} fleet={fleet} session={session} exists={!!treeNode} onSelect={onSelect} />
      </div>
    </section>
  );
}

function Body({
  node,
  kind,
  tab,
  fleet,
  session,
  exists,
  onSelect,
}: {
  node: string;
  kind: string;
  tab: string;
  fleet: Fleet;
  session: Session;
  exists: boolean;
  onSelect(id: string): void;
}) {
  if (node === "fabric") {
    switch (tab) {
      case "Summary":
        return <FabricSummary fleet={fleet} />;
      case "Hosts":
        return <FabricHosts fleet={fleet} session={session} onSelect={onSelect} />;
      case "Virtual machines":
        return <FabricVMs fleet={fleet} session={session} onSelect={onSelect} />;
      case "Reports":
        return <FabricReports fleet={fleet} />;
      case "Activity":
        return (
          <div class="tab-fill">
            <EvacuationList fleet={fleet} session={session} />
            <Activity entries={fleet.journal} now={fleet.builtAt} />
          </div>
        );
    }
  }
  if (node === "settings") return <SettingsIndex onSelect={onSelect} />;
  if (kind === "settings") return <SettingsPage page={nameOf(node)} session={session} fleet={fleet} />;
  if (FLEET_KINDS.has(kind) && exists) {
    const body = <FleetBody kind={kind} name={nameOf(node)} tab={tab} fleet={fleet} session={session} onSelect={onSelect} />;
    if (body) return body;
  }
  const ops = exists ? opsBody({ node, kind, name: nameOf(node), tab, fleet, session, onSelect }) : null;
  if (ops) return ops;
  if (!exists) {
    return (
      <div class="frame empty">
        <p>This {KIND_TITLES[kind]?.toLowerCase() || "item"} is not in the fleet any more.</p>
      </div>
    );
  }
  return (
    <div class="frame empty" data-frame={`${kind}:${tab}`}>
      <p class="muted">Nothing to show here yet.</p>
    </div>
  );
}
