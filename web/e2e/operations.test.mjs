// The operations and the workload library against a real centre: each
// dialog's body and the reply or refusal it shows, the rolling update's
// run, the migration list's pages, a runbook's refusal with its problems,
// an import planned then applied, and a screenshot of every view.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, rest, screenshot, startCentre, waitFor } from "./harness.mjs";

const ADMIN = { username: "admin", password: "correct horse 1" };
let centre;
let browser;
let T = "";
let dir = "";

before(async () => {
  centre = await startCentre(["-seed-host="]);
  browser = await launchBrowser();
  dir = await mkdtemp(path.join(tmpdir(), "wendrel-ops-"));
  T = (await rest(centre, "POST", "/api/v1/auth/bootstrap", ADMIN)).token;
  for (const h of ["a", "b", "c", "d"]) await rest(centre, "PUT", `/api/v1/hosts/${h}`, { spec: { fqdn: `${h}.lab.test` } }, T);
  await rest(centre, "PUT", "/api/v1/clusters/c1", { spec: { members: ["a", "b", "c"], managementIP: "10.0.0.50" } }, T);
  await rest(centre, "PUT", "/api/v1/vms/v1", { spec: { placement: { clusterName: "c1" }, processorCount: 2, memoryStartupBytes: 2 ** 31, desiredPowerState: "Off" } }, T);
});

after(async () => {
  await browser?.close();
  await centre?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const dialog = '[role="dialog"]';
const submit = (page) => page.click(`${dialog} [data-action="submit"]`);
const closed = (page) => page.waitForSelector(dialog, { state: "detached", timeout: 10_000 });
const get = (p) => rest(centre, "GET", p, undefined, T);

async function open(token = T) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript((t) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("wendrel.token", t);
      sessionStorage.setItem("seeded", "1");
    }
  }, token);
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

async function show(page, node, tab = "Summary") {
  await page.evaluate(([n, t]) => localStorage.setItem("wendrel.route", JSON.stringify({ node: n, tab: t })), [node, tab]);
  await page.reload();
  await page.waitForSelector(`[data-detail="${node}"]`, { timeout: 15_000 });
}

async function action(page, id) {
  const direct = await page.$(`.detail-actions [data-action="${id}"]`);
  if (direct) return direct.click();
  await page.click('.detail-actions [data-action="Actions"]');
  await page.click(`[role="menu"] [data-action="${id}"]`);
}

// Whether the centre serves a route yet (routes still to be built answer 501).
async function built(method, p) {
  const res = await fetch(`${centre.base}${p}`, { method, headers: { Authorization: `Bearer ${T}`, "Content-Type": "application/json" }, body: method === "GET" ? undefined : "{}" });
  return res.status !== 501;
}

test("a rolling update of c1 {a, b, c}: one run by admin over b, c, a; a second start shows the centre's 409; cancel shows its message", async () => {
  const { context, page, calls } = await open();
  await show(page, "cluster:c1");
  await action(page, "ClusterUpdate");
  let n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(calls.slice(n), [{ method: "POST", path: "/api/v1/clusters/c1/update", action: undefined, body: { forceRebootAll: false } }]);
  const runs = (await get("/api/v1/cluster-updates")).filter((r) => r.clusterName === "c1");
  assert.equal(runs.length, 1);
  assert.equal(runs[0].createdBy, "admin");
  assert.deepEqual(runs[0].nodes.map((x) => x.name), ["b", "c", "a"]);

  await action(page, "ClusterUpdate");
  await page.check(`${dialog} [name="forceRebootAll"]`);
  n = calls.length;
  await submit(page);
  const refusal = await page.textContent(`${dialog} [role="alert"]`);
  assert.match(refusal, /^an update of c1 is already running \(started .+\); cancel it before starting another$/);
  assert.deepEqual(calls.slice(n)[0].body, { forceRebootAll: true });
  await page.click(`${dialog} [data-action="cancel"]`);

  await page.waitForSelector(`[data-update-run="${runs[0].id}"]`, { timeout: 10_000 });
  await screenshot(page, "ops-cluster-updates");
  await page.click(`[data-update-run="${runs[0].id}"] [data-action="ViewUpdate"]`);
  await page.waitForSelector('[data-update-node="b"]');
  n = calls.length;
  await page.click(`${dialog} [data-action="CancelUpdate"]`);
  const msg = await page.waitForSelector("[data-cancel-message]");
  assert.match(await msg.textContent(), /^cancelled/);
  assert.deepEqual(calls.slice(n), [{ method: "POST", path: `/api/v1/cluster-updates/${runs[0].id}/cancel`, action: undefined, body: {} }]);
  await screenshot(page, "ops-update-run");
  await context.close();
});

