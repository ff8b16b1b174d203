// The fleet views against a real centre: the tab lists of every kind of
// node, the flows' calls in order with their bodies and action names, the
// centre's refusals where the operator acted, consoles, roles, and a
// screenshot of every tab of one host, one cluster and one VM.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { agentsim, launchBrowser, rest, screenshot, startCentre, waitFor } from "./harness.mjs";

const ADMIN = { username: "admin", password: "correct horse 1" };
const CHANGES = "Your role (readonly) does not permit changes. Ask an operator or an administrator.";
const CONSOLE = "Your role (readonly) does not permit the interactive console — it types into the guest.";
const ADMINS_ONLY = "Your role (operator) does not permit this — it is reserved to administrators.";

// A 1×1 PNG, as the agent would send a VM's screen.
const PNG = Buffer.from(
  "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a5d2a3e70000000049454e44ae426082",
  "hex",
);
// Bytes as protobuf text: every byte escaped in octal.
const protoBytes = (buf) => [...buf].map((b) => `\\${b.toString(8).padStart(3, "0")}`).join("");

let centre;
let browser;
let T = "";

before(async () => {
  centre = await startCentre(["-seed-host="]);
  browser = await launchBrowser();
  T = (await rest(centre, "POST", "/api/v1/auth/bootstrap", ADMIN)).token;
  const put = (path, body) => rest(centre, "PUT", path, body, T);
  await put("/api/v1/sites/north", { name: "north", location: "Hall 1" });
  await put("/api/v1/hosts/h1", { spec: { fqdn: "h1.lab.test" } });
  await put("/api/v1/hosts/h2", { spec: { fqdn: "h2.lab.test" } });
  await put("/api/v1/hosts/h3", {
    spec: {
      fqdn: "h3.lab.test",
      managementNIC: { adapterName: "NIC2", ipConfig: { address: "10.0.0.23/24" } },
      networking: { nicConfigs: [{ adapterName: "NIC1", ipConfig: { address: "10.2.0.3/24" } }, { adapterName: "NIC4", ipConfig: { address: "10.4.0.3/24" } }] },
    },
  });
  await put("/api/v1/clusters/c1", {
    spec: {
      members: ["h1", "h2"],
      managementIP: "10.0.0.50",
      volumes: [{ name: "CSV1" }],
      switches: [{ name: "SET1", hostNICs: { h1: ["NIC1"], h2: ["NIC1"] }, managementVNICs: [{ name: "Mgmt", hostIPs: { h1: "10.0.0.21/24" } }] }],
    },
  });
  await put("/api/v1/vms/v1", {
    spec: { placement: { clusterName: "c1" }, processorCount: 2, memoryStartupBytes: 2 ** 31, desiredPowerState: "Running", isoPath: "C:\\iso\\setup.iso" },
  });
  await put("/api/v1/vms/v2", { spec: { placement: { clusterName: "c1" }, processorCount: 1, memoryStartupBytes: 2 ** 30, desiredPowerState: "Off" } });
  await put("/api/v1/vmfolders/prod?cluster=c1", {});
  await put("/api/v1/users/viewer", { password: "viewer-pass-1", confirm: "viewer-pass-1", role: "readonly" });
  await put("/api/v1/users/oper", { password: "oper-pass-12", confirm: "oper-pass-12", role: "operator" });
  // h2 reports itself, the cluster and the running v1 with its screen.
  await agentsim(centre, "RegisterHost", 'host_name:"h2" agent_version:"0.9.0"');
  await report();
});

async function report() {
  const cluster =
    'cluster_name:"c1" cluster_status{phase:PHASE_READY observed_generation:1 nodes{name:"h1" state:"Up"} nodes{name:"h2" state:"Up"} ' +
    'cluster_vms{name:"v1" owner_node:"h2" state:"Online"}}';
  const vm = `vm_statuses{name:"v1" status{phase:PHASE_READY observed_generation:1 power_state:VM_POWER_STATE_RUNNING screen_png:"${protoBytes(PNG)}"}}`;
  await agentsim(
    centre,
    "ReportStatus",
    `host_name:"h2" status{phase:PHASE_READY observed_generation:1 agent_version:"0.9.0" computer_name:"H2" ` +
      `resources{volumes{name:"C:" path:"C:\\\\" size_bytes:100000000000}}} ${cluster} ${vm}`,
  );
}

