// Browser tests' harness: a centre started on free loopback ports (in-memory
// store, agent channel in clear), Debian's Chromium driven through
// playwright-core, and screenshots written beside the build.
//
//   WENDREL_CENTRE       the centre executable (set by CTest)
//   WENDREL_AGENTSIM     the agent simulator (set by CTest)
//   WENDREL_SCREENSHOTS  where screenshots go (default ../build/screenshots)
//   CHROMIUM             the browser (default /usr/bin/chromium)
import { execFile, spawn } from "node:child_process";
import { mkdir } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the centre and waits until /healthz answers. extraArgs are added
// to the command line. stop() ends it (by its own PID) and waits for it.
export async function startCentre(extraArgs = []) {
  const bin = process.env.WENDREL_CENTRE;
  if (!bin) throw new Error("WENDREL_CENTRE is not set (run through ctest)");
  const [grpcPort, restPort] = [await freePort(), await freePort()];
  const args = [
    "-tls=false",
    `-listen=127.0.0.1:${grpcPort}`,
    `-rest-listen=127.0.0.1:${restPort}`,
    ...extraArgs,
  ];
  const env = { ...process.env };
  delete env.WENDREL_SECRET_KEY;
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const base = `http://127.0.0.1:${restPort}`;

  const deadline = Date.now() + 30_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`centre exited at start:\n${output}`);
    try {
      const res = await fetch(`${base}/healthz`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`centre did not answer /healthz within 30 s:\n${output}`);
    }
    await sleep(100);
  }

  return {
    base,
    grpc: `127.0.0.1:${grpcPort}`,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: CHROMIUM_ARGS,
  });
}

export async function screenshot(page, name) {
  const dir = path.resolve(here, "..", process.env.WENDREL_SCREENSHOTS || "../build/screenshots");
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Polls fn (async, in Node) until it gives a truthy value or timeoutMs ends.
export async function waitFor(fn, timeoutMs = 10_000, what = "condition") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// One call of the agent protocol through wendrel-agentsim against the
// centre's plain agent channel, e.g.
//   agentsim(centre, "RegisterHost", 'host_name:"h1" agent_version:"1.0.0"')
export function agentsim(centre, call, request) {
  const bin = process.env.WENDREL_AGENTSIM;
  if (!bin) throw new Error("WENDREL_AGENTSIM is not set (run through ctest)");
  return new Promise((resolve, reject) => {
    execFile(bin, ["--addr", centre.grpc, call, request], (err, stdout, stderr) => {
      if (err) reject(new Error(`agentsim ${call} failed: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}

// A REST call of the centre from Node: the JSON reply, or an error naming
// the status and the reply.
export async function rest(centre, method, path, body, token) {
  const headers = { Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers.Authorization = `Bearer ${token}`;
  const init = { method, headers, body: body === undefined ? undefined : JSON.stringify(body) };
  let res;
  try {
    res = await fetch(`${centre.base}${path}`, init);
  } catch {
    // A kept-alive connection the centre closed as the request went out:
    // once more on a new one (the tests' calls repeat safely).
    res = await fetch(`${centre.base}${path}`, init);
  }
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path} → ${res.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}
