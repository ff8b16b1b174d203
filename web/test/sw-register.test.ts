// Registration of the service worker from the page.
import { describe, expect, it, vi } from "vitest";
import { loadedAssets, registerServiceWorker, type PageScope } from "../src/sw-register";

function page(secure: boolean, resources: string[]) {
  const warn = vi.fn();
  const scope: PageScope = {
    isSecureContext: secure,
    location: { origin: "http://127.0.0.1:8080" },
    performance: { getEntriesByType: () => resources.map((name) => ({ name })) },
    console: { warn },
  };
  return { scope, warn };
}

function host(fail?: Error) {
  const postMessage = vi.fn();
  const register = vi.fn(async () => {
    if (fail) throw fail;
    return {} as ServiceWorkerRegistration;
  });
  const ready = Promise.resolve({ active: { postMessage } } as unknown as ServiceWorkerRegistration);
  return { sw: { serviceWorker: { register, ready } as any }, register, postMessage };
}

describe("service worker registration", () => {
  it("hands the worker the same-origin assets the page loaded", async () => {
    const { scope, warn } = page(true, [
      "http://127.0.0.1:8080/assets/index-a1.js",
      "http://127.0.0.1:8080/assets/plex-2.woff2",
      "http://127.0.0.1:8080/api/v1/hosts",
      "http://127.0.0.1:8080/icon.png",
      "http://other.test/assets/x.js",
      "not a url",
    ]);
    const h = host();
    await registerServiceWorker(h.sw, scope);
    expect(h.register).toHaveBeenCalledWith("/sw.js");
    expect(h.postMessage).toHaveBeenCalledWith({
      type: "cache-shell",
      urls: ["http://127.0.0.1:8080/assets/index-a1.js", "http://127.0.0.1:8080/assets/plex-2.woff2"],
    });
    expect(warn).not.toHaveBeenCalled();
  });

  it("does nothing outside a secure context or without workers", async () => {
    const h = host();
    await registerServiceWorker(h.sw, page(false, []).scope);
    await registerServiceWorker({}, page(true, []).scope);
    expect(h.register).not.toHaveBeenCalled();
  });

  it("warns when registration fails", async () => {
    const { scope, warn } = page(true, []);
    const err = new Error("refused");
    await registerServiceWorker(host(err).sw, scope);
    expect(warn).toHaveBeenCalledWith("[wendrel] service worker registration failed:", err);
  });

  it("lists nothing for a page that loaded no assets", () => {
    expect(loadedAssets(page(true, []).scope)).toEqual([]);
  });
});