after(async () => {
  await browser?.close();
  await centre?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function open(token = T, init) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(
    ({ t, init }) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("wendrel.token", t);
        if (init) localStorage.setItem("wendrel.route", JSON.stringify(init));
        sessionStorage.setItem("seeded", "1");
      }
      // Every window.open the page makes, for the console checks.
      const real = window.open.bind(window);
      window.__opened = [];
      window.open = (url, target, features) => {
        window.__opened.push({ url: String(url), target, features });
        return real(url, target, features);
      };
    },
    { t: token, init },
  );
  const page = await context.newPage();
  const calls = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (!url.pathname.startsWith("/api/v1/") || r.method() === "GET") return;
    let body;
    try {
      body = r.postData() ? JSON.parse(r.postData()) : undefined;
    } catch {
      body = r.postData();
    }
    calls.push({ method: r.method(), path: url.pathname + url.search, body, action: r.headers()["x-wendrel-action"] });
  });
  await page.goto(`${centre.base}/`);
  await page.waitForSelector('[data-screen="console"]', { timeout: 15_000 });
  return { context, page, calls };
}

// Shows a node: stored as the route, then a reload.
async function show(page, node, tab = "Summary") {
  await page.evaluate(([n, t]) => localStorage.setItem("wendrel.route", JSON.stringify({ node: n, tab: t })), [node, tab]);
  await page.reload();
  await page.waitForSelector(`[data-detail="${node}"]`, { timeout: 15_000 });
}

const tabs = (page) => page.$$eval('[data-detail] [role="tab"]', (ts) => ts.map((t) => t.textContent));
const tab = (page, name) => page.click(`[data-detail] [role="tab"]:text-is("${name}")`);

// Runs a node's action from its detail header or its "Actions" menu.
async function action(page, id) {
  const direct = await page.$(`.detail-actions [data-action="${id}"]`);
  if (direct) return direct.click();
  await page.click('.detail-actions [data-action="Actions"]');
  await page.click(`[role="menu"] [data-action="${id}"]`);
}

const dialog = '[role="dialog"]';
const submit = (page) => page.click(`${dialog} [data-action="submit"]`);
const closed = (page) => page.waitForSelector(dialog, { state: "detached", timeout: 10_000 });
const since = (calls, n) => calls.slice(n).map((c) => ({ ...c }));
// A dialog's submit has an outcome: its alert, or the dialog gone.
const settled = (page) =>
  Promise.race([
    page.waitForSelector(`${dialog} [role="alert"]`, { timeout: 10_000 }).then(() => "refused"),
    page.waitForSelector(dialog, { state: "detached", timeout: 10_000 }).then(() => "done"),
  ]);
const ONBOARD_OFF = "push onboarding is not configured (no -agent-binary)";

test("every kind of node shows its tabs, and every tab of a host, cluster and VM renders", async () => {
  const { context, page } = await open();
  const want = {
    fabric: ["Summary", "Hosts", "Virtual machines", "Reports", "Activity"],
    "host:h2": ["Summary", "Monitor", "Virtual machines", "Networking", "Storage", "Console", "Desired state", "Activity"],
    "cluster:c1": ["Summary", "Monitor", "Hosts", "Virtual machines", "Networking", "Storage", "Capacity", "Desired state", "Activity"],
    "vm:v1": ["Summary", "Monitor", "Snapshots", "Desired state", "Activity"],
    "site:north": ["Summary"],
    "folder:c1/prod": ["Summary"],
    "volume:c1/CSV1": ["Summary"],
    "switch:c1/SET1": ["Summary"],
    "drive:h2/C:": ["Summary"],
  };
  for (const [node, list] of Object.entries(want)) {
    await show(page, node);
    assert.ok(await page.$(`[data-node="${node}"]`), `${node} is in the tree`);
    assert.deepEqual(await tabs(page), list, node);
  }
  for (const [node, kind] of [["host:h2", "host"], ["cluster:c1", "cluster"], ["vm:v1", "vm"]]) {
    await show(page, node);
    for (const t of want[node]) {
      await tab(page, t);
      await page.waitForSelector(`[data-detail="${node}"] [role="tabpanel"][aria-label="${t}"]`);
      await sleep(t === "Monitor" || t === "Summary" ? 600 : 150);
      await screenshot(page, `fleet-${kind}-${t.toLowerCase().replace(/ /g, "-")}`);
    }
  }
  await context.close();
});