test("evacuations: the whole record, the centre's refusal as sent, the view with cancel and delete", async () => {
  const { context, page, calls } = await open();
  await show(page, "host:d");
  await action(page, "Evacuate");
  // No target: the centre's own words, as it answers that very body.
  const sent = calls.length;
  await submit(page);
  const alert = await page.textContent(`${dialog} [role="alert"]`);
  const refused = await fetch(`${centre.base}/api/v1/evacuations`, {
    method: "POST",
    headers: { Authorization: `Bearer ${T}`, "Content-Type": "application/json" },
    body: JSON.stringify(calls[sent].body),
  });
  assert.equal(refused.status, 400);
  assert.equal(alert, (await refused.json()).error);
  await page.selectOption(`${dialog} [name="target"]`, "c1");
  await page.fill(`${dialog} [name="destinationPath"]`, "C:\\ClusterStorage\\Volume1");
  const n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(calls.slice(n), [
    {
      method: "POST",
      path: "/api/v1/evacuations",
      action: undefined,
      body: { meta: { name: "evacuate-d" }, spec: { sourceHost: "d", targetCluster: "c1", destinationPath: "C:\\ClusterStorage\\Volume1", strategy: "move", concurrency: 2, continueOnFailure: false } },
    },
  ]);
  await page.waitForSelector('[data-evacuation="evacuate-d"]', { timeout: 10_000 });
  await page.click('[data-evacuation="evacuate-d"] [data-action="ViewEvacuation"]');
  await page.waitForSelector('[data-view="evacuation:evacuate-d"]');
  await screenshot(page, "ops-evacuation");
  let m = calls.length;
  await page.click('[data-view="evacuation:evacuate-d"] [data-action="CancelEvacuation"]');
  await waitFor(async () => (await get("/api/v1/evacuations/evacuate-d")).status.phase === "Cancelled", 10_000, "cancelled");
  assert.deepEqual(calls.slice(m), [{ method: "POST", path: "/api/v1/evacuations/evacuate-d/cancel", action: undefined, body: {} }]);
  m = calls.length;
  await page.click('[data-view="evacuation:evacuate-d"] [data-action="DeleteEvacuation"]');
  await waitFor(async () => (await get("/api/v1/evacuations")).length === 0, 10_000, "deleted");
  assert.deepEqual(calls.slice(m), [{ method: "DELETE", path: "/api/v1/evacuations/evacuate-d", action: undefined, body: undefined }]);
  // The fabric's Activity lists evacuations too.
  await rest(centre, "POST", "/api/v1/evacuations", { meta: { name: "e2" }, spec: { sourceCluster: "c1", targetHost: "d", destinationPath: "D:\\VMs" } }, T);
  await show(page, "fabric", "Activity");
  await page.waitForSelector('[data-evacuation="e2"]', { timeout: 10_000 });
  await context.close();
});

