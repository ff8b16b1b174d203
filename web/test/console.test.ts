// The console page's decisions, each a small pure function.
import { describe, expect, it } from "vitest";
import { CTRL_ALT_DEL, CTRL_V, PASTE_DELAY_MS } from "../console/keys";
import { ButtonTracker, fitScale, remotePoint, wheelStates } from "../console/mouse";
import {
  heldText,
  powerConfirm,
  powerStatus,
  poweredOffTitle,
} from "../console/panels";
import { MAX_ATTEMPTS, attemptsAfterSession, nextAttempt, reconnectDelay, reconnectingStatus } from "../console/reconnect";
import { apiBase, consoleTarget, lockURL, pageTitle, requestedSize, socketURL } from "../console/url";

const ORIGIN = "http://127.0.0.1:8080";
const HREF = `${ORIGIN}/vm-console.html?host=host01`;

describe("api base (only the page's own origin)", () => {
  it.each([
    ["absent", null, ORIGIN],
    ["another origin", "http://127.0.0.2:9", ORIGIN],
    ["own origin with a slash", `${ORIGIN}/`, ORIGIN],
    ["own origin", ORIGIN, ORIGIN],
    ["a script URL", "javascript:x", ORIGIN],
    ["another port", "http://127.0.0.1:8081", ORIGIN],
    ["same host over https", "https://127.0.0.1:8080", ORIGIN],
    ["not a URL", "http://[", ORIGIN],
    ["a path under the origin", "/prefix/", `${ORIGIN}/prefix`],
  ])("%s", (_what, api, want) => {
    expect(apiBase(api, HREF, ORIGIN)).toBe(want);
  });
});

describe("socket URL", () => {
  it("a VM with a token", () => {
    expect(socketURL(ORIGIN, "vm", "web 01", { w: 1280, h: 766 }, "t/k")).toBe(
      "ws://127.0.0.1:8080/api/v1/vms/web%2001/console/ws?w=1280&h=766&dpi=96&token=t%2Fk&_ws=1",
    );
  });
  it("a host with a ticket and no token", () => {
    const t = "0123456789abcdef0123456789abcdef01234567";
    expect(socketURL("https://centre.example", "host", "host01", { w: 640, h: 480 }, "", t)).toBe(
      `wss://centre.example/api/v1/hosts/host01/console/ws?w=640&h=480&dpi=96&ticket=${t}&_ws=1`,
    );
  });
  it("asks for the window less the toolbar, at least 640 by 480", () => {
    expect(requestedSize(1920, 1080)).toEqual({ w: 1920, h: 1046 });
    expect(requestedSize(300, 200)).toEqual({ w: 640, h: 480 });
  });
  it("names the lock routes", () => {
    expect(lockURL(ORIGIN, "vm", "a&b")).toBe(`${ORIGIN}/api/v1/console/lock?kind=vm&name=a%26b`);
    expect(lockURL(ORIGIN, "host", "h", "respond", "&accept=true")).toBe(
      `${ORIGIN}/api/v1/console/lock/respond?kind=host&name=h&accept=true`,
    );
  });
});

describe("kind and title", () => {
  it.each([
    ["vm=web01", "Console — web01"],
    ["host=host01", "Host console — host01"],
    ["vm=web01&host=host01", "Console — web01"],
    ["vm=&host=host01", "Host console — host01"],
    ["", "Console — (no VM)"],
    ["host=", "Host console — (no host)"],
  ])("%s", (query, title) => {
    const { kind, name } = consoleTarget(new URLSearchParams(query));
    expect(pageTitle(kind, name)).toBe(title);
  });
});

describe("reconnect", () => {
  it("waits 1.2 s growing by 1.6, at most 10 s", () => {
    expect([1, 2, 3, 4, 5, 6, 7, 12].map((n) => Math.round(reconnectDelay(n) * 100) / 100)).toEqual([
      1200, 1920, 3072, 4915.2, 7864.32, 10000, 10000, 10000,
    ]);
  });
  it("starts over only after a session of 10 s or more", () => {
    expect(attemptsAfterSession(5, 1000, 11_000)).toBe(0);
    expect(attemptsAfterSession(5, 1000, 10_999)).toBe(5);
    expect(attemptsAfterSession(5, 1000, 4000)).toBe(5);
    expect(attemptsAfterSession(5, null, 60_000)).toBe(5);
  });
  it("gives up after the 12th attempt", () => {
    let attempts = 0;
    const delays: number[] = [];
    for (;;) {
      const next = nextAttempt(attempts);
      attempts = next.attempt;
      if (next.giveUp) break;
      delays.push(next.delay);
    }
    expect(delays).toHaveLength(MAX_ATTEMPTS);
    expect(attempts).toBe(13);
    expect(reconnectingStatus("")).toBe("reconnecting…");
    expect(reconnectingStatus("console error: held by A")).toBe("reconnecting… (console error: held by A)");
  });
});