test("h1 reads Pending and Reconcile to latest generation; h2's cluster node and thumbnail", async () => {
  const { context, page } = await open();
  await show(page, "host:h1");
  const summary = await page.textContent('[role="tabpanel"]');
  assert.ok(summary.includes("Pending"), summary);
  assert.ok(summary.includes("Reconcile to latest generation"), summary);
  await show(page, "vm:v1");
  const img = await page.waitForSelector('[data-thumb="v1"] img');
  const src = await img.getAttribute("src");
  const url = new URL(src);
  assert.equal(url.origin, centre.base);
  assert.equal(url.pathname, "/api/v1/vms/v1/screen");
  assert.match(url.searchParams.get("t"), /^\d{13}$/);
  assert.equal(url.searchParams.get("token"), T);
  await waitFor(() => page.evaluate(() => document.querySelector('[data-thumb="v1"] img').naturalWidth === 1), 10_000, "the screen");
  // It reloads every 3 s with a new time.
  await waitFor(async () => (await page.getAttribute('[data-thumb="v1"] img', "src")) !== src, 8000, "a reload");
  await context.close();
});

test("Reconcile now on c1 queues Resync on h1 and h2, then the reload burst", async () => {
  const { context, page } = await open();
  await show(page, "cluster:c1");
  const loads = [];
  page.on("request", (r) => new URL(r.url()).pathname === "/api/v1/hosts" && r.method() === "GET" && loads.push(Date.now()));
  const before = (await rest(centre, "GET", "/api/v1/jobs", undefined, T)).length;
  const clicked = Date.now();
  await page.click('.detail-actions [data-action="Resync"]');
  await sleep(10_000);
  const all = await rest(centre, "GET", "/api/v1/jobs", undefined, T);
  const jobs = all.slice(0, all.length - before);
  assert.deepEqual(jobs.filter((j) => j.kind === "Resync").map((j) => j.hostName).sort(), ["h1", "h2"]);
  const inTen = loads.filter((t) => t >= clicked && t - clicked <= 10_000).length;
  assert.ok(inTen >= 7, `${inTen} loads within 10 s`);
  await context.close();
});

test("the VM and host consoles open no-opener windows on this origin", async () => {
  const { context, page } = await open();
  await show(page, "vm:v1");
  const popup = context.waitForEvent("page");
  await page.click('.detail-actions [data-action="Console"]');
  const win = await popup;
  const [opened] = await page.evaluate(() => window.__opened);
  assert.equal(opened.target, "_blank");
  assert.equal(opened.features, "noopener");
  const url = new URL(opened.url, centre.base);
  assert.equal(url.pathname, "/vm-console.html");
  assert.equal(url.searchParams.get("vm"), "v1");
  assert.equal(url.searchParams.get("api"), centre.base);
  assert.equal(url.searchParams.get("token"), T);
  await win.waitForLoadState("domcontentloaded");
  assert.equal(new URL(win.url()).origin, centre.base);
  assert.equal(await win.evaluate(() => window.opener), null);
  await win.close();

  await show(page, "host:h2", "Console");
  await page.click('[role="tabpanel"] [data-action="Console"]');
  const hostOpen = (await page.evaluate(() => window.__opened)).at(-1);
  const hu = new URL(hostOpen.url, centre.base);
  assert.equal(hu.searchParams.get("host"), "h2");
  assert.equal(hostOpen.features, "noopener");
  const rdp = new URL(await page.getAttribute('[role="tabpanel"] [data-action="DownloadRDP"]', "href"));
  assert.equal(rdp.pathname, "/api/v1/hosts/h2/rdp");
  assert.equal(rdp.searchParams.get("token"), T);
  await screenshot(page, "fleet-host-console-open");
  await context.close();
});

