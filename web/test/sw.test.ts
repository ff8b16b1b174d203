// @vitest-environment node
// The service worker's rules, run in a stand-in worker scope: a cache store
// in memory and a scripted network.
import { readFileSync } from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, it } from "vitest";

const ORIGIN = "https://centre.test";
const source = readFileSync(
  path.join(path.dirname(new URL(import.meta.url).pathname), "../public/sw.js"),
  "utf8",
);

// One cache: keys are absolute URLs. It has no addAll on purpose: the
// worker must add the shell one URL at a time.
class FakeCache {
  entries = new Map<string, Response>();
  constructor(private net: (url: string) => Promise<Response>) {}
  private key(req: string | Request) {
    return new URL(typeof req === "string" ? req : req.url, ORIGIN).href;
  }
  async add(req: string) {
    const res = await this.net(this.key(req));
    if (!res.ok) throw new TypeError(`bad response ${res.status}`);
    this.entries.set(this.key(req), res);
  }
  async put(req: string | Request, res: Response) {
    this.entries.set(this.key(req), res);
  }
  async match(req: string | Request) {
    return this.entries.get(this.key(req))?.clone();
  }
  async keys() {
    return [...this.entries.keys()].map((url) => new Request(url));
  }
  paths() {
    return [...this.entries.keys()].map((u) => new URL(u).pathname).sort();
  }
}

type Listener = (event: any) => void;

function load(routes: Record<string, () => Response>) {
  const requested: string[] = [];
  let offline = false;
  const net = async (url: string) => {
    requested.push(new URL(url).pathname);
    if (offline) throw new TypeError("Failed to fetch");
    const make = routes[new URL(url).pathname];
    return make ? make() : new Response("404 page not found\n", { status: 404 });
  };
  const stores = new Map<string, FakeCache>();
  const caches = {
    async open(name: string) {
      if (!stores.has(name)) stores.set(name, new FakeCache(net));
      return stores.get(name)!;
    },
    async keys() {
      return [...stores.keys()];
    },
    async delete(name: string) {
      return stores.delete(name);
    },
  };
  const listeners: Record<string, Listener> = {};
  const calls: string[] = [];
  const self = {
    location: { origin: ORIGIN },
    addEventListener: (type: string, fn: Listener) => (listeners[type] = fn),
    skipWaiting: async () => void calls.push("skipWaiting"),
    clients: { claim: async () => void calls.push("claim") },
  };
  const fetch = (req: Request | string) => net(typeof req === "string" ? req : req.url);
  new Function("self", "caches", "fetch", source)(self, caches, fetch);

  // Dispatches one event and waits for what it handed to waitUntil or
  // respondWith; gives the answer, or undefined when it was not taken.
  async function dispatch(type: string, fields: object = {}) {
    let pending: Promise<unknown> = Promise.resolve();
    let answer: Promise<Response> | undefined;
    listeners[type]({
      ...fields,
      waitUntil: (p: Promise<unknown>) => (pending = p),
      respondWith: (p: Promise<Response>) => (answer = p),
    });
    await pending;
    return answer ? await answer : undefined;
  }
  function request(url: string, init: { method?: string; mode?: string } = {}) {
    const req = new Request(new URL(url, ORIGIN).href, { method: init.method ?? "GET" });
    // Node's Request cannot be made with mode "navigate"; the worker reads
    // only the field.
    return Object.defineProperty(req, "mode", { value: init.mode ?? "cors" });
  }
  async function report() {
    let got: any;
    await dispatch("message", { data: { type: "report" }, ports: [{ postMessage: (m: any) => (got = m) }] });
    return got;
  }
  return {
    dispatch,
    request,
    report,
    calls,
    requested,
    stores,
    shell: () => stores.get("wendrel-shell-v1")!,
    goOffline: () => (offline = true),
  };
}

const html = (body: string) => () =>
  new Response(body, { headers: { "Content-Type": "text/html; charset=utf-8" } });
const SITE = {
  "/": html("<title>shell</title>"),
  "/hosts/h1": html("<title>shell, fresh</title>"),
  "/vm-console.html": html("<title>Console</title>"),
  "/icon.png": () => new Response("png", { headers: { "Content-Type": "image/png" } }),
  "/manifest.webmanifest": () => new Response("{}"),
  "/assets/index-a1.js": () => new Response("js"),
  "/api/v1/hosts": () => new Response("[]"),
};

