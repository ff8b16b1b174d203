// The console against a real centre: the first administrator, the loads
// and their cadence, the fleet views, tasks, roles, lost sessions, idle
// sign-out, the API base, and a centre that goes away. A second centre
// carries 500 hosts and 5,000 VMs for the cost of one load and render.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, test } from "node:test";
import { agentsim, launchBrowser, rest, screenshot, startCentre, waitFor } from "./harness.mjs";

const ADMIN = { username: "admin", password: "correct horse 1" };
const READONLY_TITLE = "Your role (readonly) does not permit changes. Ask an operator or an administrator.";
const LIST_PATHS = [
  "/api/v1/hosts",
  "/api/v1/clusters",
  "/api/v1/vms",
  "/api/v1/secrets",
  "/api/v1/jobs",
  "/api/v1/sites",
  "/api/v1/dvports",
  "/api/v1/vmfolders",
  "/api/v1/templates",
  "/api/v1/events",
  "/api/v1/alarms",
  "/api/v1/cluster-updates",
  "/api/v1/runbooks",
  "/api/v1/runbook-runs",
  "/api/v1/migration-sources",
  "/api/v1/migrations",
  "/api/v1/certs",
];

let centre;
let browser;
let adminToken = "";
// Every token the run has seen, to look for in the centre's log.
const tokens = new Set();

before(async () => {
  centre = await startCentre();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await centre?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const screen = (page, name, timeout = 15_000) => page.waitForSelector(`[data-screen="${name}"]`, { timeout });
const storedToken = (page) => page.evaluate(() => localStorage.getItem("wendrel.token"));

// A context whose pages start with the given token in storage.
async function contextWithToken(token) {
  const context = await browser.newContext();
  if (token) {
    await context.addInitScript((t) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("wendrel.token", t);
        sessionStorage.setItem("seeded", "1");
      }
    }, token);
  }
  return context;
}

async function login(username, password) {
  const reply = await rest(centre, "POST", "/api/v1/auth/login", { username, password });
  tokens.add(reply.token);
  return reply.token;
}

async function signIn(page, username, password) {
  await screen(page, "signin");
  await page.fill('[name="username"]', username);
  await page.fill('[name="password"]', password);
  await page.click('[type="submit"]');
  await screen(page, "console");
}

// Requests the page makes, with their times and headers.
function recordRequests(page) {
  const seen = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    seen.push({ path: url.pathname, origin: url.origin, at: Date.now(), headers: r.headers() });
  });
  return seen;
}

test("first administrator, then the console with its loads every 5 s", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = recordRequests(page);
  await page.goto(`${centre.base}/`);
  await screen(page, "bootstrap");
  await screenshot(page, "shell-bootstrap");

  // The form's own checks come before anything is sent.
  await page.fill('[name="username"]', ADMIN.username);
  await page.fill('[name="password"]', "short");
  await page.fill('[name="confirm"]', "short");
  await page.click('[type="submit"]');
  assert.equal(await page.textContent('[role="alert"]'), "Choose a password of at least 8 characters.");
  await page.fill('[name="password"]', ADMIN.password);
  await page.fill('[name="confirm"]', `${ADMIN.password}x`);
  await page.click('[type="submit"]');
  assert.equal(await page.textContent('[role="alert"]'), "The passwords do not match.");
  assert.ok(!seen.some((r) => r.path === "/api/v1/auth/bootstrap"), "nothing sent before the checks pass");

  await page.fill('[name="confirm"]', ADMIN.password);
  await page.click('[type="submit"]');
  await screen(page, "console");
  adminToken = await storedToken(page);
  assert.match(adminToken, /^[0-9a-f]{64}$/);
  tokens.add(adminToken);
  assert.equal(await page.getAttribute("[data-detail]", "data-detail"), "fabric");
  await screenshot(page, "shell-console");

  // Four polls after the first load, timed by the browser itself (the
  // resource timeline), then one whole load's requests.
  const hostsAt = () =>
    page.evaluate(() =>
      performance
        .getEntriesByType("resource")
        .filter((e) => new URL(e.name).pathname === "/api/v1/hosts")
        .map((e) => e.startTime),
    );
  const times = await waitFor(async () => {
    const t = await hostsAt();
    return t.length >= 5 ? t : null;
  }, 40_000, "five loads");
  const gaps = times.slice(2).map((t, i) => t - times[i + 1]);
  for (const gap of gaps) assert.ok(gap >= 4500 && gap <= 5500, `poll gap ${gap} ms (${gaps})`);
  // A load's requests go out together, hosts first and /healthz last.
  const starts = seen.flatMap((r, i) => (r.path === "/api/v1/hosts" ? [i] : []));
  const load = seen.slice(starts[starts.length - 2], starts[starts.length - 1]);
  const paths = new Set(load.map((r) => r.path));
  for (const p of [...LIST_PATHS, "/healthz"]) assert.ok(paths.has(p), `${p} in one load: ${[...paths]}`);
  for (const r of load) {
    if (r.path === "/healthz") assert.equal(r.headers.authorization, undefined, "/healthz without Authorization");
    else if (LIST_PATHS.includes(r.path)) assert.equal(r.headers.authorization, `Bearer ${adminToken}`);
  }
  assert.equal(load.filter((r) => r.path === "/api/v1/vms").length, 1);
  await context.close();
});