describe("mouse", () => {
  const rect = { left: 10, top: 44, width: 512, height: 384 };
  it.each([
    ["top left", 10, 44, { x: 0, y: 0 }],
    ["middle", 266, 236, { x: 512, y: 384 }],
    ["bottom right edge", 522, 428, { x: 1023, y: 767 }],
    ["beyond the right", 900, 100, { x: 1023, y: 112 }],
    ["left of it", -5, 20, { x: 0, y: 0 }],
  ])("%s", (_what, cx, cy, want) => {
    expect(remotePoint(cx, cy, rect, 1024, 768)).toEqual(want);
  });
  it("sends nothing without a size", () => {
    expect(remotePoint(20, 50, { ...rect, width: 0 }, 1024, 768)).toBeNull();
    expect(remotePoint(20, 50, rect, 0, 768)).toBeNull();
  });
  it("tracks buttons and clears a release it did not see", () => {
    const b = new ButtonTracker();
    b.press(0);
    b.press(2);
    expect(b.state(1, 2)).toMatchObject({ left: true, middle: false, right: true });
    b.release(2);
    expect(b.move(1)).toBe(false);
    expect(b.left).toBe(true);
    expect(b.move(0)).toBe(true);
    expect(b.state(1, 2)).toMatchObject({ left: false, middle: false, right: false });
  });
  it("turns a wheel notch into a state and a release", () => {
    const at = new ButtonTracker().state(5, 6);
    expect(wheelStates(-120, at).map((s) => [s.up, s.down])).toEqual([
      [true, false],
      [false, false],
    ]);
    expect(wheelStates(53, at).map((s) => [s.up, s.down])).toEqual([
      [false, true],
      [false, false],
    ]);
  });
  it("fits the display, falling back to 1", () => {
    expect(fitScale(1024, 802, 2048, 1536)).toBe(0.5);
    expect(fitScale(1024, 802, 0, 0)).toBe(1);
    expect(fitScale(1024, 20, 1024, 768)).toBe(1);
  });
});

describe("panels and keys", () => {
  it.each([
    ["Off", "This VM is powered off"],
    ["Saved", "This VM is saved"],
    ["Paused", "This VM is paused"],
    ["Offline", "This VM's cluster role is offline"],
    ["Stopping", "This VM is not running"],
  ])("%s", (state, title) => {
    expect(poweredOffTitle(state)).toBe(title);
  });
  it("explains a held console", () => {
    expect(heldText("vm", "3 minutes ago")).toBe(
      "This VM console was opened 3 minutes ago. Two viewers share one screen, one mouse and one keyboard, so you would be typing over each other.",
    );
    expect(heldText("host", "")).toBe(
      "This host console was opened a moment ago. Two connections to a host share one Windows session, so opening it would end theirs.",
    );
  });
  it("words the power buttons", () => {
    expect(powerConfirm("stop", "web01")).toBe('Shut down VM "web01"?');
    expect(powerConfirm("restart", "web01")).toBe('Restart VM "web01"?');
    expect([powerStatus("stop"), powerStatus("stop", true), powerStatus("stop", 409), powerStatus("stop", null)]).toEqual([
      "stop…",
      "stop requested",
      "stop failed (409)",
      "stop failed",
    ]);
  });
  it("presses and releases in order", () => {
    expect(CTRL_ALT_DEL).toEqual([
      [1, 0xffe3],
      [1, 0xffe9],
      [1, 0xffff],
      [0, 0xffff],
      [0, 0xffe9],
      [0, 0xffe3],
    ]);
    expect(CTRL_V).toEqual([
      [1, 0xffe3],
      [1, 0x76],
      [0, 0x76],
      [0, 0xffe3],
    ]);
    expect(PASTE_DELAY_MS).toBe(350);
  });
});
