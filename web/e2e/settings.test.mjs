// The settings pages and the host storage browser against a real centre
// (in-memory store, ISO library in a temporary folder): every page opens,
// credentials, users, the idle time-out, DNS, directory sign-in against the
// test slapd, ISO uploads with progress, backups and escrow downloads,
// roles, and the storage browser's requests and the centre's refusals.
// A second centre on a fresh PostgreSQL database shows its null blueprint
// list as empty.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { agentsim, launchBrowser, rest, screenshot, startCentre, waitFor } from "./harness.mjs";

const ADMIN = { username: "admin", password: "correct horse 1" };
const ADMIN_ONLY = "Your role (operator) does not permit this — it is reserved to administrators.";
const PAGES = [
  "Credentials",
  "Authentication",
  "Alarms",
  "Certificates",
  "Leftovers",
  "Agents",
  "Domain & DNS",
  "ISO Library",
  "Cluster Blueprints",
  "Backup",
  "Profile",
  "Wendrel Manager",
];
const inCI = process.env.CI === "true";

let centre;
let browser;
let isoDir;
let T = "";

before(async () => {
  isoDir = await mkdtemp(path.join(os.tmpdir(), "wendrel-e2e-isos-"));
  centre = await startCentre(["-seed-host=", "-iso-dir", isoDir, "-advertise", "127.0.0.1"]);
  browser = await launchBrowser();
  T = (await rest(centre, "POST", "/api/v1/auth/bootstrap", ADMIN)).token;
});

after(async () => {
  await browser?.close();
  await centre?.stop();
  if (isoDir) await rm(isoDir, { recursive: true, force: true });
});

const slug = (page) => page.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/-$/, "");

// A signed-in page of the console on token's session.
async function consolePage(token, base = centre.base) {
  const context = await browser.newContext({ acceptDownloads: true });
  await context.addInitScript((t) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("wendrel.token", t);
      sessionStorage.setItem("seeded", "1");
    }
  }, token);
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.waitForSelector('[data-screen="console"]', { timeout: 15_000 });
  return { context, page };
}

async function openPage(page, name) {
  await page.click('[data-node="settings"]');
  await page.click(`.page-list button:text-is("${name}")`);
  await page.waitForSelector(`[data-detail="settings:${name}"]`);
}

// The bodies of the requests the page sends to a path.
function recordBodies(page, pathname, method = "PUT") {
  const seen = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === pathname && r.method() === method) seen.push({ body: r.postData(), headers: r.headers() });
  });
  return seen;
}

test("the settings node lists the pages and each one opens", async () => {
  const { context, page } = await consolePage(T);
  await page.click('[data-node="settings"]');
  assert.deepEqual(await page.$$eval(".page-list button", (bs) => bs.map((b) => b.textContent)), PAGES);
  for (const name of PAGES) {
    await openPage(page, name);
    // Each page has loaded (or said why it could not) before its picture.
    await page.waitForLoadState("networkidle");
    await screenshot(page, `settings-${slug(name)}`);
  }
  await openPage(page, "Wendrel Manager");
  const host = new URL(centre.base).hostname;
  assert.equal(await page.getAttribute('[data-action="OpenManager"]', "href"), `https://${host}:9444/`);
  await context.close();
});

