// The console as a browser gets it from the centre: the service worker
// installs, caches only the shell and its assets, keeps the shell when
// another page is opened, and boots the console with the centre down.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, screenshot, startCentre, waitFor } from "./harness.mjs";

const CACHE = "wendrel-shell-v1";
const TITLE = "Wendrel — Hyper-V Control Plane";

let centre;
let browser;

before(async () => {
  centre = await startCentre();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await centre?.stop();
});

// The cached paths, in the page's origin.
function cachedPaths(page) {
  return page.evaluate(async (name) => {
    const cache = await caches.open(name);
    return (await cache.keys()).map((r) => new URL(r.url).pathname).sort();
  }, CACHE);
}

// The cached "/" as text, or null.
function cachedShell(page) {
  return page.evaluate(async (name) => {
    const hit = await (await caches.open(name)).match("/");
    return hit ? hit.text() : null;
  }, CACHE);
}

test("the console installs, works offline and keeps its shell", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${centre.base}/`);
  assert.equal(await page.title(), TITLE);

  // The worker activates and takes the page over.
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
  await waitFor(() => page.evaluate(() => !!navigator.serviceWorker.controller), 10_000, "controller");

  // Live answers go past the worker and are never cached.
  const statuses = await page.evaluate(async () => [
    (await fetch("/api/v1/hosts")).status,
    (await fetch("/healthz")).status,
  ]);
  assert.deepEqual(statuses, [401, 200]);

  const script = await page.evaluate(
    () => new URL(document.querySelector('script[type="module"]').src).pathname,
  );
  assert.match(script, /^\/assets\/index-[A-Za-z0-9_-]+\.js$/);
  const paths = await waitFor(
    async () => {
      const p = await cachedPaths(page);
      return p.includes(script) ? p : null;
    },
    10_000,
    "the hashed script in the cache",
  );
  for (const want of ["/", "/icon.png", "/manifest.webmanifest", script]) {
    assert.ok(paths.includes(want), `${want} cached: ${paths}`);
  }
  assert.ok(!paths.some((p) => p.startsWith("/api/") || p === "/healthz"), `${paths}`);

  const report = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = (e) => resolve(e.data);
        navigator.serviceWorker.controller.postMessage({ type: "report" }, [channel.port2]);
      }),
  );
  assert.equal(report.state, "ok", JSON.stringify(report));
  assert.deepEqual(report.errors, []);

  // Opening another page under the worker leaves the cached shell alone.
  await page.goto(`${centre.base}/vm-console.html`);
  assert.equal(await page.title(), "Console — (no VM)");
  const shell = await cachedShell(page);
  assert.ok(shell?.includes(`<title>${TITLE}</title>`), "cached / is still the shell");
  assert.ok(shell.includes('<div id="root"></div>'));

  // A navigation to an application path stores the shell again.
  await page.evaluate((name) => caches.open(name).then((c) => c.delete("/")), CACHE);
  await page.goto(`${centre.base}/hosts/h1`);
  assert.ok((await cachedShell(page))?.includes(`<title>${TITLE}</title>`), "refreshed by /hosts/h1");

  // The console page with its library, in a context the worker never saw.
  const fresh = await browser.newContext();
  const consolePage = await fresh.newPage();
  const errors = [];
  consolePage.on("console", (msg) => msg.type() === "error" && errors.push(msg.text()));
  consolePage.on("pageerror", (err) => errors.push(String(err)));
  await consolePage.goto(`${centre.base}/vm-console.html`);
  assert.equal(await consolePage.evaluate(() => window.Guacamole?.API_VERSION), "1.5.0");
  assert.deepEqual(errors, []);
  await fresh.close();

  // With the centre gone, a reload still boots the shell.
  await centre.stop();
  await page.reload();
  assert.equal(await page.title(), TITLE);
  assert.equal(await page.locator("#root").count(), 1);
  await screenshot(page, "serving-offline");
  await context.close();
});
