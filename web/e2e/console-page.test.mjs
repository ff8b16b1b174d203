// The console page in Chromium against the centre, with fake-guacd for the
// screen: the host console's prompt and ticket, a console held by another
// operator and taken, the API base kept to the page's origin, and the
// reconnect after guacd drops the session.
//
//   WENDREL_FAKE_GUACD   build/testing/fake-guacd (set by CTest)
//   WENDREL_WS_PROBE     build/testing/ws-probe (set by CTest)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { agentsim, freePort, launchBrowser, rest, screenshot, startCentre, waitFor } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let browser;
let dir;

before(async () => {
  for (const v of ["WENDREL_FAKE_GUACD", "WENDREL_WS_PROBE"]) {
    if (!process.env[v]) throw new Error(`${v} is not set (run through ctest)`);
  }
  browser = await launchBrowser();
  dir = await mkdtemp(path.join(os.tmpdir(), "wendrel-console-page-"));
});

after(async () => {
  await browser?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

// A child that prints lines: its output so far, and a way to wait for a
// line and to end it (by its own PID).
function child(bin, args) {
  const proc = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (out += d));
  const exited = new Promise((resolve) => proc.once("exit", resolve));
  return {
    output: () => out,
    waitFor: (text, ms = 10_000) => waitFor(() => out.includes(text), ms, `"${text}" from ${path.basename(bin)}`),
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
    },
  };
}