test("migration sources and 30 migrations: 25 rows, then 5 on page 2, the size kept", async () => {
  const vcsim = process.env.WENDREL_TEST_VCSIM;
  await rest(centre, "PUT", "/api/v1/secrets/vsphere", { type: "credential", data: { username: "wendrel@vsphere.local", password: "vcsim-Pass1" } }, T);
  const { context, page, calls } = await open();
  await show(page, "migrations");
  await action(page, "NewMigrationSource");
  await page.fill(`${dialog} [name="name"]`, "vc1");
  await page.fill(`${dialog} [name="address"]`, vcsim || "127.0.0.1:1");
  await page.selectOption(`${dialog} [name="credentialSecret"]`, "vsphere");
  await page.check(`${dialog} [name="insecureTLS"]`);
  let n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(calls.slice(n), [
    { method: "PUT", path: "/api/v1/migration-sources/vc1", action: undefined, body: { meta: { name: "vc1" }, spec: { address: vcsim || "127.0.0.1:1", kind: "vCenter", credentialSecret: "vsphere", insecureTLS: true } } },
  ]);
  await show(page, "source:vc1");
  n = calls.length;
  await page.click('[data-action="TestMigrationSource"]');
  const hint = await page.waitForSelector("[data-hint]", { timeout: 30_000 });
  assert.ok((await hint.textContent()).length > 0);
  assert.deepEqual(calls.slice(n), [{ method: "POST", path: "/api/v1/migration-sources/vc1/test", action: undefined, body: {} }]);
  const stored = await get("/api/v1/migration-sources/vc1");
  // The status's message; a source that answered has none, and shows what answered.
  if (stored.status.message) assert.equal(await hint.textContent(), stored.status.message);
  else assert.equal(await hint.textContent(), `reachable — ${stored.status.product} ${stored.status.version}`);
  await page.click('[data-action="SourceVMs"]');
  if (vcsim) await page.waitForSelector("[data-source-vm]", { timeout: 30_000 });
  else await page.waitForSelector('[data-hint="vms"]', { timeout: 30_000 });
  await screenshot(page, "ops-migration-source");

  // A migration from the dialog, then 29 more through the API.
  await show(page, "migrations");
  await page.click('[data-action="NewMigration"]');
  await page.selectOption(`${dialog} [name="sourceName"]`, "vc1");
  await page.fill(`${dialog} [name="moRef"]`, "vm-100");
  await page.fill(`${dialog} [name="sourceVm"]`, "m00");
  await page.selectOption(`${dialog} [name="targetHost"]`, "d");
  await page.fill(`${dialog} [name="destinationPath"]`, "D:\\VMs");
  n = calls.length;
  await submit(page);
  await closed(page);
  assert.deepEqual(calls.slice(n), [
    {
      method: "POST",
      path: "/api/v1/migrations",
      action: undefined,
      body: { meta: { name: "m00" }, spec: { sourceName: "vc1", moRef: "vm-100", targetHost: "d", destinationPath: "D:\\VMs", sourceVm: "m00", keepMac: true, warm: false, startAfterCutover: true } },
    },
  ]);
  for (let i = 1; i < 30; i++) {
    const name = `m${String(i).padStart(2, "0")}`;
    await rest(centre, "POST", "/api/v1/migrations", { meta: { name }, spec: { sourceName: "vc1", moRef: `vm-${i}`, targetHost: "d", destinationPath: "D:\\VMs" } }, T);
  }
  await page.evaluate(() => localStorage.removeItem("wendrel.migrationPageSize"));
  await show(page, "migrations");
  await waitFor(async () => (await page.$$("[data-migration]")).length === 25, 10_000, "25 rows");
  await screenshot(page, "ops-migrations");
  await page.click('[data-action="NextPage"]');
  assert.equal((await page.$$("[data-migration]")).length, 5);
  // The page stays across polls.
  await sleep(5500);
  assert.equal((await page.$$("[data-migration]")).length, 5);
  await page.selectOption('[name="pageSize"]', "50");
  assert.equal(await page.evaluate(() => localStorage.getItem("wendrel.migrationPageSize")), "50");
  assert.equal((await page.$$("[data-migration]")).length, 30);

  // One migration's view and its actions, each a POST of {}.
  await show(page, "migration:m00");
  await page.waitForSelector('[data-view="migration:m00"]');
  await screenshot(page, "ops-migration");
  for (const [act, word] of [["CancelMigration", "cancel"], ["ArchiveMigration", "archive"]]) {
    n = calls.length;
    await page.click(`[data-action="${act}"]`);
    await waitFor(() => calls.length > n, 5000, act);
    assert.deepEqual(calls.slice(n, n + 1), [{ method: "POST", path: `/api/v1/migrations/m00/${word}`, action: undefined, body: {} }]);
  }
  await context.close();
});