test("fleet views, search, reveal, menus, cancel and acknowledge", async () => {
  assert.ok(adminToken, "the first test signs the administrator in");
  const T = adminToken;
  await rest(centre, "PUT", "/api/v1/hosts/h1", { spec: { fqdn: "h1.lab.test" } }, T);
  await rest(centre, "PUT", "/api/v1/hosts/h2", { spec: { fqdn: "h2.lab.test" } }, T);
  await rest(centre, "PUT", "/api/v1/clusters/c1", { spec: { members: ["h2", "h3"] } }, T);
  const vmSpec = (placement) => ({ spec: { placement, processorCount: 2, memoryStartupBytes: 2 ** 31 } });
  await rest(centre, "PUT", "/api/v1/vms/vm-a", vmSpec({ hostName: "h1" }), T);
  await rest(centre, "PUT", "/api/v1/vms/vm-b", vmSpec({ clusterName: "c1" }), T);
  // h1 reports an older agent: outdated, and the alarm engine raises it.
  await agentsim(centre, "RegisterHost", 'host_name:"h1" agent_version:"0.9.0"');
  await agentsim(centre, "ReportStatus", 'host_name:"h1" status{phase:PHASE_READY agent_version:"0.9.0"}');
  const job = await rest(centre, "POST", "/api/v1/jobs", { hostName: "h2", kind: "Resync" }, T);

  const context = await contextWithToken(T);
  const page = await context.newPage();
  await page.goto(`${centre.base}/`);
  await screen(page, "console");
  await page.waitForSelector('[data-node="host:h1"]');

  // The fabric's five tabs.
  for (const tab of ["Summary", "Hosts", "Virtual machines", "Reports", "Activity"]) {
    await page.click(`[data-detail="fabric"] [role="tab"]:text-is("${tab}")`);
    assert.equal(await page.getAttribute(`[role="tab"]:text-is("${tab}")`, "aria-selected"), "true");
    await screenshot(page, `shell-fabric-${tab.toLowerCase().replace(/ /g, "-")}`);
  }
  await page.click('[data-detail="fabric"] [role="tab"]:text-is("Hosts")');
  await page.waitForSelector('[data-host="h1"] >> text=outdated');

  // Search reveals a VM inside its cluster.
  await page.fill('[name="search"]', "vm-b");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-detail="vm:vm-b"]');
  await page.waitForSelector('[data-node="vm:vm-b"]', { state: "visible" });
  assert.deepEqual(
    await page.$$eval('[data-detail] [role="tab"]', (tabs) => tabs.map((t) => t.textContent)),
    ["Summary", "Monitor", "Snapshots", "Desired state", "Activity"],
  );

  // A stored route reveals its item after a reload.
  await page.evaluate(() => localStorage.setItem("wendrel.route", JSON.stringify({ node: "vm:vm-a", tab: "Snapshots" })));
  await page.reload();
  await page.waitForSelector('[data-detail="vm:vm-a"]');
  await page.waitForSelector('[data-node="vm:vm-a"]', { state: "visible" });
  assert.equal(await page.textContent('[data-detail] [role="tab"][aria-selected="true"]'), "Snapshots");

  // The context menu's action queues a job and bursts reloads.
  await page.click('[data-node="host:h2"]', { button: "right" });
  await page.waitForSelector('[role="menu"] [data-action="Resync"]');
  await screenshot(page, "shell-menu");
  await page.click('[role="menu"] [data-action="Resync"]');
  await waitFor(
    async () => (await rest(centre, "GET", "/api/v1/jobs", undefined, T)).filter((j) => j.hostName === "h2" && j.kind === "Resync").length >= 2,
    10_000,
    "the menu's Resync job",
  );

  // Cancel from the tasks panel.
  await page.click(`[data-job="${job.id}"] [data-action="CancelJob"]`);
  await waitFor(async () => (await rest(centre, "GET", `/api/v1/jobs/${job.id}`, undefined, T)).state === "Cancelled", 10_000, "cancel");
  await page.waitForSelector(`[data-job="${job.id}"] >> text=Cancelled`);

  // The bulk dialog on the Hosts tab.
  await page.click('[data-node="fabric"]');
  await page.click('[data-detail="fabric"] [role="tab"]:text-is("Hosts")');
  await page.check('[data-host="h1"] input[type="checkbox"]');
  await page.click('[data-detail="fabric"] [data-action="Resync"]');
  await page.waitForSelector('[role="dialog"]');
  await screenshot(page, "shell-dialog");
  await page.click('[role="dialog"] [data-action="submit"]');
  await page.waitForSelector('[role="dialog"]', { state: "detached" });
  await waitFor(
    async () => (await rest(centre, "GET", "/api/v1/jobs", undefined, T)).some((j) => j.hostName === "h1" && j.kind === "Resync"),
    10_000,
    "the dialog's Resync job",
  );

  // Acknowledge the outdated agent's alarm once the engine raises it.
  await page.click('[data-pane="alarms"]');
  await page.waitForSelector('[data-alarm="AgentOutdated/h1"] [data-action="AckAlarm"]', { timeout: 60_000 });
  await screenshot(page, "shell-alarms");
  await page.click('[data-alarm="AgentOutdated/h1"] [data-action="AckAlarm"]');
  await waitFor(
    async () => (await rest(centre, "GET", "/api/v1/alarms", undefined, T)).find((a) => a.rule === "AgentOutdated")?.acknowledged,
    10_000,
    "the acknowledgement",
  );

  // The workbook link carries the token; following it leaves none in the log.
  await page.click('[data-detail="fabric"] [role="tab"]:text-is("Reports")');
  const href = await page.getAttribute('[data-action="InventoryWorkbook"]', "href");
  assert.ok(href.startsWith(`${centre.base}/api/v1/export/inventory.xlsx?`), href);
  assert.ok(href.includes(`token=${T}`), href);
  const follow = await context.newPage();
  await follow.goto(href).catch(() => undefined); // a download or an error page, whatever it answers
  await sleep(500);
  await follow.close();
  assert.ok(!centre.output().includes(T), "no session token in the centre's log");

  // Profile: the appearance follows the choice.
  await page.click('[data-action="Profile"]');
  await page.waitForSelector('[data-detail="settings:Profile"]');
  await page.click('input[name="accent"][value="violet"]');
  assert.equal(await page.getAttribute('meta[name="theme-color"]', "content"), "#9b6ef0");
  assert.equal(await page.getAttribute("html", "data-accent"), "violet");
  await screenshot(page, "shell-profile");
  await context.close();
});