test("New host: declared with its label and no action name; a refused onboarding is shown in the dialog", async () => {
  const { context, page, calls } = await open();
  await show(page, "fabric");
  await action(page, "NewHost");
  await page.click(`${dialog} [data-action="submit"]`);
  assert.equal(await page.textContent(`${dialog} [role="alert"]`), "Registration name is required when not deploying (there is no host to query for it).");
  await page.fill(`${dialog} [name="name"]`, "new host 1");
  await page.fill(`${dialog} [name="fqdn"]`, "nh1.lab.test");
  await page.selectOption(`${dialog} [name="site"]`, "north");
  await page.selectOption(`${dialog} [name="cluster"]`, "c1");
  await screenshot(page, "fleet-dialog-new-host");
  const n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n), [
    {
      method: "PUT",
      path: "/api/v1/hosts/new%20host%201",
      action: undefined,
      body: {
        meta: { labels: { site: "north" } },
        spec: { fqdn: "nh1.lab.test", enableHyperVRole: true, rebootPolicy: "IfNeeded", networking: {}, clusterMembership: { clusterName: "c1" } },
      },
    },
  ]);
  const stored = await rest(centre, "GET", "/api/v1/hosts/new%20host%201", undefined, T);
  assert.equal(stored.desired.meta.labels.site, "north");

  // Deploying: the onboarding request goes out, the centre refuses it
  // (no agent binary here) and the dialog shows why; nothing is declared.
  await action(page, "NewHost");
  await page.check(`${dialog} [name="deploy"]`);
  await page.fill(`${dialog} [name="address"]`, "127.0.0.1");
  await page.fill(`${dialog} [name="username"]`, "LAB\\admin");
  await page.fill(`${dialog} [name="password"]`, "pw");
  const m = calls.length;
  await submit(page);
  const alert = await page.waitForSelector(`${dialog} [role="alert"]`);
  assert.equal(await alert.textContent(), ONBOARD_OFF);
  assert.deepEqual(since(calls, m), [
    { method: "POST", path: "/api/v1/hosts/onboard", action: undefined, body: { address: "127.0.0.1", username: "LAB\\admin", password: "pw" } },
  ]);
  await screenshot(page, "fleet-dialog-onboard-refused");

  // The subnet scan sends the subnet with the form's credential.
  await page.click(`${dialog} [data-action="ScanSubnet"]`);
  await page.fill(`${dialog} [name="subnet"]`, "127.0.0.1");
  const s = calls.length;
  await submit(page);
  await page.waitForSelector(`${dialog} [role="alert"], ${dialog} [data-scanned]`);
  assert.deepEqual(since(calls, s), [
    { method: "POST", path: "/api/v1/discover/scan", action: undefined, body: { subnet: "127.0.0.1", username: "LAB\\admin", password: "pw" } },
  ]);
  await context.close();
});

test("New cluster with S2D and a switch: pool resets, the cluster, then the released host", async () => {
  const { context, page, calls } = await open();
  await show(page, "fabric");
  await action(page, "NewCluster");
  await submit(page);
  assert.equal(await page.textContent(`${dialog} [role="alert"]`), "No members selected.");
  await page.fill(`${dialog} [name="name"]`, "c2");
  await page.fill(`${dialog} [name="managementIP"]`, "10.0.0.60");
  await page.selectOption(`${dialog} [name="storage"]`, "S2D");
  await page.check(`${dialog} [name="member-h3"]`);
  await page.check(`${dialog} [name="member-new host 1"]`);
  await page.fill(`${dialog} [name="switchName"]`, "SETC");
  await page.fill(`${dialog} [name="mtuBytes"]`, "9014");
  await page.fill(`${dialog} [name="nics-h3"]`, "NIC1, NIC2");
  await screenshot(page, "fleet-dialog-new-cluster");
  const n = calls.length;
  await submit(page);
  await closed(page);
  const got = since(calls, n);
  assert.deepEqual(
    got.map((c) => [c.method, c.path, c.action, c.body?.kind, c.body?.hostName]),
    [
      ["POST", "/api/v1/jobs", undefined, "ResetPoolDisks", "h3"],
      ["POST", "/api/v1/jobs", undefined, "ResetPoolDisks", "new host 1"],
      ["PUT", "/api/v1/clusters/c2", undefined, undefined, undefined],
      ["PUT", "/api/v1/hosts/h3", "ConfigureClusterSwitch", undefined, undefined],
    ],
  );
  assert.deepEqual(got[2].body.spec.switches, [
    { name: "SETC", allowManagementOS: true, hostNICs: { h3: ["NIC1", "NIC2"], "new host 1": [] }, mtuBytes: 9014, managementVNICs: [] },
  ]);
  assert.equal(got[2].body.spec.enableS2D, true);
  const h3 = await rest(centre, "GET", "/api/v1/hosts/h3", undefined, T);
  assert.equal(h3.desired.spec.managementNIC, undefined);
  assert.deepEqual(h3.desired.spec.networking.nicConfigs.map((c) => c.adapterName), ["NIC4"]);
  await context.close();
});