test("a credential is created and listed with its keys and no value", async () => {
  const { context, page } = await consolePage(T);
  await openPage(page, "Credentials");
  await page.click('[data-action="NewCredential"]');
  await page.fill('[role="dialog"] [name="name"]', "hostadmin");
  await page.selectOption('[role="dialog"] [name="type"]', "DomainCredential");
  await page.fill('[role="dialog"] [name="username"]', "LAB\\admin");
  await page.fill('[role="dialog"] [name="password"]', "Sup3r-secret!");
  await page.click('[role="dialog"] [data-action="submit"]');
  await page.waitForSelector('[role="dialog"]', { state: "detached" });
  await page.waitForSelector('[data-secret="hostadmin"]');
  assert.equal(await page.textContent('[data-secret="hostadmin"] [data-keys]'), "password, username");
  assert.ok(!(await page.textContent('[data-table="secrets"]')).includes("Sup3r-secret!"));
  // A product key holds one key of its own.
  await page.click('[data-action="NewCredential"]');
  await page.fill('[role="dialog"] [name="name"]', "winkey");
  await page.selectOption('[role="dialog"] [name="type"]', "ProductKey");
  assert.equal(await page.$('[role="dialog"] [name="username"]'), null);
  await page.fill('[role="dialog"] [name="productKey"]', "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
  await page.click('[role="dialog"] [data-action="submit"]');
  await page.waitForSelector('[data-secret="winkey"]');
  assert.equal(await page.textContent('[data-secret="winkey"] [data-keys]'), "productKey");
  const stored = await rest(centre, "GET", "/api/v1/secrets", undefined, T);
  assert.deepEqual(stored.find((s) => s.name === "hostadmin").type, "DomainCredential");
  await context.close();
});

test("a user is added and deleted", async () => {
  const { context, page } = await consolePage(T);
  await openPage(page, "Authentication");
  await page.click('[data-action="NewUser"]');
  assert.deepEqual(await page.$$eval('[role="dialog"] [name="role"] option', (os) => os.map((o) => o.value)), ["admin", "operator", "readonly"]);
  await page.fill('[role="dialog"] [name="username"]', "olga");
  // Over 72 bytes: the centre's refusal is shown and nothing is cut.
  const long = "x".repeat(73);
  await page.fill('[role="dialog"] [name="password"]', long);
  await page.fill('[role="dialog"] [name="confirm"]', long);
  const sent = recordBodies(page, "/api/v1/users/olga");
  await page.click('[role="dialog"] [data-action="submit"]');
  await page.waitForSelector('[role="dialog"] [role="alert"]');
  assert.equal(await page.textContent('[role="dialog"] [role="alert"]'), "password must be at most 72 bytes");
  assert.equal(JSON.parse(sent[0].body).password, long);
  await page.fill('[role="dialog"] [name="password"]', "olga-pass-1");
  await page.fill('[role="dialog"] [name="confirm"]', "olga-pass-1");
  await page.selectOption('[role="dialog"] [name="role"]', "operator");
  await page.click('[role="dialog"] [data-action="submit"]');
  await page.waitForSelector('[data-user="olga"]');
  assert.equal(await page.textContent('[data-user="olga"] td:nth-child(2)'), "operator");
  await page.click('[data-user="olga"] [data-action="DeleteUser"]');
  await page.click('[role="dialog"] [data-action="submit"]');
  await page.waitForSelector('[data-user="olga"]', { state: "detached" });
  const users = await rest(centre, "GET", "/api/v1/users", undefined, T);
  assert.ok(!users.some((u) => u.username === "olga"));
  await context.close();
});

test("the idle time-out round-trips with exactly its member", async () => {
  const { context, page } = await consolePage(T);
  await openPage(page, "Authentication");
  const sent = recordBodies(page, "/api/v1/settings");
  await page.fill('[name="idleTimeoutMinutes"]', "45");
  await page.click('[data-section="idle"] [data-action="SaveSettings"]');
  await page.waitForSelector('[data-section="idle"] [data-outcome="ok"]');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].body, '{"idleTimeoutMinutes":45}');
  assert.equal((await rest(centre, "GET", "/api/v1/settings", undefined, T)).idleTimeoutMinutes, 45);
  await page.reload();
  await openPage(page, "Authentication");
  await waitFor(async () => (await page.inputValue('[name="idleTimeoutMinutes"]')) === "45", 5000, "the stored time-out");
  await rest(centre, "PUT", "/api/v1/settings", { idleTimeoutMinutes: 30 }, T);
  await context.close();
});

test("DNS servers are applied to the hosts", async () => {
  await rest(centre, "PUT", "/api/v1/hosts/dns1", { spec: { fqdn: "dns1.lab.test" } }, T);
  await rest(centre, "PUT", "/api/v1/hosts/dns2", { spec: { fqdn: "dns2.lab.test" } }, T);
  const { context, page } = await consolePage(T);
  await openPage(page, "Domain & DNS");
  const sent = recordBodies(page, "/api/v1/settings");
  await page.fill('[name="dnsServers"]', "10.0.0.53\n10.0.0.54\n");
  await page.click('[data-action="SaveSettings"]');
  await page.waitForSelector("[data-applied-to-hosts]");
  const reply = await rest(centre, "GET", "/api/v1/settings", undefined, T);
  assert.deepEqual(reply.dnsServers, ["10.0.0.53", "10.0.0.54"]);
  const n = Number(await page.getAttribute("[data-applied-to-hosts]", "data-applied-to-hosts"));
  assert.ok(n >= 2, `applied to ${n}`);
  assert.equal(await page.textContent("[data-applied-to-hosts]"), `applied to ${n} hosts`);
  assert.deepEqual(Object.keys(JSON.parse(sent[0].body)).sort(), ["adLeastPrivilegeAcknowledged", "consoleCredential", "dnsServers"]);
  assert.equal(await page.getAttribute('[data-link="provision-script"]', "href"), `${centre.base}/downloads/provision-wendrel-agent-account.ps1`);
  await rest(centre, "PUT", "/api/v1/settings", { dnsServers: [] }, T);
  await rest(centre, "DELETE", "/api/v1/hosts/dns1", undefined, T);
  await rest(centre, "DELETE", "/api/v1/hosts/dns2", undefined, T);
  await context.close();
});

