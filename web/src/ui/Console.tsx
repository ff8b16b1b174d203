// The main console: header with search, the navigation tree, the detail
// area of the selected node, the tasks panel, and the two banners.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Fleet } from "../state/fleet";
import { ancestors, buildTree, search, tabFor } from "../state/nav";
import {
  clampNavWidth,
  clampTasksHeight,
  loadNavWidth,
  loadRoute,
  loadTasksHeight,
  loadTreeOpen,
  saveNavWidth,
  saveRoute,
  saveTasksHeight,
  saveTreeOpen,
  type Route,
} from "../state/storage";
import type { Session } from "./App";
import { Detail } from "./Detail";
import { MenuHost, useDrag } from "./kit";
import { StorageBrowserHost } from "./StorageBrowser";
import { Tasks } from "./Tasks";
import { NavTree } from "./Tree";
import { DialogHost } from "./fleet/forms";

interface Props {
  fleet: Fleet;
  session: Session;
  stale: boolean;
  bannerText: string;
}

export function Console(props: Props) {
  return (
    <MenuHost>
      <ConsoleBody {...props} />
      <DialogHost />
    </MenuHost>
  );
}

function ConsoleBody({ fleet, session, stale, bannerText }: Props) {
  const [route, setRouteState] = useState<Route>(loadRoute);
  const [open, setOpen] = useState<Record<string, boolean>>(loadTreeOpen);
  const [navWidth, setNavWidth] = useState(() => loadNavWidth(window.innerWidth));
  const [tasksHeight, setTasksHeight] = useState(() => loadTasksHeight(window.innerHeight));

  const { lists } = fleet;
  const tree = useMemo(
    () => buildTree(fleet),
    [fleet.hosts, fleet.clusters, fleet.vms, lists.sites, lists.templates, lists.runbooks, lists.migrations, lists.dvports, lists.vmfolders, lists.migrationSources, lists.runbookRuns],
  );

  const select = (node: string, tab?: string) => {
    const next = { node, tab: tabFor(node, tab ?? (node === route.node ? route.tab : "Summary")) };
    saveRoute(next);
    setRouteState(next);
  };

  // Selecting a node, also from the stored route, opens the groups above it.
  useEffect(() => {
    const up = ancestors(tree, route.node);
    if (up.some((id) => !open[id])) {
      const next = { ...open };
      for (const id of up) next[id] = true;
      saveTreeOpen(next);
      setOpen(next);
    }
  }, [route.node, tree]);

  const toggle = (id: string) => {
    const next = { ...open, [id]: !open[id] };
    saveTreeOpen(next);
    setOpen(next);
  };

  const dragNav = useDrag(
    (dx) => setNavWidth((w) => clampNavWidth(w + dx, window.innerWidth)),
    () => setNavWidth((w) => (saveNavWidth(w), w)),
  );
  const dragTasks = useDrag(
    (_dx, dy) => setTasksHeight((h) => clampTasksHeight(h - dy, window.innerHeight)),
    () => setTasksHeight((h) => (saveTasksHeight(h), h)),
  );

  const tab = tabFor(route.node, route.tab);

  return (
    <div class="console" data-screen="console" style={{ "--nav-w": `${navWidth}px`, "--tasks-h": `${tasksHeight}px` }}>
      <Header fleet={fleet} session={session} onSelect={(id) => select(id)} />
      <aside class="nav">
        <NavTree tree={tree} open={open} selected={route.node} onToggle={toggle} onSelect={(id) => select(id)} fleet={fleet} session={session} />
      </aside>
      <div class="nav-handle" onMouseDown={dragNav} title="Drag to resize" />
      <main class="main">
        {bannerText && (
          <div class="action-banner" role="alert" data-banner="action">
            {bannerText}
          </div>
        )}
        <Detail
          node={route.node}
          tab={tab}
          fleet={fleet}
          session={session}
          tree={tree}
          onTab={(t) => select(route.node, t)}
          onSelect={(id) => select(id)}
        />
        <div class="tasks-handle" onMouseDown={dragTasks} title="Drag to resize" />
        <Tasks fleet={fleet} session={session} onSelect={(id) => select(id)} />
      </main>
      <StorageBrowserHost session={session} />
      {stale && (
        <div class="conn-banner" data-banner="unreachable" role="status">
          centre unreachable — showing last data
        </div>
      )}
    </div>
  );
}

function Header({ fleet, session, onSelect }: { fleet: Fleet; session: Session; onSelect(id: string): void }) {
  const [text, setText] = useState("");
  const [active, setActive] = useState(0);
  const results = useMemo(() => search(fleet, text), [fleet.hosts, fleet.clusters, fleet.vms, text]);
  const choose = (id: string) => {
    onSelect(id);
    setText("");
  };
  return (
    <header class="topbar">
      <div class="brand">
        <img src="/icon.png" alt="" />
        <span class="wordmark">Wendrel</span>
      </div>
      <div class="search">
        <input
          type="search"
          name="search"
          placeholder="Search hosts, clusters and VMs"
          aria-label="Search"
          value={text}
          onInput={(e) => {
            setText(e.currentTarget.value);
            setActive(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") setActive((a) => Math.min(a + 1, results.length - 1));
            else if (e.key === "ArrowUp") setActive((a) => Math.max(a - 1, 0));
            else if (e.key === "Enter" && results[active]) choose(results[active].id);
            else if (e.key === "Escape") setText("");
          }}
        />
        {text.trim() && (
          <ul class="search-results" role="listbox">
            {results.length === 0 && <li class="muted">No host, cluster or VM matches.</li>}
            {results.map((r, i) => (
              <li
                key={r.id}
                role="option"
                aria-selected={i === active ? "true" : "false"}
                data-result={r.id}
                class={i === active ? "on" : ""}
                onMouseDown={(e) => {
                  e.preventDefault();
                  choose(r.id);
                }}
              >
                <span class="kind">{r.kind}</span> {r.label}
              </li>
            ))}
          </ul>
        )}
      </div>
      <div class="who">
        <span class="muted">v{fleet.version}</span>
        {session.user ? (
          <button type="button" class="btn ghost" data-action="Profile" onClick={() => onSelect("settings:Profile")}>
            {session.user.username} <span class="role">{session.role}</span>
          </button>
        ) : (
          <span class="role">authentication off</span>
        )}
      </div>
    </header>
  );
}