test("Add node through a chosen member, with its vNIC address and disk reset; evict", async () => {
  const { context, page, calls } = await open();
  await show(page, "cluster:c1");
  await action(page, "ClusterAddNode");
  await page.selectOption(`${dialog} [name="node"]`, "h3");
  await page.selectOption(`${dialog} [name="via"]`, "h1");
  await page.fill(`${dialog} [name="vnic-Mgmt"]`, "10.0.0.23/24");
  await page.check(`${dialog} [name="resetDisks"]`);
  await screenshot(page, "fleet-dialog-add-node");
  let n = calls.length;
  await submit(page);
  await closed(page);
  let got = since(calls, n);
  assert.deepEqual(
    got.map((c) => [c.method, c.path, c.action, c.body?.kind, c.body?.hostName, c.body?.params]),
    [
      ["PUT", "/api/v1/clusters/c1", "ClusterAddNode", undefined, undefined, undefined],
      ["POST", "/api/v1/jobs", undefined, "ClusterAddNode", "h1", { node: "h3" }],
      ["POST", "/api/v1/jobs", undefined, "ResetPoolDisks", "h3", {}],
    ],
  );
  assert.deepEqual(got[0].body.spec.members, ["h1", "h2", "h3"]);
  assert.equal(got[0].body.spec.switches[0].managementVNICs[0].hostIPs.h3, "10.0.0.23/24");

  // Evict queues ClusterEvict on the member chosen.
  await page.waitForSelector('[data-fact="Members"]:has-text("h3")');
  await action(page, "ClusterEvict");
  await page.selectOption(`${dialog} [name="node"]`, "h3");
  await page.selectOption(`${dialog} [name="via"]`, "h2");
  n = calls.length;
  await submit(page);
  await closed(page);
  got = since(calls, n);
  assert.deepEqual(got, [{ method: "POST", path: "/api/v1/jobs", action: undefined, body: { hostName: "h2", kind: "ClusterEvict", params: { node: "h3" } } }]);
  await context.close();
});

test("site assignment, VM metadata and ISO eject write the records back whole", async () => {
  const { context, page, calls } = await open();
  await show(page, "host:h1");
  await action(page, "AssignSite");
  await page.selectOption(`${dialog} [name="site"]`, "north");
  let n = calls.length;
  await submit(page);
  await closed(page);
  let [c] = since(calls, n);
  assert.equal(c.path, "/api/v1/hosts/h1");
  assert.equal(c.action, "AssignSite");
  assert.equal(c.body.meta.labels.site, "north");
  assert.equal(c.body.spec.fqdn, "h1.lab.test");

  await show(page, "vm:v1");
  await action(page, "EditVMMeta");
  await page.selectOption(`${dialog} [name="folder"]`, "prod");
  await page.fill(`${dialog} [name="notes"]`, "the web tier");
  await page.fill(`${dialog} [name="tags"]`, "env=prod\nowner=ann");
  n = calls.length;
  await submit(page);
  await closed(page);
  [c] = since(calls, n);
  assert.equal(c.action, "EditVMMeta");
  assert.deepEqual(c.body.meta.labels, { env: "prod", owner: "ann", folder: "prod" });
  assert.equal(c.body.meta.annotations.notes, "the web tier");
  const v1 = await rest(centre, "GET", "/api/v1/vms/v1", undefined, T);
  assert.equal(v1.meta.labels.folder, "prod");

  await page.waitForSelector('[data-fact="ISO"]:has-text("setup.iso")');
  n = calls.length;
  await action(page, "EjectISO");
  await waitFor(async () => !(await rest(centre, "GET", "/api/v1/vms/v1", undefined, T)).spec.isoPath, 10_000, "the eject");
  [c] = since(calls, n);
  assert.equal(c.method, "PUT");
  assert.equal(c.action, undefined);
  assert.equal(c.body.spec.isoPath, undefined);
  assert.equal(c.body.spec.processorCount, 2);
  await context.close();
});