test("directory sign-in is tested against the test directory", async (t) => {
  const dir = process.env.WENDREL_TEST_LDAP;
  if (!dir) {
    if (inCI) assert.fail("WENDREL_TEST_LDAP is not set under CI");
    t.skip("WENDREL_TEST_LDAP is not set (scripts/test starts slapd)");
    return;
  }
  const url = (await readFile(path.join(dir, "ldaps.url"), "utf8")).trim();
  const ca = await readFile(path.join(dir, "ca.pem"), "utf8");
  const { context, page } = await consolePage(T);
  await openPage(page, "Authentication");
  await page.fill('[data-section="directory"] [name="url"]', url);
  await page.fill('[data-section="directory"] [name="caCertPEM"]', ca);
  await page.fill('[data-section="directory"] [name="baseDN"]', "dc=wendrel,dc=test");
  await page.fill('[data-section="directory"] [name="bindDN"]', "cn=svc-wendrel,ou=people,dc=wendrel,dc=test");
  await page.fill('[data-section="directory"] [name="bindPassword"]', "svc-password");
  await page.fill('[name="adminGroups"]', "cn=wendrel-admins,ou=groups,dc=wendrel,dc=test\n\n");
  await page.fill('[name="operatorGroups"]', "cn=wendrel-operators,ou=groups,dc=wendrel,dc=test");
  await page.fill('[name="readOnlyGroups"]', "cn=wendrel-readonly,ou=groups,dc=wendrel,dc=test\ncn=no-such-group,ou=groups,dc=wendrel,dc=test");
  await page.fill('[name="login"]', "alice");
  await page.fill('[data-section="directory"] .inline-form [name="password"]', "alice-password");
  await page.click('[data-action="TestDirectory"]');
  await page.waitForSelector("[data-test-ok]", { timeout: 20_000 });
  await screenshot(page, "settings-directory-test");
  const rows = await page.$$eval('[data-table="groups"] tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.equal(rows.length, 4, JSON.stringify(rows));
  assert.deepEqual(rows.find((r) => r[0].startsWith("cn=no-such-group")).slice(1), ["readonly", "no"]);
  assert.deepEqual(rows.find((r) => r[0].startsWith("cn=wendrel-admins")).slice(1), ["admin", "yes"]);
  // A group the directory lacks fails the test, and says which.
  assert.equal(await page.getAttribute("[data-test-ok]", "data-test-ok"), "false");
  assert.ok((await page.textContent('[data-test-ok] [role="alert"]')).includes("cn=no-such-group"));

  // Without it, the sign-in to try is tried. slapd has no in-chain group
  // search, so alice signs in but maps to no role: the centre says so.
  await page.fill('[name="readOnlyGroups"]', "cn=wendrel-readonly,ou=groups,dc=wendrel,dc=test");
  await page.click('[data-action="TestDirectory"]');
  await page.waitForFunction(() => {
    const r = document.querySelector("[data-test-ok]");
    return r && !r.textContent.includes("no-such-group");
  }, undefined, { timeout: 20_000 });
  assert.equal(await page.$$eval('[data-table="groups"] tbody tr', (trs) => trs.length), 3);
  assert.equal(
    await page.textContent('[data-test-ok] [role="alert"]'),
    "the bind account works and the groups exist, but signing alice in failed: signed in to the directory, but this account is not in any group mapped to a Wendrel role",
  );

  // Stored with its password, the settings then test against another
  // server with no password typed: the centre's refusal, as it words it.
  await page.click('[data-action="SaveDirectory"]');
  await page.waitForSelector('[data-section="directory"] [data-outcome]');
  assert.equal(await page.getAttribute('[data-section="directory"] [data-outcome]', "data-outcome"), "ok");
  await page.reload();
  await openPage(page, "Authentication");
  await page.waitForSelector('[data-bind-password-set="true"]');
  await page.fill('[data-section="directory"] [name="url"]', "ldaps://127.0.0.1:1");
  await page.fill('[name="login"]', "");
  await page.click('[data-action="TestDirectory"]');
  await page.waitForSelector('[data-section="directory"] [role="alert"]');
  assert.equal(
    await page.textContent('[data-section="directory"] .test-result [role="alert"], [data-section="directory"] > [role="alert"]'),
    "enter the bind account's password to test against a different server or bind account",
  );
  await rest(centre, "PUT", "/api/v1/directory", { enabled: false, url: "", baseDN: "", bindDN: "", bindPassword: "" }, T).catch(() => undefined);
  await context.close();
});

test("an ISO upload shows progress and lists the image", async () => {
  const { context, page } = await consolePage(T);
  await openPage(page, "ISO Library");
  const bytes = Buffer.alloc(3 << 20, 7);
  await page.setInputFiles('[name="iso"]', { name: "Win Server.iso", mimeType: "application/octet-stream", buffer: bytes });
  await page.waitForSelector('[data-upload-state="done"]', { timeout: 30_000 });
  assert.equal(await page.getAttribute("[data-progress]", "data-progress"), "100");
  await page.waitForSelector('[data-iso="Win Server.iso"]');
  assert.equal((await readFile(path.join(isoDir, "Win Server.iso"))).length, bytes.length);
  // The centre's refusal of a name shows as it sent it.
  await page.setInputFiles('[name="iso"]', { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x") });
  await page.waitForSelector('[data-upload-state="failed"]');
  assert.ok((await page.textContent('[data-upload="notes.txt"]')).includes("name must end in .iso"));
  await context.close();
});

test("backups: the database archive and the escrow file", async () => {
  const { context, page } = await consolePage(T);
  await openPage(page, "Backup");
  assert.match(await page.getAttribute('[data-action="DownloadConfig"]', "href"), /\/api\/v1\/backup\/config\.json\?token=[0-9a-f]{64}$/);

  // The archive is fetched with the Authorization header and, without a
  // Content-Disposition, saved as wendrel-db.tar.
  let asked;
  await page.route("**/api/v1/backup/database.tar*", (route) => {
    asked = { url: route.request().url(), auth: route.request().headers().authorization };
    return route.fulfill({ status: 200, contentType: "application/x-tar", body: "tar bytes" });
  });
  const dbDownload = page.waitForEvent("download");
  await page.click('[data-action="DownloadDatabase"]');
  assert.equal((await dbDownload).suggestedFilename(), "wendrel-db.tar");
  assert.equal(new URL(asked.url).searchParams.get("scope"), "recovery");
  assert.equal(asked.auth, `Bearer ${T}`);
  await page.unroute("**/api/v1/backup/database.tar*");

  // The escrow export, from the centre itself while it serves the route.
  const probe = await fetch(`${centre.base}/api/v1/backup/key-escrow`, {
    method: "POST",
    headers: { Authorization: `Bearer ${T}`, "Content-Type": "application/json" },
    body: "{}",
  });
  if (probe.status === 501) {
    // Not served by this build: the page's side is checked on a reply of
    // the route's form.
    await page.route("**/api/v1/backup/key-escrow", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: '{"format":"escrow"}' }),
    );
  }
  await page.fill('[data-section="escrow"] > .inline-form:not([data-escrow-check]) [name="passphrase"]', "a long passphrase 1");
  await page.fill('[data-section="escrow"] [name="confirm"]', "a long passphrase 1");
  const escrowDownload = page.waitForEvent("download");
  await page.click('[data-action="ExportEscrow"]');
  assert.equal((await escrowDownload).suggestedFilename(), "wendrel-key-escrow.json");

  // A chosen file that is not JSON is refused before anything is sent.
  await page.setInputFiles('[name="escrow"]', { name: "x.json", mimeType: "application/json", buffer: Buffer.from("{oops") });
  await page.fill('[data-escrow-check] [name="passphrase"]', "p");
  await page.click('[data-action="VerifyEscrow"]');
  await page.waitForSelector('[data-section="escrow"] [data-escrow-matches] [role="alert"]');
  assert.match(await page.textContent('[data-section="escrow"] [data-escrow-matches] [role="alert"]'), /^The file is not JSON: /);
  await context.close();
});

test("a cluster blueprint is written in the JSON editor", async () => {
  const { context, page } = await consolePage(T);
  await openPage(page, "Cluster Blueprints");
  await page.waitForSelector('[data-empty="blueprints"]');
  await page.click('[data-action="NewBlueprint"]');
  await page.fill('[role="dialog"] [name="name"]', "edge");
  await page.fill('[role="dialog"] [name="config"]', '{"members": ["h7"], ');
  await page.click('[role="dialog"] [data-action="submit"]');
  assert.match(await page.textContent('[role="dialog"] [role="alert"]'), /^The spec is not JSON: /);
  await page.fill('[role="dialog"] [name="config"]', '{"members": ["h7", "h8"], "enableS2D": true}');
  await page.fill('[role="dialog"] [name="description"]', "two-node edge");
  await screenshot(page, "settings-blueprint-editor");
  await page.click('[role="dialog"] [data-action="submit"]');
  await page.waitForSelector('[data-blueprint="edge"]');
  const stored = await rest(centre, "GET", "/api/v1/cluster-blueprints/edge", undefined, T);
  assert.deepEqual(stored.config, { members: ["h7", "h8"], enableS2D: true });
  assert.equal(stored.description, "two-node edge");
  assert.equal(stored.createdBy, "admin");
  // Edit opens the stored spec.
  await page.click('[data-blueprint="edge"] [data-action="EditBlueprint"]');
  assert.deepEqual(JSON.parse(await page.inputValue('[role="dialog"] [name="config"]')), stored.config);
  await page.click('[role="dialog"] [data-action="cancel"]');
  await page.click('[data-blueprint="edge"] [data-action="DeleteBlueprint"]');
  await page.click('[role="dialog"] [data-action="submit"]');
  await page.waitForSelector('[data-blueprint="edge"]', { state: "detached" });
  await context.close();
});

test("an operator sees the administrators' controls disabled", async () => {
  await rest(centre, "PUT", "/api/v1/users/oscar", { password: "oscar-pass-1", confirm: "oscar-pass-1", role: "operator" }, T);
  const token = (await rest(centre, "POST", "/api/v1/auth/login", { username: "oscar", password: "oscar-pass-1" })).token;
  const { context, page } = await consolePage(token);
  await openPage(page, "Credentials");
  await page.waitForSelector('[data-action="NewCredential"]');
  assert.equal(await page.getAttribute('[data-action="NewCredential"]', "title"), ADMIN_ONLY);
  assert.equal(await page.isDisabled('[data-action="NewCredential"]'), true);
  await openPage(page, "Authentication");
  assert.equal(await page.getAttribute('[data-action="NewUser"]', "title"), ADMIN_ONLY);
  assert.equal(await page.getAttribute('[data-section="idle"] [data-action="SaveSettings"]', "title"), ADMIN_ONLY);
  await openPage(page, "ISO Library");
  assert.equal(await page.getAttribute('label[data-action="UploadISO"]', "title"), null, "uploads are in the write class");
  await screenshot(page, "settings-operator");
  await context.close();
});

test("the storage browser lists the roots and shows the centre's refusals", async () => {
  // h1, a member of c1, reports E:\, C:\ and its CSV, and an address where
  // nothing listens.
  await rest(centre, "PUT", "/api/v1/hosts/h1", { spec: { fqdn: "h1.lab.test" } }, T);
  await rest(centre, "PUT", "/api/v1/clusters/c1", { spec: { members: ["h1"] } }, T);
  await agentsim(centre, "RegisterHost", 'host_name:"h1" agent_version:"1.0.0"');
  await agentsim(
    centre,
    "ReportStatus",
    'host_name:"h1" status{phase:PHASE_READY resources{volumes{path:"E:\\\\"} volumes{path:"C:\\\\"} ' +
      'volumes{path:"C:\\\\ClusterStorage\\\\Volume1"}} inventory{physical_adapters{name:"NIC1" ipv4:"127.0.0.77"}}}',
  );
  await waitFor(async () => {
    const h = await rest(centre, "GET", "/api/v1/hosts/h1", undefined, T);
    return h?.desired?.spec?.clusterMembership?.clusterName === "c1";
  }, 10_000, "h1's membership");

  const { context, page } = await consolePage(T);
  // h1 sits inside c1: the search reveals it in the tree.
  await page.fill('[name="search"]', "h1");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-node="host:h1"]', { state: "visible" });
  await page.click('[data-node="host:h1"]', { button: "right" });
  await page.click('[role="menu"] [data-action="BrowseStorage"]');
  await page.waitForSelector('[data-storage-browser="h1"] [data-entry="E:"]');
  assert.deepEqual(await page.$$eval('[data-table="storage"] [data-entry]', (rs) => rs.map((r) => r.getAttribute("data-entry"))), [
    "C:\\ClusterStorage",
    "E:",
  ]);
  await screenshot(page, "settings-storage-browser");

  // Into E: with a typed credential: the host cannot be reached.
  const browsed = recordBodies(page, "/api/v1/storage/browse", "POST");
  await page.fill('[data-storage-browser] [name="username"]', "LAB\\admin");
  await page.fill('[data-storage-browser] [name="password"]', "pw");
  await page.click('[data-entry="E:"] button');
  await page.waitForSelector('[role="dialog"] .errbox');
  assert.equal(await page.textContent('[role="dialog"] .errbox'), "browse failed: ");
  assert.deepEqual(JSON.parse(browsed.at(-1).body), { host: "h1", username: "LAB\\admin", password: "pw", path: "E:" });

  // A path outside the roots is refused by the centre, as it words it.
  await page.fill('[data-storage-browser] [name="path"]', "D:\\Data");
  await page.click('[data-storage-browser] [data-action="Browse"]');
  await waitFor(async () => (await page.textContent('[role="dialog"] .errbox')) === "path must be under a managed storage volume", 5000, "the refusal");

  // Upload into the CSV volume: staged on the centre and queued for h1.
  await page.fill('[data-storage-browser] [name="path"]', "C:\\ClusterStorage\\Volume1");
  await page.click('[data-storage-browser] [data-action="Browse"]');
  await page.waitForSelector('[role="dialog"] .errbox');
  const uploads = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/v1/storage/upload") uploads.push(r);
  });
  await page.setInputFiles('[data-storage-browser] [name="upload"]', { name: "d.vhdx", mimeType: "application/octet-stream", buffer: Buffer.from("disk") });
  await page.waitForSelector('[data-upload="d.vhdx"][data-upload-state="done"]');
  const q = new URL(uploads[0].url()).searchParams;
  assert.deepEqual([q.get("host"), q.get("path"), q.get("name")], ["h1", "C:\\ClusterStorage\\Volume1", "d.vhdx"]);
  assert.equal(uploads[0].headers().authorization, `Bearer ${T}`);
  const jobs = await rest(centre, "GET", "/api/v1/jobs", undefined, T);
  const job = jobs.find((j) => j.kind === "FetchISO" && j.params?.name === "d.vhdx");
  assert.equal(job?.params?.dest, "C:\\ClusterStorage\\Volume1\\d.vhdx");
  await context.close();
});

