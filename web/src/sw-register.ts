// Installs the service worker, then hands it the assets this page loaded:
// the page's first load happens before the worker exists, so this is what
// puts the script, styles and fonts into its cache.

// The parts of the browser registration uses, so that tests can stand in.
export interface WorkerHost {
  serviceWorker?: Pick<ServiceWorkerContainer, "register" | "ready">;
}
export interface PageScope {
  isSecureContext: boolean;
  location: { origin: string };
  performance: { getEntriesByType(type: string): { name: string }[] };
  console: Pick<Console, "warn">;
}

// Every resource the page loaded from its own origin under /assets/.
export function loadedAssets(page: PageScope): string[] {
  const urls: string[] = [];
  for (const entry of page.performance.getEntriesByType("resource")) {
    let url: URL;
    try {
      url = new URL(entry.name);
    } catch {
      continue;
    }
    if (url.origin === page.location.origin && url.pathname.startsWith("/assets/")) {
      urls.push(url.href);
    }
  }
  return urls;
}

// Registers "/sw.js" where the browser offers workers and the page is a
// secure context (HTTPS, or loopback); a failure only warns.
export async function registerServiceWorker(host: WorkerHost, page: PageScope): Promise<void> {
  if (!host.serviceWorker || !page.isSecureContext) return;
  try {
    await host.serviceWorker.register("/sw.js");
    const ready = await host.serviceWorker.ready;
    ready.active?.postMessage({ type: "cache-shell", urls: loadedAssets(page) });
  } catch (err) {
    page.console.warn("[wendrel] service worker registration failed:", err);
  }
}