describe("service worker", () => {
  let sw: ReturnType<typeof load>;
  beforeEach(() => {
    sw = load(SITE);
  });

  it("installs the shell and reports ok", async () => {
    expect((await sw.report()).state).toBe("pending");
    await sw.dispatch("install");
    expect(sw.shell().paths()).toEqual(["/", "/icon.png", "/manifest.webmanifest"]);
    expect(await sw.report()).toEqual({
      state: "ok",
      errors: [],
      cached: ["/", "/icon.png", "/manifest.webmanifest"],
    });
    expect(sw.calls).toEqual(["skipWaiting"]);
  });

  it("keeps what it could when one shell file fails", async () => {
    const partial = load({ ...SITE, "/icon.png": () => new Response("", { status: 500 }) });
    await partial.dispatch("install");
    const r = await partial.report();
    expect(r.state).toBe("partial");
    expect(r.errors).toEqual(["/icon.png: bad response 500"]);
    expect(r.cached.sort()).toEqual(["/", "/manifest.webmanifest"]);
  });

  it("drops every other cache on activation and claims the pages", async () => {
    sw.stores.set("old-v0", {} as FakeCache);
    await sw.dispatch("install");
    await sw.dispatch("activate");
    expect([...sw.stores.keys()]).toEqual(["wendrel-shell-v1"]);
    expect(sw.calls).toEqual(["skipWaiting", "claim"]);
  });

  it("leaves the API, the agents' files and other origins to the network", async () => {
    const untouched: [string, { method?: string; mode?: string }][] = [
      ["/api/v1/hosts", {}],
      ["/api/v1/hosts", { mode: "navigate" }],
      ["/agent/wendrel-agent.exe", { mode: "navigate" }],
      ["/healthz", { mode: "navigate" }],
      ["/ca.crt", { mode: "navigate" }],
      ["https://elsewhere.test/assets/x.js", {}],
      ["/assets/index-a1.js", { method: "POST" }],
      ["/icon.png", {}],
      ["/sw.js", {}],
    ];
    for (const [url, init] of untouched) {
      expect(await sw.dispatch("fetch", { request: sw.request(url, init) }), url).toBeUndefined();
    }
    expect(sw.stores.size).toBe(0);
  });

  it("answers assets from the cache first and stores only good answers", async () => {
    const first = await sw.dispatch("fetch", { request: sw.request("/assets/index-a1.js") });
    expect(await first!.text()).toBe("js");
    expect(sw.shell().paths()).toEqual(["/assets/index-a1.js"]);
    sw.goOffline();
    const again = await sw.dispatch("fetch", { request: sw.request("/assets/index-a1.js") });
    expect(await again!.text()).toBe("js");

    const missing = load(SITE);
    const gone = await missing.dispatch("fetch", { request: missing.request("/assets/old-1.js") });
    expect(gone!.status).toBe(404);
    expect(missing.shell().paths()).toEqual([]);
  });

  it("stores only the shell under / and falls back to it offline", async () => {
    await sw.dispatch("install");
    const console = await sw.dispatch("fetch", {
      request: sw.request("/vm-console.html", { mode: "navigate" }),
    });
    expect(await console!.text()).toBe("<title>Console</title>");
    expect(await (await sw.shell().match("/"))!.text()).toBe("<title>shell</title>");

    await sw.dispatch("fetch", { request: sw.request("/hosts/h1", { mode: "navigate" }) });
    expect(await (await sw.shell().match("/"))!.text()).toBe("<title>shell, fresh</title>");

    sw.goOffline();
    const offline = await sw.dispatch("fetch", {
      request: sw.request("/clusters/c1", { mode: "navigate" }),
    });
    expect(await offline!.text()).toBe("<title>shell, fresh</title>");

    const empty = load(SITE);
    empty.goOffline();
    const none = await empty.dispatch("fetch", {
      request: empty.request("/", { mode: "navigate" }),
    });
    expect(none!.type).toBe("error");
  });

  it("caches the page's assets on request, skipping failures", async () => {
    await sw.dispatch("message", {
      data: { type: "cache-shell", urls: ["/assets/index-a1.js", "/assets/gone.css"] },
    });
    expect(sw.shell().paths()).toEqual(["/assets/index-a1.js"]);
  });
});