test("a runbook the centre refuses to start shows the error and every problem it listed", async (t) => {
  if (!(await built("GET", "/api/v1/runbooks"))) return t.skip("this centre does not serve runbooks yet");
  await rest(centre, "PUT", "/api/v1/runbooks/dr", { spec: { groups: [{ name: "web", members: [{ vmName: "v1" }, { vmName: "ghost" }], gate: {} }] } }, T);
  let expected;
  try {
    await rest(centre, "POST", "/api/v1/runbooks/dr/run", { mode: "Planned", dryRun: false }, T);
  } catch (e) {
    expected = JSON.parse(e.message.slice(e.message.indexOf("{")));
  }
  assert.ok(expected?.problems?.length, "the centre lists problems");
  const { context, page, calls } = await open();
  await show(page, "runbook:dr");
  await page.waitForSelector('[data-view="runbook:dr"]');
  await screenshot(page, "ops-runbook");
  await page.click('[data-action="RunbookRun"]');
  await page.selectOption(`${dialog} [name="mode"]`, "Planned");
  await page.uncheck(`${dialog} [name="dryRun"]`);
  const n = calls.length;
  await submit(page);
  await page.waitForSelector(`${dialog} [data-refusal]`);
  assert.equal(await page.textContent(`${dialog} [data-refusal] > p`), expected.error);
  assert.deepEqual(await page.$$eval(`${dialog} [data-problem]`, (li) => li.map((x) => x.textContent)), expected.problems);
  assert.deepEqual(calls.slice(n), [{ method: "POST", path: "/api/v1/runbooks/dr/run", action: undefined, body: { mode: "Planned", dryRun: false } }]);
  await screenshot(page, "ops-runbook-refused");
  await context.close();
});

test("the runbook editor saves groups and members", async (t) => {
  const { context, page, calls } = await open();
  await show(page, "runbooks");
  await screenshot(page, "ops-runbooks");
  await page.click('[data-action="NewRunbook"]');
  await page.fill(`${dialog} [name="name"]`, "site-b");
  await page.fill(`${dialog} [name="group-0-name"]`, "db");
  await page.selectOption(`${dialog} [name="group-0-gate"]`, "TCP");
  await page.fill(`${dialog} [name="group-0-gateAddress"]`, "10.0.0.5");
  await page.fill(`${dialog} [name="group-0-gatePort"]`, "1433");
  await page.selectOption(`${dialog} [name="member-0-0-vm"]`, "v1");
  await page.fill(`${dialog} [name="isolationSwitch"]`, "Isolated");
  await screenshot(page, "ops-runbook-editor");
  const n = calls.length;
  await submit(page);
  await page.waitForTimeout(500);
  assert.deepEqual(calls.slice(n), [
    {
      method: "PUT",
      path: "/api/v1/runbooks/site-b",
      action: undefined,
      body: { meta: { name: "site-b" }, spec: { groups: [{ name: "db", members: [{ vmName: "v1" }], gate: { kind: "TCP", address: "10.0.0.5", port: 1433 } }], testIsolation: { switchName: "Isolated", removeOnTeardown: false } } },
    },
  ]);
  if (!(await built("GET", "/api/v1/runbooks"))) {
    // Until the centre serves runbooks its refusal stays in the dialog.
    assert.equal(await page.textContent(`${dialog} [role="alert"]`), "not implemented yet");
  } else {
    await closed(page);
  }
  await context.close();
  t.diagnostic("runbook PUT sent");
});

