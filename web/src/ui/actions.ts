// The actions each node offers, for its context menu and its detail
// header alike. Later screens add theirs here.
import { wendrelApi } from "../api/api";
import type { Fleet } from "../state/fleet";
import { kindOf, nameOf } from "../state/nav";
import type { MenuItem } from "./kit";
import type { Session } from "./App";
import { fleetActions } from "./fleet/actions";

// Queues "Resync" on each host; the first refusal ends it.
export async function resyncHosts(hosts: string[]): Promise<void> {
  for (const h of hosts) await wendrelApi.enqueueJob({ hostName: h, kind: "Resync" });
}

export function nodeActions(id: string, fleet: Fleet, session: Session): MenuItem[] {
  const write = session.can("write") ? undefined : session.why("write");
  const name = nameOf(id);
  const fleetItems = fleetActions(kindOf(id), name, fleet, session);
  if (fleetItems) return fleetItems;
  switch (kindOf(id)) {
    case "host":
      if (!fleet.hostByName.has(name)) return [];
      return [
        {
          label: "Reconcile now",
          action: "Resync",
          hint: "Resync",
          disabled: write,
          run: () => void session.act(() => resyncHosts([name])),
        },
      ];
    case "cluster": {
      const c = fleet.clusterByName.get(name);
      if (!c) return [];
      return [
        {
          label: "Reconcile now",
          action: "Resync",
          hint: "every member",
          disabled: write ?? (c.members.length ? undefined : "The cluster declares no members."),
          run: () => void session.act(() => resyncHosts(c.members)),
        },
      ];
    }
    default:
      return [];
  }
}