test("a readonly user sees cancel disabled, with the reason", async () => {
  const T = adminToken;
  await rest(centre, "PUT", "/api/v1/users/viewer", { password: "viewer-pass-1", confirm: "viewer-pass-1", role: "readonly" }, T);
  const job = await rest(centre, "POST", "/api/v1/jobs", { hostName: "h2", kind: "Resync" }, T);
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${centre.base}/`);
  await signIn(page, "viewer", "viewer-pass-1");
  tokens.add(await storedToken(page));
  const cancel = `[data-job="${job.id}"] [data-action="CancelJob"]`;
  await page.waitForSelector(cancel);
  assert.equal(await page.isDisabled(cancel), true);
  assert.equal(await page.getAttribute(cancel, "title"), READONLY_TITLE);
  await page.click('[data-node="host:h1"]');
  assert.equal(await page.getAttribute('[data-detail] [data-action="Resync"]', "title"), READONLY_TITLE);
  await page.click('[data-node="fabric"]');
  await page.click('[data-detail="fabric"] [role="tab"]:text-is("Hosts")');
  assert.equal(await page.getAttribute('[data-detail] [data-action="Resync"]', "title"), READONLY_TITLE);
  await screenshot(page, "shell-readonly");
  await context.close();
});

test("a token the centre does not know, and a session revoked on the centre, return to sign-in", async () => {
  const unknown = "ab".repeat(32);
  let context = await contextWithToken(unknown);
  let page = await context.newPage();
  await page.goto(`${centre.base}/`);
  await screen(page, "signin");
  assert.equal(await storedToken(page), null);
  await screenshot(page, "shell-signin");
  await context.close();

  const T = await login(ADMIN.username, ADMIN.password);
  context = await contextWithToken(T);
  page = await context.newPage();
  await page.goto(`${centre.base}/`);
  await screen(page, "console");
  await rest(centre, "POST", "/api/v1/auth/logout", {}, T);
  await screen(page, "signin", 10_000);
  assert.equal(await storedToken(page), null);
  await context.close();
});

test("idle sign-out after the settings' limit", async () => {
  await rest(centre, "PUT", "/api/v1/settings", { idleTimeoutMinutes: 1 }, adminToken);
  try {
    const T = await login(ADMIN.username, ADMIN.password);
    const context = await contextWithToken(T);
    const page = await context.newPage();
    await page.clock.install();
    const settingsRead = page.waitForResponse((r) => r.url().endsWith("/api/v1/settings"));
    await page.goto(`${centre.base}/`);
    await screen(page, "console");
    await settingsRead;
    await page.clock.runFor(45_000);
    await screen(page, "console", 1000);
    await page.clock.runFor(16_000);
    await screen(page, "signin", 10_000);
    assert.ok((await page.textContent('[data-screen="signin"]')).includes("Signed out after 1 minute of inactivity."));
    assert.equal(await storedToken(page), null);
    await screenshot(page, "shell-idle");
    await context.close();
  } finally {
    await rest(centre, "PUT", "/api/v1/settings", { idleTimeoutMinutes: 30 }, adminToken);
  }
});

test("the API base is the page's own origin, whatever the link says", async () => {
  let connections = 0;
  const decoy = net.createServer((s) => {
    connections++;
    s.destroy();
  });
  await new Promise((r) => decoy.listen(0, "127.0.0.1", r));
  const port = decoy.address().port;
  try {
    const T = await login(ADMIN.username, ADMIN.password);
    const context = await contextWithToken(T);
    const page = await context.newPage();
    const seen = recordRequests(page);
    await page.goto(`${centre.base}/?api=http://127.0.0.1:${port}`);
    await screen(page, "console");
    assert.equal(await page.evaluate(() => window.WENDREL_API_BASE), centre.base);
    await waitFor(() => seen.filter((r) => r.path === "/api/v1/hosts").length >= 2, 15_000, "two loads");
    assert.ok(seen.filter((r) => r.path.startsWith("/api/")).every((r) => r.origin === centre.base));
    assert.equal(connections, 0);
    await context.close();
  } finally {
    decoy.close();
  }
});

