// The texts of the page's panels and status line.
import type { ConsoleKind } from "./url";

// The powered-off panel's title for a reported power state.
export function poweredOffTitle(state: string): string {
  switch (state) {
    case "Off":
      return "This VM is powered off";
    case "Saved":
      return "This VM is saved";
    case "Paused":
      return "This VM is paused";
    case "Offline":
      return "This VM's cluster role is offline";
    default:
      return "This VM is not running";
  }
}

// Why there is no screen.
export function poweredOffText(state: string): string {
  switch (state) {
    case "Off":
      return "A stopped guest has no screen to show. Start it to see it boot.";
    case "Saved":
      return "Its memory was saved to disk and nothing runs until it is started again.";
    case "Paused":
      return "The guest is frozen where it stood; it draws nothing until it is resumed.";
    case "Offline":
      return "A clustered VM whose role is down is not registered on any node, so no host can show its screen.";
    default:
      return `Hyper-V reports it as "${state}", which has no screen to show.`;
  }
}

export function heldTitle(holder: string): string {
  return `In use by ${holder}`;
}

export function heldStatus(holder: string): string {
  return `in use by ${holder}`;
}

export function heldText(kind: ConsoleKind, heldFor: string | undefined): string {
  const what = kind === "vm" ? "This VM console" : "This host console";
  const why =
    kind === "host"
      ? "Two connections to a host share one Windows session, so opening it would end theirs."
      : "Two viewers share one screen, one mouse and one keyboard, so you would be typing over each other.";
  return `${what} was opened ${heldFor || "a moment ago"}. ${why}`;
}

export const askLabel = (holder: string) => `Ask ${holder} for it`;
export const TAKE_LABEL = "Take it anyway";
export const ASKING_NOTE = "Asking…";
export const TAKING_NOTE = "Taking the console…";
export const waitingNote = (holder: string) => `Waiting for ${holder} to answer…`;
export const declinedNote = (holder: string) => `${holder} kept the console. You can still take it.`;
export const noAnswerNote = (holder: string) => `No answer from ${holder}. You can ask again, or take it.`;

export const handoverText = (requester: string) => `${requester} is asking for this console.`;
export const HANDED_OVER_STATUS = "handed over";
export const HANDED_OVER_MESSAGE = "You handed this console over. Reload the page to ask for it back.";

export const NO_TICKET_ERROR = "could not obtain a console credential";
export const NO_TICKET_MESSAGE =
  "Could not get a one-time console credential from the centre. Reconnect to try again.";
export const CREDENTIALS_REQUIRED = "Username and password are both required.";

// The confirmation of a power button.
export function powerConfirm(action: string, vm: string): string {
  const verb = action === "stop" ? "Shut down" : action.charAt(0).toUpperCase() + action.slice(1);
  return `${verb} VM "${vm}"?`;
}

// The status line of a power button: while it runs, then its outcome (an
// HTTP status, true for success, or null when there was no answer).
export function powerStatus(action: string, outcome?: true | number | null): string {
  if (outcome === undefined) return `${action}…`;
  if (outcome === true) return `${action} requested`;
  if (outcome === null) return `${action} failed`;
  return `${action} failed (${outcome})`;
}

// The status of a client state (by number).
export const STATE_NAMES = ["idle", "connecting", "waiting", "connected", "disconnecting", "disconnected"];