test("VM jobs, bulk power, and desired state with its refusal, history and rollback", async () => {
  const { context, page, calls } = await open();
  await show(page, "vm:v1", "Snapshots");
  await page.click('[role="tabpanel"] [data-action="VMCheckpoint"]');
  await page.fill(`${dialog} [name="name"]`, "before patch");
  let n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n), [{ method: "POST", path: "/api/v1/vms/v1/job", action: undefined, body: { kind: "VMCheckpoint", params: { name: "before patch" } } }]);

  await action(page, "VMExport");
  assert.equal(await page.inputValue(`${dialog} [name="path"]`), "C:\\wendrel\\exports");
  n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n)[0].body, { kind: "VMExport", params: { path: "C:\\wendrel\\exports" } });

  // Bulk power from the cluster's VM table: one POST per VM.
  await show(page, "cluster:c1", "Virtual machines");
  await page.check('[data-vm="v1"] input[type="checkbox"]');
  await page.check('[data-vm="v2"] input[type="checkbox"]');
  n = calls.length;
  await page.click('[role="tabpanel"] [data-action="PowerStart"]');
  await waitFor(() => calls.length >= n + 2, 10_000, "two power calls");
  assert.deepEqual(since(calls, n).map((c) => [c.path, c.body]), [
    ["/api/v1/vms/v1/power", { action: "start" }],
    ["/api/v1/vms/v2/power", { action: "start" }],
  ]);

  // And from the fabric's table.
  await show(page, "fabric", "Virtual machines");
  await page.check('[data-vm="v2"] input[type="checkbox"]');
  n = calls.length;
  await page.click('[role="tabpanel"] [data-action="PowerStop"]');
  await waitFor(() => calls.length > n, 10_000, "the fabric's power call");
  assert.deepEqual(since(calls, n).map((c) => [c.path, c.body]), [["/api/v1/vms/v2/power", { action: "stop" }]]);

  // A refused PUT: the centre's text where the operator acted.
  await show(page, "vm:v2", "Desired state");
  const spec = JSON.parse(await page.inputValue('[role="tabpanel"] textarea[name="spec"]'));
  spec.placement.hostName = "h1";
  await page.fill('[role="tabpanel"] textarea[name="spec"]', JSON.stringify(spec, null, 2));
  n = calls.length;
  await page.click('[role="tabpanel"] [data-action="EditSpec"]');
  const alert = await page.waitForSelector('[role="tabpanel"] [role="alert"]');
  assert.equal(await alert.textContent(), "spec.placement.hostName and clusterName are mutually exclusive");
  assert.equal(since(calls, n)[0].action, "EditSpec");
  await screenshot(page, "fleet-vm-refused-put");

  // A good edit, then back to generation 1 through the history.
  spec.placement = { clusterName: "c1" };
  spec.processorCount = 4;
  await page.fill('[role="tabpanel"] textarea[name="spec"]', JSON.stringify(spec, null, 2));
  await page.click('[role="tabpanel"] [data-action="EditSpec"]');
  await waitFor(async () => (await rest(centre, "GET", "/api/v1/vms/v2", undefined, T)).spec.processorCount === 4, 10_000, "the edit");
  await page.waitForSelector('[data-generation="1"] [data-action="Rollback"]:not([disabled])');
  await page.click('[data-generation="1"] [data-action="Rollback"]');
  n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n), [{ method: "POST", path: "/api/v1/vms/v2/rollback/1", action: undefined, body: {} }]);
  assert.equal((await rest(centre, "GET", "/api/v1/vms/v2", undefined, T)).spec.processorCount, 1);
  await context.close();
});

