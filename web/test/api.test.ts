// The request functions, the API base and the token links.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ApiError,
  apiGet,
  apiSend,
  getToken,
  resolveApiBase,
  setApiBase,
  setToken,
  tokenParam,
  UNAUTH_EVENT,
} from "../src/api/client";
import { wendrelApi } from "../src/api/api";
import { apiLink, consoleLink, dispositionName, inventoryLink } from "../src/api/transfer";

interface Call {
  url: string;
  init: RequestInit;
}

// A fetch that records its calls and answers with the given status and body.
function stubFetch(status: number, body?: unknown, statusText = "") {
  const calls: Call[] = [];
  const text = body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      calls.push({ url, init });
      return new Response(status === 204 ? null : text, { status, statusText });
    }),
  );
  return calls;
}

// Header names in lower case, as HTTP compares them.
function headersOf(c: Call): Record<string, string> {
  const h = c.init.headers as Record<string, string>;
  return Object.fromEntries(Object.entries(h ?? {}).map(([k, v]) => [k.toLowerCase(), v]));
}

let unauth = 0;
const onUnauth = () => unauth++;

beforeEach(() => {
  setApiBase("http://centre.test");
  localStorage.clear();
  setToken("");
  unauth = 0;
  window.addEventListener(UNAUTH_EVENT, onUnauth);
});

afterEach(() => {
  window.removeEventListener(UNAUTH_EVENT, onUnauth);
  vi.unstubAllGlobals();
});

describe("apiGet", () => {
  it.each([
    ["with a token", "t0k", { accept: "application/json", authorization: "Bearer t0k" }],
    ["without a token", "", { accept: "application/json" }],
  ])("sends Accept and the bearer token %s", async (_name, token, want) => {
    setToken(token);
    const calls = stubFetch(200, []);
    await apiGet("/api/v1/hosts");
    expect(calls[0].url).toBe("http://centre.test/api/v1/hosts");
    expect(headersOf(calls[0])).toEqual(want);
    expect(calls[0].init.method ?? "GET").toBe("GET");
  });

  it.each([
    // path, status, message, token kept, unauth raised
    ["/api/v1/hosts", 401, "/api/v1/hosts → 401", false, 1],
    ["/api/v1/auth/me", 401, "/api/v1/auth/me → 401", false, 1],
    ["/api/v1/hosts", 403, "/api/v1/hosts → 403", true, 0],
    ["/api/v1/runbooks", 501, "/api/v1/runbooks → 501", true, 0],
    ["/api/v1/hosts", 500, "/api/v1/hosts → 500", true, 0],
  ])("%s answering %i fails with %j", async (path, status, message, kept, raised) => {
    setToken("abc");
    stubFetch(status, { error: "nope" });
    const err = await apiGet(path).catch((e: ApiError) => e) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe(message);
    expect(err.status).toBe(status);
    expect(err.body).toEqual({ error: "nope" });
    expect(getToken()).toBe(kept ? "abc" : "");
    expect(localStorage.getItem("wendrel.token")).toBe(kept ? "abc" : null);
    expect(unauth).toBe(raised);
  });
});

describe("apiSend", () => {
  it.each([
    ["POST", { a: 1 }, "CreateSite", '{"a":1}', "CreateSite"],
    ["PUT", { b: "x" }, undefined, '{"b":"x"}', undefined],
    ["DELETE", undefined, undefined, undefined, undefined],
    ["POST", {}, undefined, "{}", undefined],
    ["GET", { ignored: true }, undefined, undefined, undefined],
    ["HEAD", { ignored: true }, undefined, undefined, undefined],
  ])("%s with body %j and action %s", async (method, value, action, body, header) => {
    setToken("t");
    const calls = stubFetch(200, { ok: true });
    await apiSend(method, "/api/v1/x", value, action);
    const c = calls[0];
    expect(c.init.method).toBe(method);
    expect(c.init.body).toBe(body);
    const h = headersOf(c);
    expect(h["content-type"]).toBe("application/json");
    expect(h.accept).toBe("application/json");
    expect(h.authorization).toBe("Bearer t");
    expect(h["x-wendrel-action"]).toBe(header);
  });

  it.each([
    // path, status, body, statusText, message, token cleared and event raised
    ["/api/v1/hosts/a", 401, { error: "authentication required" }, "Unauthorized", "authentication required", true],
    ["/api/v1/auth/login", 401, { error: "invalid username or password" }, "Unauthorized", "invalid username or password", false],
    ["/api/v1/auth/bootstrap", 401, undefined, "Unauthorized", "401 Unauthorized", false],
    ["/api/v1/hosts/a", 409, { error: "iSCSI target claimed" }, "Conflict", "iSCSI target claimed", false],
    ["/api/v1/hosts/a", 400, "not json", "Bad Request", "400 Bad Request", false],
    ["/api/v1/hosts/a", 500, { error: "" }, "Internal Server Error", "500 Internal Server Error", false],
    ["/api/v1/hosts/a", 502, { message: "x" }, "Bad Gateway", "502 Bad Gateway", false],
  ])("%s answering %i fails with %j", async (path, status, body, statusText, message, cleared) => {
    setToken("keep");
    stubFetch(status, body, statusText);
    const err = await apiSend("POST", path, {}).catch((e: ApiError) => e) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe(message);
    expect(err.status).toBe(status);
    expect(getToken()).toBe(cleared ? "" : "keep");
    expect(unauth).toBe(cleared ? 1 : 0);
  });

  it("carries the body and its problems", async () => {
    const body = { error: "runbook has problems", problems: [{ vm: "a", problem: "no replica" }] };
    stubFetch(400, body, "Bad Request");
    const err = await apiSend("POST", "/api/v1/runbooks/r/run", {}).catch((e: ApiError) => e) as ApiError;
    expect(err.message).toBe("runbook has problems");
    expect(err.body).toEqual(body);
    expect(err.problems).toEqual(body.problems);
    stubFetch(400, { error: "plain" });
    const plain = await apiSend("POST", "/api/v1/x", {}).catch((e: ApiError) => e) as ApiError;
    expect(plain.problems).toBeUndefined();
  });

  it("gives nothing for 204 and the JSON otherwise", async () => {
    stubFetch(204);
    expect(await apiSend("POST", "/api/v1/jobs/1/cancel", {})).toBeUndefined();
    stubFetch(202, { id: "j1" });
    expect(await apiSend("POST", "/api/v1/jobs", {})).toEqual({ id: "j1" });
  });
});