test("VM operations and failover send their bodies and show the centre's answer", async () => {
  const { context, page, calls } = await open();
  await show(page, "vm:v1");
  const cases = [
    ["Failover", async () => {
      await page.selectOption(`${dialog} [name="action"]`, "unplanned");
      await page.fill(`${dialog} [name="recoveryPoint"]`, "latest");
      await page.fill(`${dialog} [name="vlan"]`, "20");
    }, { method: "POST", path: "/api/v1/vms/v1/failover", body: { action: "unplanned", recoveryPoint: "latest", vlan: 20 } }],
    ["RemoveReplica", () => page.selectOption(`${dialog} [name="host"]`, "b"), { method: "POST", path: "/api/v1/vms/v1/remove-replica", body: { host: "b" } }],
    ["CloneVM", async () => {
      await page.fill(`${dialog} [name="name"]`, "v1-copy");
      await page.fill(`${dialog} [name="datastore"]`, "C:\\ClusterStorage\\V1");
    }, { method: "POST", path: "/api/v1/vms/v1/clone", body: { name: "v1-copy", datastore: "C:\\ClusterStorage\\V1" } }],
    ["MoveStorage", () => page.fill(`${dialog} [name="datastore"]`, "C:\\ClusterStorage\\V2"), { method: "POST", path: "/api/v1/vms/v1/move-storage", body: { datastore: "C:\\ClusterStorage\\V2" } }],
    ["RenameVM", () => page.fill(`${dialog} [name="newName"]`, "bad/name"), { method: "POST", path: "/api/v1/vms/v1/rename", body: { newName: "bad/name" } }],
    ["CaptureTemplate", async () => {
      await page.fill(`${dialog} [name="template"]`, "Gold");
      await page.fill(`${dialog} [name="library"]`, "D:\\Templates");
      await page.uncheck(`${dialog} [name="generalise"]`);
    }, { method: "POST", path: "/api/v1/vms/v1/capture", body: { template: "Gold", description: "", library: "D:\\Templates", generalise: false, discardSavedState: false } }],
    ["GuestSetIP", async () => {
      await page.fill(`${dialog} [name="interface"]`, "Ethernet");
      await page.fill(`${dialog} [name="address"]`, "10.0.0.9/24");
    }, { method: "POST", path: "/api/v1/vms/v1/guest/set-ip", body: { guestSecret: "", interface: "Ethernet", address: "10.0.0.9/24", gateway: "", dns: "" } }],
  ];
  for (const [id, fill, want] of cases) {
    await action(page, id);
    await fill();
    const n = calls.length;
    await submit(page);
    // Either the dialog closes (queued) or the centre's refusal shows in it.
    const outcome = await Promise.race([
      page.waitForSelector(`${dialog} [role="alert"]`, { timeout: 10_000 }).then(async (e) => `refused: ${await e.textContent()}`),
      closed(page).then(() => "done"),
    ]);
    assert.deepEqual(calls.slice(n), [{ ...want, action: undefined }], id);
    if (outcome !== "done") {
      assert.ok(outcome.length > "refused: ".length, `${id}: ${outcome}`);
      await screenshot(page, `ops-vm-${id.toLowerCase()}`);
      await page.click(`${dialog} [data-action="cancel"]`);
    }
  }
  await context.close();
});

test("an import plans, applies with its action name, and the host appears; export links carry the token", async () => {
  const doc = await get("/api/v1/hosts/a/export");
  doc.hosts[0].meta.name = "a-moved";
  if (doc.hosts[0].desired) doc.hosts[0].desired.meta.name = "a-moved";
  const file = path.join(dir, "a-moved.json");
  await writeFile(file, JSON.stringify(doc));
  const { context, page, calls } = await open();
  await show(page, "host:a");
  const exported = page.waitForEvent("download");
  await action(page, "ExportHost");
  const link = new URL((await exported).url());
  assert.equal(link.pathname, "/api/v1/hosts/a/export");
  assert.equal(link.origin, centre.base);
  assert.equal(link.searchParams.get("token"), T);
  await show(page, "fabric");
  await action(page, "Import");
  let n = calls.length;
  await page.setInputFiles(`${dialog} input[type="file"]`, file);
  await page.waitForSelector('[data-applied="false"]');
  assert.equal(calls[n].path, "/api/v1/import");
  assert.equal(calls[n].action, undefined);
  assert.deepEqual(calls[n].body, doc);
  assert.ok((await page.textContent("[data-next]")).startsWith("Nothing has been written."));
  await page.waitForSelector('[data-plan-row="host:a-moved"]');
  await screenshot(page, "ops-import-plan");
  n = calls.length;
  await submit(page);
  await page.waitForSelector('[data-applied="true"]');
  assert.equal(calls[n].path, "/api/v1/import?apply=true");
  assert.equal(calls[n].action, "import desired state");
  assert.deepEqual(calls[n].body, doc);
  const moved = await get("/api/v1/hosts/a-moved");
  assert.equal(moved.name, "a-moved");
  await screenshot(page, "ops-import-applied");
  // A file that is not an export: the centre's 400 as sent.
  await writeFile(path.join(dir, "empty.json"), JSON.stringify({ format: 1 }));
  await page.setInputFiles(`${dialog} input[type="file"]`, path.join(dir, "empty.json"));
  assert.equal(await page.textContent(`${dialog} [role="alert"]`), "that export declares no hosts, clusters or VMs, so there is nothing to import");
  await context.close();
});