test("connecting, and a centre that stops", async () => {
  const T = await login(ADMIN.username, ADMIN.password);
  const context = await contextWithToken(T);
  const page = await context.newPage();
  // Hold the first load back long enough to see the connecting screen.
  let held = false;
  await page.route("**/api/v1/hosts", async (route) => {
    if (!held) {
      held = true;
      await sleep(1500);
    }
    await route.continue();
  });
  await page.goto(`${centre.base}/`);
  await screen(page, "connecting");
  await screenshot(page, "shell-connecting");
  await screen(page, "console");
  await page.unroute("**/api/v1/hosts");

  // The worker must hold the shell and its script before the centre goes.
  await waitFor(() => page.evaluate(() => !!navigator.serviceWorker.controller), 10_000, "worker");
  const script = await page.evaluate(() => new URL(document.querySelector('script[type="module"]').src).pathname);
  await waitFor(
    () =>
      page.evaluate(async (s) => {
        const keys = (await (await caches.open("wendrel-shell-v1")).keys()).map((r) => new URL(r.url).pathname);
        return keys.includes("/") && keys.includes(s);
      }, script),
    10_000,
    "the shell cached",
  );

  await centre.stop();
  await page.waitForSelector('[data-banner="unreachable"]', { timeout: 10_000 });
  assert.equal(await page.textContent('[data-banner="unreachable"]'), "centre unreachable — showing last data");
  assert.ok(await page.$('[data-node="fabric"]'), "the last data stays");
  await screenshot(page, "shell-stale");

  await page.reload();
  await screen(page, "unreachable");
  assert.ok((await page.textContent('[data-screen="unreachable"]')).includes("Cannot reach the centre"));
  assert.ok((await page.textContent('[data-screen="unreachable"]')).includes(centre.base));
  await screenshot(page, "shell-unreachable");
  await page.click('[data-action="Retry"]');
  await screen(page, "unreachable");
  await context.close();

  for (const t of tokens) assert.ok(!centre.output().includes(t), "no session token in the centre's log");
});

