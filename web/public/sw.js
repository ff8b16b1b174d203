// The console's service worker. Its one rule: nothing of the centre's API
// or of anything live is ever answered from a cache. Only the application
// shell is kept, so that an installed console started while the centre is
// unreachable boots and says so, instead of a browser error or old data.
"use strict";

const CACHE = "wendrel-shell-v1";
const SHELL = ["/", "/icon.png", "/manifest.webmanifest"];

// What install did: "pending", then "ok" or "partial"; one "<url>: <failure>"
// per URL that failed; the paths now cached.
const report = { state: "pending", errors: [], cached: [] };

async function cachedPaths(cache) {
  const keys = await cache.keys();
  return keys.map((req) => new URL(req.url).pathname);
}

// Adds one URL; a failure is given back, never thrown, so that one missing
// file does not leave the others out.
async function addOne(cache, url) {
  try {
    await cache.add(url);
    return null;
  } catch (err) {
    return `${url}: ${err && err.message ? err.message : String(err)}`;
  }
}

self.addEventListener("install", (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(CACHE);
      const errors = [];
      for (const url of SHELL) {
        const failed = await addOne(cache, url);
        if (failed) errors.push(failed);
      }
      report.errors = errors;
      report.state = errors.length ? "partial" : "ok";
      report.cached = await cachedPaths(cache);
      await self.skipWaiting();
    })(),
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    (async () => {
      for (const name of await caches.keys()) {
        if (name !== CACHE) await caches.delete(name);
      }
      await self.clients.claim();
    })(),
  );
});

// Paths that always go to the network untouched: the API, the agents'
// downloads, health and the CA certificate.
function passedThrough(url) {
  const p = url.pathname;
  return (
    url.origin !== self.location.origin ||
    p.startsWith("/api/") ||
    p.startsWith("/agent/") ||
    p === "/healthz" ||
    p === "/ca.crt"
  );
}

// The server answers a path without a "." with the shell; only that
// answer may stand in for "/", or opening another page (the console page)
// would replace the cached shell.
function isShell(url, response) {
  const type = response.headers.get("Content-Type") || "";
  return !url.pathname.includes(".") && type.startsWith("text/html");
}

async function assetFirstFromCache(request) {
  const cache = await caches.open(CACHE);
  const hit = await cache.match(request);
  if (hit) return hit;
  const response = await fetch(request);
  if (response.ok) await cache.put(request, response.clone());
  return response;
}

async function navigate(request, url) {
  const cache = await caches.open(CACHE);
  try {
    const response = await fetch(request);
    if (response.ok && isShell(url, response)) await cache.put("/", response.clone());
    return response;
  } catch (err) {
    const shell = await cache.match("/");
    return shell || Response.error();
  }
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (passedThrough(url)) return;
  if (url.pathname.startsWith("/assets/")) {
    event.respondWith(assetFirstFromCache(request));
    return;
  }
  if (request.mode === "navigate") event.respondWith(navigate(request, url));
});

self.addEventListener("message", (event) => {
  const data = event.data || {};
  if (data.type === "report") {
    const port = event.ports && event.ports[0];
    if (port) port.postMessage(report);
    return;
  }
  if (data.type === "cache-shell" && Array.isArray(data.urls)) {
    event.waitUntil(
      (async () => {
        const cache = await caches.open(CACHE);
        for (const url of data.urls) await addOne(cache, url);
      })(),
    );
  }
});