test("host actions the centre refuses show its text in the banner; cluster jobs and volume adoption", async () => {
  const { context, page, calls } = await open();
  await show(page, "host:h1");
  await action(page, "PowerOn");
  let n = calls.length;
  await submit(page);
  if ((await settled(page)) === "refused") await page.click(`${dialog} [data-action="cancel"]`);
  assert.deepEqual(since(calls, n), [{ method: "POST", path: "/api/v1/hosts/h1/power-on", action: undefined, body: {} }]);

  await action(page, "Maintenance");
  await page.fill(`${dialog} [name="reason"]`, "firmware");
  n = calls.length;
  await submit(page);
  if ((await settled(page)) === "refused") await page.click(`${dialog} [data-action="cancel"]`);
  assert.deepEqual(since(calls, n), [{ method: "POST", path: "/api/v1/hosts/h1/maintenance", action: undefined, body: { enabled: true, reason: "firmware" } }]);

  await action(page, "RebootHost");
  await page.check(`${dialog} [name="drain"]`);
  n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n), [{ method: "POST", path: "/api/v1/jobs", action: undefined, body: { hostName: "h1", kind: "RebootHost", params: { drain: "true" } } }]);

  await show(page, "cluster:c1");
  await action(page, "ClusterLog");
  n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n)[0].body, { hostName: "h1", kind: "ClusterLog", params: { span: "15", filter: "" } });

  await action(page, "AdoptVolume");
  await page.fill(`${dialog} [name="volume"]`, "Données☃");
  await page.fill(`${dialog} [name="serial"]`, "SER-9");
  n = calls.length;
  await submit(page);
  await waitFor(() => calls.length > n, 5000, "the adoption");
  const [adopt] = since(calls, n);
  assert.equal(adopt.path, "/api/v1/clusters/c1/adopt-volume");
  assert.deepEqual(adopt.body, { volume: "Données☃", serial: "SER-9" });
  assert.equal(Buffer.from(adopt.action, "latin1").toString("latin1"), "declare volume Données");
  await page.keyboard.press("Escape");

  await action(page, "ClusterShutdown");
  n = calls.length;
  await submit(page);
  await page.waitForSelector(`${dialog} [role="alert"], ${dialog}[aria-label="Shutting down c1"]`);
  assert.deepEqual(since(calls, n), [{ method: "POST", path: "/api/v1/clusters/c1/shutdown", action: undefined, body: {} }]);
  await page.keyboard.press("Escape");

  // A menu action the centre refuses: its text in the red banner. v3's
  // cluster is not one the centre knows, so no host can run its power action.
  await rest(centre, "PUT", "/api/v1/vms/v3", { spec: { placement: { clusterName: "ghost" }, processorCount: 1, memoryStartupBytes: 2 ** 30, desiredPowerState: "Off" } }, T);
  await show(page, "vm:v3");
  await page.click('.detail-actions [data-action="PowerStart"]');
  const banner = await page.waitForSelector('[data-banner="action"][role="alert"]');
  assert.equal(await banner.textContent(), "cannot determine a host to run the power action");
  await screenshot(page, "fleet-banner-refused");
  await context.close();
});

test("New VM, site and folder send their records", async () => {
  const { context, page, calls } = await open();
  await show(page, "cluster:c1");
  await action(page, "NewVM");
  await page.fill(`${dialog} [name="name"]`, "web 9");
  await page.fill(`${dialog} [name="processorCount"]`, "4");
  await page.fill(`${dialog} [name="memory"]`, "8");
  await page.fill(`${dialog} [name="switchName"]`, "SET1");
  let n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n), [
    {
      method: "PUT",
      path: "/api/v1/vms/web%209",
      action: undefined,
      body: { spec: { placement: { clusterName: "c1" }, processorCount: 4, memoryStartupBytes: 8 * 2 ** 30, desiredPowerState: "Running", networkAdapters: [{ name: "Network Adapter", switchName: "SET1" }] } },
    },
  ]);
  assert.equal((await rest(centre, "GET", "/api/v1/vms/web%209", undefined, T)).spec.placement.clusterName, "c1");

  await show(page, "fabric");
  await action(page, "NewSite");
  await page.fill(`${dialog} [name="name"]`, "south");
  await page.fill(`${dialog} [name="location"]`, "Hall 2");
  n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n), [{ method: "PUT", path: "/api/v1/sites/south", action: "CreateSite", body: { name: "south", location: "Hall 2" } }]);
  await show(page, "site:south");
  await action(page, "EditSite");
  await page.fill(`${dialog} [name="description"]`, "the second hall");
  n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n), [{ method: "PUT", path: "/api/v1/sites/south", action: "EditSite", body: { name: "south", location: "Hall 2", description: "the second hall" } }]);

  await show(page, "fabric");
  await action(page, "NewFolder");
  await page.fill(`${dialog} [name="name"]`, "test vms");
  await page.selectOption(`${dialog} [name="scope"]`, "cluster:c1");
  n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(since(calls, n), [{ method: "PUT", path: "/api/v1/vmfolders/test%20vms?cluster=c1", action: undefined, body: {} }]);
  assert.ok((await rest(centre, "GET", "/api/v1/vmfolders", undefined, T)).some((f) => f.name === "test vms" && f.clusterName === "c1"));
  await show(page, "folder:c1/test vms");
  await page.waitForSelector('[data-node="folder:c1/test vms"]');
  await context.close();
});

