// The navigation tree: a windowed list of the open nodes' items, each with
// its context menu of the node's actions.
import { useMemo } from "preact/hooks";
import type { Fleet } from "../state/fleet";
import { visibleRows, type Tree } from "../state/nav";
import { nodeActions } from "./actions";
import type { Session } from "./App";
import { Dot, useContextMenu, VirtualList } from "./kit";

export const TREE_ROW_PX = 26;

interface Props {
  tree: Tree;
  open: Record<string, boolean>;
  selected: string;
  onToggle(id: string): void;
  onSelect(id: string): void;
  fleet: Fleet;
  session: Session;
}

export function NavTree({ tree, open, selected, onToggle, onSelect, fleet, session }: Props) {
  const rows = useMemo(() => visibleRows(tree.roots, open), [tree, open]);
  const reveal = useMemo(() => rows.findIndex((r) => r.node.id === selected), [rows, selected]);
  const menu = useContextMenu();
  return (
    <VirtualList
      class="tree"
      items={rows}
      rowHeight={TREE_ROW_PX}
      itemKey={(r) => r.node.id}
      reveal={reveal}
      row={(r) => {
        const n = r.node;
        const expandable = n.children.length > 0;
        return (
          <div
            class={`tree-item${n.id === selected ? " on" : ""}`}
            data-node={n.id}
            role="treeitem"
            aria-selected={n.id === selected ? "true" : "false"}
            aria-expanded={expandable ? (open[n.id] ? "true" : "false") : undefined}
            style={{ paddingLeft: `${8 + r.depth * 14}px` }}
            onClick={() => onSelect(n.id)}
            onDblClick={() => expandable && onToggle(n.id)}
            onContextMenu={menu(nodeActions(n.id, fleet, session))}
          >
            <span
              class={`twisty${expandable ? "" : " leaf"}`}
              onClick={(e) => {
                e.stopPropagation();
                if (expandable) onToggle(n.id);
              }}
            >
              {expandable ? (open[n.id] ? "▾" : "▸") : ""}
            </span>
            {n.health && <Dot health={n.health} />}
            <span class={`label kind-${n.kind}`}>{n.label}</span>
            {n.note && <span class="tree-note">{n.note}</span>}
            {expandable && n.kind === "group" && <span class="count">{n.children.length}</span>}
          </div>
        );
      }}
    />
  );
}