test("templates: new, deploy and the ISO placement send their bodies", async () => {
  const { context, page, calls } = await open();
  await show(page, "templates");
  await page.click('[data-action="NewTemplate"]');
  await page.fill(`${dialog} [name="name"]`, "Gold");
  await page.fill(`${dialog} [name="sourceDiskPath"]`, "D:\\Templates\\Gold.vhdx");
  // A template declared by hand names who can read its image.
  await page.fill(`${dialog} [name="sourceHost"]`, "a");
  let n = calls.length;
  await submit(page);
  await waitFor(() => calls.length > n, 5000, "the template PUT");
  assert.equal(calls[n].path, "/api/v1/templates/Gold");
  assert.equal(calls[n].body.sourceDiskPath, "D:\\Templates\\Gold.vhdx");
  assert.equal(calls[n].body.sourceHost, "a");
  await screenshot(page, "ops-templates");
  await page.keyboard.press("Escape");
  if (await built("GET", "/api/v1/templates")) {
    await show(page, "template:Gold");
    await page.click('[data-action="DeployTemplate"]');
    await page.fill(`${dialog} [name="name"]`, "web9");
    await page.selectOption(`${dialog} [name="placement"]`, "cluster:c1");
    await page.fill(`${dialog} [name="datastore"]`, "C:\\ClusterStorage\\V1");
    n = calls.length;
    await submit(page);
    await waitFor(() => calls.length > n, 5000, "the deploy");
    assert.deepEqual(calls[n].body, { name: "web9", placement: { clusterName: "c1" }, datastore: "C:\\ClusterStorage\\V1", powerOn: true });
    await screenshot(page, "ops-template");
    await page.keyboard.press("Escape");
  }
  await show(page, "isos");
  await page.click('[data-action="DeployISO"]');
  await page.waitForSelector(dialog);
  await screenshot(page, "ops-iso-deploy");
  await context.close();
});

test("readonly sees the lists and views with every action disabled", async () => {
  await rest(centre, "PUT", "/api/v1/users/viewer", { password: "viewer-pass-1", confirm: "viewer-pass-1", role: "readonly" }, T);
  const viewer = (await rest(centre, "POST", "/api/v1/auth/login", { username: "viewer", password: "viewer-pass-1" })).token;
  const CHANGES = "Your role (readonly) does not permit changes. Ask an operator or an administrator.";
  const { context, page } = await open(viewer);
  await show(page, "migrations");
  await page.waitForSelector("[data-migration]");
  assert.equal(await page.getAttribute('[data-action="NewMigration"]', "title"), CHANGES);
  await show(page, "migration:m00");
  for (const a of ["Cutover", "CancelMigration", "RetryCleanup", "ArchiveMigration", "RetryMigration", "DeleteMigration"]) {
    assert.equal(await page.isDisabled(`[data-action="${a}"]`), true, a);
    assert.equal(await page.getAttribute(`[data-action="${a}"]`, "title"), CHANGES, a);
  }
  await show(page, "cluster:c1");
  await page.waitForSelector("[data-update-run]");
  await page.click('.detail-actions [data-action="Actions"]');
  for (const a of ["ClusterUpdate", "Evacuate", "RemoveReplicaBroker"]) assert.equal(await page.getAttribute(`[role="menu"] [data-action="${a}"]`, "title"), CHANGES, a);
  await screenshot(page, "ops-readonly");
  await context.close();
});
