// Files to and from the centre outside the JSON calls: links that carry the
// token in their query (the browser follows them itself), downloads that
// need the Authorization header and are saved from the reply, and uploads
// of raw files with progress.
import { ApiError, failureText, getApiBase, getToken, lostSession, tokenParam } from "./client";

// An absolute link to an API path with its query and the token. query
// values are URL-encoded; empty values are left out.
export function apiLink(path: string, query: Record<string, string | undefined> = {}): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(query)) {
    if (v !== undefined && v !== "") parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(v)}`);
  }
  const q = parts.join("&");
  const tok = tokenParam(q ? "&" : "");
  const all = q + tok;
  return `${getApiBase()}${path}${all ? `?${all}` : ""}`;
}

// The inventory workbook: the whole fleet, or a scope "cluster:<name>" or
// "host:<name>".
export function inventoryLink(scope?: string): string {
  return apiLink("/api/v1/export/inventory.xlsx", { scope });
}

// The console page of a VM or a host, in a window of its own. api is the
// page's own origin, the only base the console page accepts.
export function consoleLink(target: { vm: string } | { host: string }): string {
  const q: string[] = [];
  if ("vm" in target) q.push(`vm=${encodeURIComponent(target.vm)}`);
  else q.push(`host=${encodeURIComponent(target.host)}`);
  q.push(`api=${encodeURIComponent(location.origin)}`);
  const tok = tokenParam("&");
  return `/vm-console.html?${q.join("&")}${tok}`;
}

// The file name a Content-Disposition header gives, or the fallback.
export function dispositionName(header: string | null, fallback: string): string {
  if (!header) return fallback;
  const star = header.match(/filename\*\s*=\s*(?:UTF-8'')?([^;]+)/i);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim().replace(/^"|"$/g, ""));
    } catch {
      // fall through to the plain form
    }
  }
  const plain = header.match(/filename\s*=\s*("([^"]*)"|[^;]+)/i);
  const name = plain ? (plain[2] ?? plain[1]).trim() : "";
  return name || fallback;
}

function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

async function failure(res: Response): Promise<ApiError> {
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    body = undefined;
  }
  if (res.status === 401) lostSession();
  return new ApiError(failureText(res.status, res.statusText, body), res.status, body);
}

async function fetchAndSave(path: string, init: RequestInit, fallbackName: string): Promise<string> {
  const headers = new Headers(init.headers);
  const t = getToken();
  if (t) headers.set("Authorization", `Bearer ${t}`);
  const res = await fetch(getApiBase() + path, { ...init, headers });
  if (!res.ok) throw await failure(res);
  const name = dispositionName(res.headers.get("Content-Disposition"), fallbackName);
  saveBlob(await res.blob(), name);
  return name;
}

// The database dump archive, scope "recovery" unless another is given.
export function downloadDatabaseBackup(scope = "recovery"): Promise<string> {
  return fetchAndSave(`/api/v1/backup/database.tar?scope=${encodeURIComponent(scope)}`, {}, "wendrel-db.tar");
}

// The key escrow file, sealed under the operator's passphrase.
export function downloadKeyEscrow(passphrase: string, confirm: string): Promise<string> {
  return fetchAndSave(
    "/api/v1/backup/key-escrow",
    {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ passphrase, confirm }),
    },
    "wendrel-key-escrow.json",
  ).then(() => "wendrel-key-escrow.json");
}

// An upload of one raw file with the Authorization header. onProgress gets
// the share sent, 0..1. The reply's JSON is the result.
export function uploadFile(
  path: string,
  file: Blob,
  onProgress?: (fraction: number) => void,
  method = "POST",
): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, getApiBase() + path);
    const t = getToken();
    if (t) xhr.setRequestHeader("Authorization", `Bearer ${t}`);
    xhr.setRequestHeader("Accept", "application/json");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.total ? e.loaded / e.total : 1);
    };
    xhr.onerror = () => reject(new ApiError("network error during upload", 0, undefined));
    xhr.onload = () => {
      let body: unknown;
      try {
        body = xhr.responseText ? JSON.parse(xhr.responseText) : undefined;
      } catch {
        body = xhr.responseText;
      }
      if (xhr.status === 401) lostSession();
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress?.(1);
        resolve(body);
        return;
      }
      reject(new ApiError(failureText(xhr.status, xhr.statusText, body), xhr.status, body));
    };
    xhr.send(file);
  });
}