// fake-guacd on port, logging to its own file; log() gives the parsed lines.
async function startGuacd(port, mode = "ready") {
  const logFile = path.join(dir, `guacd-${port}-${Date.now()}.log`);
  const g = child(process.env.WENDREL_FAKE_GUACD, ["--listen", `127.0.0.1:${port}`, "--mode", mode, "--log", logFile]);
  await g.waitFor("listening");
  return {
    ...g,
    async log() {
      try {
        return (await readFile(logFile, "utf8"))
          .split("\n")
          .filter(Boolean)
          .map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    },
  };
}

// The page's status line, and every text it has shown since the page
// loaded.
async function watchStatus(page) {
  await page.evaluate(() => {
    window.__statuses = [];
    const el = document.getElementById("status");
    new MutationObserver(() => window.__statuses.push(el.textContent)).observe(el, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
}
const statuses = (page) => page.evaluate(() => window.__statuses);
const waitStatus = (page, text, ms = 15_000) =>
  page.waitForFunction((t) => document.getElementById("status").textContent === t, text, { timeout: ms });

// The colour of one pixel of the remote screen's first drawn layer.
function screenPixel(page) {
  return page.evaluate(() => {
    for (const c of document.querySelectorAll("#screen canvas")) {
      if (c.width > 10 && c.height > 10) return Array.from(c.getContext("2d").getImageData(5, 5, 1, 1).data);
    }
    return null;
  });
}

async function signIn(page, user, password) {
  await page.fill("#prompt-user", user);
  await page.fill("#prompt-pass", password);
  await page.click("#prompt-go");
}

// --- sign-in off: the host console, the API base, the reconnect ---------------

test("host console, origin rule and reconnect", async () => {
  const gport = await freePort();
  let guacd = await startGuacd(gport);
  const centre = await startCentre(["-auth=false", `-guacd=127.0.0.1:${gport}`]);
  // Stands in for a foreign origin: nothing may ever connect to it.
  let foreign = 0;
  const trap = net.createServer((s) => {
    foreign++;
    s.destroy();
  });
  const trapPort = await freePort();
  await new Promise((resolve) => trap.listen(trapPort, "127.0.0.2", resolve));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const sockets = [];
    page.on("websocket", (ws) => sockets.push(ws.url()));
    const icons = [];
    page.on("request", (r) => /favicon|icon/.test(new URL(r.url()).pathname) && icons.push(r.url()));

    await page.goto(`${centre.base}/vm-console.html?host=host01&api=http://127.0.0.2:${trapPort}`);
    await watchStatus(page);
    await page.waitForSelector("#prompt:not([hidden])");
    assert.equal(await page.title(), "Host console — host01");
    assert.match(await page.textContent("#prompt"), /Connect to\s*host01/);
    assert.equal(await page.textContent("#status"), "waiting for credentials");
    assert.ok(await page.isVisible("#badge"));
    assert.ok(!(await page.isVisible("#btn-stop")));
    // The lock was asked of the centre itself.
    assert.match(centre.output(), /path=\/api\/v1\/console\/lock /);

    // The prompt insists on both fields.
    await signIn(page, "CORP\\admin", "");
    assert.equal(await page.textContent("#prompt-note"), "Username and password are both required.");
    await signIn(page, "  CORP\\admin ", "pw");
    await waitStatus(page, "connected");

    const connect = await waitFor(async () => (await guacd.log()).find((l) => l.event === "connect"), 10_000, "connect");
    assert.equal(connect.params.username, "admin");
    assert.equal(connect.params.domain, "CORP");
    assert.equal(connect.params.hostname, "10.0.0.21");
    assert.equal(connect.params.port, "3389");
    assert.deepEqual(await waitFor(async () => {
      const px = await screenPixel(page);
      return px && px[0] === 255 ? px : null;
    }, 10_000, "a red screen"), [255, 0, 0, 255]);
    assert.equal(sockets.length, 1);
    assert.match(sockets[0], /dpi=96&ticket=[0-9a-f]{40}&_ws=1\??$/);
    assert.ok(sockets[0].startsWith(`ws://127.0.0.1:`), sockets[0]);
    await screenshot(page, "console-host");

    // guacd drops the session and comes back: the page reconnects with a
    // fresh ticket.
    await guacd.stop();
    guacd = await startGuacd(gport);
    await waitFor(async () => (await statuses(page)).some((s) => s.startsWith("reconnecting…")), 15_000, "reconnecting");
    await waitStatus(page, "connected", 20_000);
    assert.equal(sockets.length, 2);
    assert.notEqual(sockets[1].match(/ticket=([0-9a-f]+)/)[1], sockets[0].match(/ticket=([0-9a-f]+)/)[1]);

    assert.equal(foreign, 0, "a connection reached the foreign origin");
    assert.deepEqual(icons, []);
  } finally {
    await context.close();
    trap.close();
    await guacd.stop();
    await centre.stop();
  }
});

// --- sign-in on: a console another operator holds ----------------------------

test("held VM console: B sees A's hold, takes it, and A's socket closes", async () => {
  const gport = await freePort();
  const guacd = await startGuacd(gport);
  const centre = await startCentre([`-guacd=127.0.0.1:${gport}`]);
  let probe;
  const context = await browser.newContext();
  try {
    const admin = await rest(centre, "POST", "/api/v1/auth/bootstrap", { username: "A", password: "apassword1" });
    await rest(centre, "PUT", "/api/v1/users/B", { password: "bpassword1", role: "operator" }, admin.token);
    const b = await rest(centre, "POST", "/api/v1/auth/login", { username: "B", password: "bpassword1" });
    await rest(centre, "PUT", "/api/v1/secrets/svc", {
      type: "DomainCredential",
      data: { username: "CORP\\svc", password: "pw" },
    }, admin.token);
    await rest(centre, "PUT", "/api/v1/vms/web01", { spec: { placement: { hostName: "host01" } } }, admin.token);
    await agentsim(
      centre,
      "ReportStatus",
      'host_name:"host01" status{phase:PHASE_READY} vm_statuses{name:"web01" status{vm_id:"G1" power_state:VM_POWER_STATE_RUNNING}}',
    );

    const ws = centre.base.replace(/^http/, "ws");
    probe = child(process.env.WENDREL_WS_PROBE, [
      "--protocol",
      "guacamole",
      "--seconds",
      "60",
      `${ws}/api/v1/vms/web01/console/ws?token=${admin.token}`,
    ]);
    await probe.waitFor("text 5.ready,");

    await context.addInitScript((token) => localStorage.setItem("wendrel.token", token), b.token);
    const page = await context.newPage();
    await page.goto(`${centre.base}/vm-console.html?vm=web01`);
    await page.waitForSelector("#held:not([hidden])");
    assert.equal(await page.title(), "Console — web01");
    assert.equal(await page.textContent("#held-title"), "In use by A");
    assert.equal(await page.textContent("#status"), "in use by A");
    assert.match(await page.textContent("#held-text"), /^This VM console was opened .+\. Two viewers share/);
    assert.equal(await page.textContent("#held-ask"), "Ask A for it");
    assert.equal(await page.textContent("#held-take"), "Take it anyway");
    await screenshot(page, "console-held");

    await page.click("#held-take");
    await waitStatus(page, "connected");
    await probe.waitFor("close 1008 taken over by B");
    const jobs = await rest(centre, "GET", "/api/v1/jobs", undefined, admin.token);
    assert.ok(jobs.some((j) => j.kind === "TakeOverConsole" && j.createdBy === "B"));
  } finally {
    await context.close();
    await probe?.stop();
    await guacd.stop();
    await centre.stop();
  }
});