test("a PostgreSQL store's null blueprint list shows as empty", async (t) => {
  const pg = process.env.WENDREL_TEST_PG;
  if (!pg) {
    if (inCI) assert.fail("WENDREL_TEST_PG is not set under CI");
    t.skip("WENDREL_TEST_PG is not set (scripts/test starts PostgreSQL)");
    return;
  }
  const db = `wendrel_e2e_bp_${process.pid}_${Date.now()}`;
  const psql = (sql) =>
    new Promise((resolve, reject) =>
      execFile("psql", [pg, "-v", "ON_ERROR_STOP=1", "-c", sql], (err, _out, stderr) => (err ? reject(new Error(stderr || err.message)) : resolve())),
    );
  await psql(`CREATE DATABASE ${db}`);
  const url = new URL(pg);
  url.pathname = `/${db}`;
  const second = await startCentre(["-seed-host=", "-db", url.toString()]);
  try {
    const token = (await rest(second, "POST", "/api/v1/auth/bootstrap", ADMIN)).token;
    const raw = await fetch(`${second.base}/api/v1/cluster-blueprints`, { headers: { Authorization: `Bearer ${token}` } });
    const text = (await raw.text()).trim();
    assert.ok(text === "null" || text === "[]", text);
    const { context, page } = await consolePage(token, second.base);
    await openPage(page, "Cluster Blueprints");
    await page.waitForSelector('[data-empty="blueprints"]');
    assert.equal(await page.$('[data-page="Cluster Blueprints"] [role="alert"]'), null);
    await context.close();
  } finally {
    await second.stop();
    await psql(`DROP DATABASE IF EXISTS ${db}`).catch(() => undefined);
  }
});