test("500 hosts and 5,000 VMs: one load and render", async () => {
  const big = await startCentre(["-seed-host="]);
  try {
    const { token } = await rest(big, "POST", "/api/v1/auth/bootstrap", { username: "admin", password: ADMIN.password });
    const puts = [];
    for (let h = 1; h <= 500; h++) {
      const host = `host-${String(h).padStart(3, "0")}`;
      puts.push(["PUT", `/api/v1/hosts/${host}`, { spec: { fqdn: `${host}.lab.test` } }]);
      for (let v = 1; v <= 10; v++) {
        puts.push([
          "PUT",
          `/api/v1/vms/vm-${host}-${v}`,
          { spec: { placement: { hostName: host }, processorCount: 2, memoryStartupBytes: 2 ** 32 } },
        ]);
      }
    }
    const workers = Array.from({ length: 16 }, async (_, w) => {
      for (let i = w; i < puts.length; i += 16) await rest(big, ...puts[i], token);
    });
    await Promise.all(workers);

    const context = await browser.newContext();
    await context.addInitScript((t) => localStorage.setItem("wendrel.token", t), token);
    const page = await context.newPage();
    await page.goto(`${big.base}/`);
    await screen(page, "console", 60_000);
    await page.waitForSelector('[data-card="Virtual machines"] >> text=5000');
    const first = await page.evaluate(() => {
      const m = (n) => performance.getEntriesByName(n).map((e) => e.duration);
      return { load: m("wendrel:load+render")[0], model: m("wendrel:model+render")[0] };
    });

    // One poll whose VM list changed, with the main thread's busy time.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const busy = async () =>
      (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
    const polls = () => page.evaluate(() => performance.getEntriesByName("wendrel:load+render").length);
    let n = await polls();
    await waitFor(async () => (await polls()) > n, 10_000, "a poll");
    await rest(big, "PUT", "/api/v1/vms/vm-host-001-1", { spec: { placement: { hostName: "host-001" }, processorCount: 4, memoryStartupBytes: 2 ** 32 } }, token);
    n = await polls();
    const before = await busy();
    await waitFor(async () => (await polls()) > n, 10_000, "the changed poll");
    const changedBusy = (await busy()) - before;
    const changed = await page.evaluate(() => {
      const e = performance.getEntriesByName("wendrel:load+render");
      const m = performance.getEntriesByName("wendrel:model+render");
      return { load: e[e.length - 1].duration, model: m[m.length - 1].duration };
    });
    // And one poll where nothing changed.
    n = await polls();
    const before2 = await busy();
    await waitFor(async () => (await polls()) > n, 10_000, "an unchanged poll");
    const sameBusy = (await busy()) - before2;

    await page.click('[data-detail="fabric"] [role="tab"]:text-is("Virtual machines")');
    await page.waitForSelector('[data-vm="vm-host-001-1"]');
    const rows = await page.$$eval("[data-vm]", (r) => r.length);
    assert.ok(rows < 200, `only the rows in view are in the page (${rows})`);
    await screenshot(page, "shell-fabric-5000");

    const fmt = (v) => `${v.toFixed(0)} ms`;
    console.log(
      `perf 500 hosts / 5,000 VMs: first load+render ${fmt(first.load)} (model+render ${fmt(first.model)}); ` +
        `poll with the VM list changed: load+render ${fmt(changed.load)}, model+render ${fmt(changed.model)}, ` +
        `main-thread busy ${fmt(changedBusy)}; unchanged poll: main-thread busy ${fmt(sameBusy)}`,
    );
    await context.close();
  } finally {
    await big.stop();
  }
});