test("roles: readonly sees writes and the console disabled; uninstall is for administrators", async () => {
  const viewer = (await rest(centre, "POST", "/api/v1/auth/login", { username: "viewer", password: "viewer-pass-1" })).token;
  let { context, page } = await open(viewer);
  await show(page, "vm:v1");
  assert.equal(await page.getAttribute('.detail-actions [data-action="Console"]', "title"), CONSOLE);
  assert.equal(await page.isDisabled('.detail-actions [data-action="Console"]'), true);
  assert.equal(await page.getAttribute('.detail-actions [data-action="PowerStart"]', "title"), CHANGES);
  await page.click('.detail-actions [data-action="Actions"]');
  assert.equal(await page.getAttribute('[role="menu"] [data-action="EditVMMeta"]', "title"), CHANGES);
  await page.keyboard.press("Escape");
  await tab(page, "Desired state");
  assert.equal(await page.getAttribute('[role="tabpanel"] [data-action="EditSpec"]', "title"), CHANGES);
  await show(page, "host:h2", "Console");
  // The RDP file is offered to every role.
  assert.ok(await page.getAttribute('[role="tabpanel"] [data-action="DownloadRDP"]', "href"));
  await screenshot(page, "fleet-readonly");
  await context.close();

  const oper = (await rest(centre, "POST", "/api/v1/auth/login", { username: "oper", password: "oper-pass-12" })).token;
  ({ context, page } = await open(oper));
  await show(page, "settings:Agents");
  const row = '[data-agent="h2"]';
  await page.waitForSelector(row);
  assert.equal(await page.getAttribute(`${row} [data-action="UninstallAgent"]`, "title"), ADMINS_ONLY);
  assert.equal(await page.isDisabled(`${row} [data-action="UpdateAgent"]`), false);
  await context.close();
});

test("the Agents page: versions against the centre's, the channel, the download and removal", async () => {
  const { context, page, calls } = await open();
  await show(page, "settings:Agents");
  await page.waitForSelector('[data-agent="h2"] >> text=outdated');
  const version = await page.textContent("[data-centre-version]");
  const health = await (await fetch(`${centre.base}/healthz`)).json();
  assert.equal(version, health.version);
  assert.equal(await page.getAttribute('[data-action="DownloadAgent"]', "href"), "/agent/wendrel-agent.exe");
  await screenshot(page, "fleet-settings-agents");
  await page.click('[data-agent="h2"] [data-action="UninstallAgent"]');
  await page.fill(`${dialog} [name="address"]`, "127.0.0.1");
  await page.fill(`${dialog} [name="username"]`, "admin");
  await page.fill(`${dialog} [name="password"]`, "pw");
  const n = calls.length;
  await submit(page);
  // Nothing answers WinRM on loopback: the centre's refusal, as sent.
  assert.match(await page.textContent(`${dialog} [role="alert"]`), /^uninstall failed: /);
  assert.deepEqual(since(calls, n), [
    { method: "POST", path: "/api/v1/hosts/h2/uninstall-agent", action: undefined, body: { address: "127.0.0.1", username: "admin", password: "pw", removeHost: false } },
  ]);
  await context.close();
});