describe("links", () => {
  it.each([
    ["", "?", ""],
    ["a b/c+d", "?", "?token=a%20b%2Fc%2Bd"],
    ["abc", "&", "&token=abc"],
  ])("tokenParam with token %j and prefix %j", (token, prefix, want) => {
    setToken(token);
    expect(tokenParam(prefix)).toBe(want);
  });

  it.each([
    ["", undefined, "http://centre.test/api/v1/export/inventory.xlsx"],
    ["tk", undefined, "http://centre.test/api/v1/export/inventory.xlsx?token=tk"],
    ["tk", "cluster:c 1", "http://centre.test/api/v1/export/inventory.xlsx?scope=cluster%3Ac%201&token=tk"],
    ["", "host:h1", "http://centre.test/api/v1/export/inventory.xlsx?scope=host%3Ah1"],
  ])("the workbook link with token %j and scope %j", (token, scope, want) => {
    setToken(token);
    expect(inventoryLink(scope)).toBe(want);
  });

  it("names go through encodeURIComponent in paths and console links", async () => {
    setToken("tk");
    expect(apiLink("/api/v1/hosts/a/rdp")).toBe("http://centre.test/api/v1/hosts/a/rdp?token=tk");
    expect(wendrelApi.hostExportLink("h/1 x")).toBe("http://centre.test/api/v1/hosts/h%2F1%20x/export?token=tk");
    expect(consoleLink({ vm: "web 1" })).toBe(
      `/vm-console.html?vm=web%201&api=${encodeURIComponent(location.origin)}&token=tk`,
    );
    const calls = stubFetch(200, {});
    await wendrelApi.ackAlarm("host-offline", "h/1");
    await wendrelApi.putHost("a?b", {}, "AssignSite");
    expect(calls.map((c) => c.url)).toEqual([
      "http://centre.test/api/v1/alarms/host-offline/h%2F1/ack",
      "http://centre.test/api/v1/hosts/a%3Fb",
    ]);
    expect(headersOf(calls[1])["x-wendrel-action"]).toBe("AssignSite");
  });

  it.each([
    [null, "wendrel-db.tar"],
    ['attachment; filename="wendrel-db-2024.tar"', "wendrel-db-2024.tar"],
    ["attachment; filename=plain.tar", "plain.tar"],
    ["attachment; filename*=UTF-8''caf%C3%A9.tar", "café.tar"],
    ["attachment", "wendrel-db.tar"],
  ])("Content-Disposition %j names %j", (header, want) => {
    expect(dispositionName(header, "wendrel-db.tar")).toBe(want);
  });

  it("reads /healthz without credentials or a token", async () => {
    setToken("secret");
    const calls = stubFetch(200, { version: "1.2.3" });
    expect(await wendrelApi.health()).toEqual({ version: "1.2.3" });
    expect(calls[0].url).toBe("http://centre.test/healthz");
    expect(calls[0].init.credentials).toBe("omit");
    expect(headersOf(calls[0]).authorization).toBeUndefined();
  });
});

describe("the API base is the page's own origin", () => {
  const own = "http://127.0.0.1:8080";
  it.each([
    ["", undefined, own],
    ["?api=http://127.0.0.1:8080", undefined, own],
    ["?api=http://127.0.0.1:8080/", undefined, own],
    ["?api=http://127.0.0.1:9999", undefined, own],
    ["?api=https://evil.example", undefined, own],
    ["?api=//evil.example", undefined, own],
    ["?api=javascript:alert(1)", undefined, own],
    ["?api=not%20a%20url", undefined, own],
    ["", "http://evil.example:8080", own],
    ["", "http://127.0.0.1:8080/", own],
    ["", 42, own],
    ["?api=http://localhost:8080", undefined, own],
  ])("search %j with preset %j gives %s", (search, preset, want) => {
    expect(resolveApiBase({ origin: own, search }, preset)).toBe(want);
  });
});
