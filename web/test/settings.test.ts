// What the settings pages and the storage browser send: each save's member
// set, the directory body, credential data by type, the saved file's name,
// the escrow verify body and the browser's folder moves.
import { describe, expect, it } from "vitest";
import { ApiError } from "../src/api/client";
import { dispositionName } from "../src/api/transfer";
import { refusal } from "../src/state/roles";
import {
  alarmsBody,
  certNamesBody,
  credentialBody,
  directoryBody,
  directoryTestBody,
  domainBody,
  escrowVerifyBody,
  idleBody,
  type AlarmForm,
  type DirectoryForm,
} from "../src/ui/settings/bodies";
import { loadFailure } from "../src/ui/settings/common";
import { credentialMembers } from "../src/ui/settings/CredentialPick";
import { orphanKey } from "../src/ui/settings/Leftovers";
import { childPath, isRoot, parentPath } from "../src/ui/storagePaths";

const alarmForm: AlarmForm = {
  alarmWebhookURL: " https://hooks.test/a ",
  smtpAddr: "smtp.test:25",
  smtpFrom: "centre@test",
  smtpTo: "ops@test",
  smtpUser: "mailer",
  smtpPassword: { kind: "keep" },
};

describe("each save sends only its page's members", () => {
  it.each([
    ["idle time-out", idleBody("45"), { idleTimeoutMinutes: 45 }],
    ["idle time-out off", idleBody(" 0 "), { idleTimeoutMinutes: 0 }],
    [
      "domain & DNS",
      domainBody("10.0.0.53\n\n 10.0.0.54 \n", "hostadmin", true),
      { dnsServers: ["10.0.0.53", "10.0.0.54"], consoleCredential: "hostadmin", adLeastPrivilegeAcknowledged: true },
    ],
    ["domain & DNS cleared", domainBody("  \n", "", false), { dnsServers: [], consoleCredential: "", adLeastPrivilegeAcknowledged: false }],
    ["console certificate names", certNamesBody("centre.lab\n10.0.0.5\n"), { serverCertNames: ["centre.lab", "10.0.0.5"] }],
  ])("%s", (_what, body, want) => {
    // Exactly these keys, so absent members leave other settings alone.
    expect(body).toStrictEqual(want);
  });

  it.each(["", "abc", "-1", "1.5", "30m"])("idle time-out %j is refused before sending", (text) => {
    expect(typeof idleBody(text)).toBe("string");
  });

  it.each([
    // the stored password's edit, the member sent (undefined: none)
    [{ kind: "keep" } as const, undefined],
    [{ kind: "set", value: "" } as const, undefined],
    [{ kind: "set", value: "n3w pass" } as const, "n3w pass"],
    [{ kind: "remove" } as const, ""],
  ])("alarms with smtpPassword %j sends %j", (edit, want) => {
    const body = alarmsBody({ ...alarmForm, smtpPassword: edit });
    expect(Object.keys(body).sort()).toEqual(
      ["alarmWebhookURL", "smtpAddr", "smtpFrom", "smtpTo", "smtpUser", ...(want === undefined ? [] : ["smtpPassword"])].sort(),
    );
    expect(body.smtpPassword).toBe(want);
    expect(body.alarmWebhookURL).toBe("https://hooks.test/a");
  });
});

const dirForm: DirectoryForm = {
  enabled: true,
  url: " ldaps://dc1.test ",
  startTLS: false,
  caCertPEM: "",
  baseDN: "dc=test",
  bindDN: "cn=svc,dc=test",
  userFilter: "",
  adminGroups: "cn=admins,dc=test\n\n  cn=root,dc=test  \r\n",
  operatorGroups: "",
  readOnlyGroups: "cn=readers,dc=test",
  bindPassword: "",
  clearBindPassword: false,
};

describe("the directory body", () => {
  it.each([
    ["an empty password is left out", { bindPassword: "" }, undefined],
    ["a typed password is sent", { bindPassword: "s3cret" }, "s3cret"],
    ["clear sends an empty password", { clearBindPassword: true, bindPassword: "ignored" }, ""],
  ])("%s", (_what, change, want) => {
    const body = directoryBody({ ...dirForm, ...change });
    expect("bindPassword" in body).toBe(want !== undefined);
    expect(body.bindPassword).toBe(want);
  });

  it("sends group lines as lists and trims the texts", () => {
    const body = directoryBody(dirForm);
    expect(body.adminGroups).toEqual(["cn=admins,dc=test", "cn=root,dc=test"]);
    expect(body.operatorGroups).toEqual([]);
    expect(body.readOnlyGroups).toEqual(["cn=readers,dc=test"]);
    expect(body.url).toBe("ldaps://dc1.test");
    expect(body.enabled).toBe(true);
  });

  it.each([
    ["no sign-in to try", "", "", {}],
    ["a sign-in to try", " alice ", "pw", { login: "alice", password: "pw" }],
  ])("the test body with %s", (_what, login, password, extra) => {
    // A clear never reaches a test: testing changes nothing stored.
    const body = directoryTestBody({ ...dirForm, clearBindPassword: true }, login, password);
    expect(body).toStrictEqual({ ...directoryBody(dirForm), ...extra });
  });
});

describe("credentials", () => {
  it.each([
    ["DomainCredential", { username: "LAB\\a", password: "p", productKey: "x" }, { username: "LAB\\a", password: "p" }],
    ["LocalCredential", { username: "a" }, { username: "a", password: "" }],
    ["GuestCredential", { username: "g", password: "q" }, { username: "g", password: "q" }],
    ["CHAPCredential", { username: "c", password: "chap-secret-12" }, { username: "c", password: "chap-secret-12" }],
    ["BMCCredential", { username: "root", password: "calvin" }, { username: "root", password: "calvin" }],
    ["ProductKey", { productKey: "AAAAA-BBBBB", username: "stray" }, { productKey: "AAAAA-BBBBB" }],
  ])("%s holds its own keys", (type, values, data) => {
    expect(credentialBody(type, values)).toStrictEqual({ type, data });
  });

  it.each([
    [{ credentialSecret: "hostadmin", username: "u", password: "p" }, { credentialSecret: "hostadmin" }],
    [{ credentialSecret: "", username: "u", password: "p" }, { username: "u", password: "p" }],
    [{ credentialSecret: "", username: "", password: "" }, {}],
  ])("a host credential %j is sent as %j", (choice, want) => {
    expect(credentialMembers(choice)).toStrictEqual(want);
  });
});

describe("downloads and the escrow check", () => {
  it.each([
    [null, "wendrel-db.tar"],
    ['attachment; filename="wendrel-db-recovery-20240101.tar"', "wendrel-db-recovery-20240101.tar"],
    ["attachment; filename*=UTF-8''wendrel%20db.tar; filename=\"fallback.tar\"", "wendrel db.tar"],
    ['attachment; filename=""', "wendrel-db.tar"],
    ["inline", "wendrel-db.tar"],
  ])("Content-Disposition %j saves as %j", (header, want) => {
    expect(dispositionName(header, "wendrel-db.tar")).toBe(want);
  });

  it("embeds the file's object as escrow", () => {
    const file = JSON.stringify({ format: "wendrel-key-escrow", version: 1, sealed: "abc" });
    expect(escrowVerifyBody("pass phrase", file)).toStrictEqual({
      passphrase: "pass phrase",
      escrow: { format: "wendrel-key-escrow", version: 1, sealed: "abc" },
    });
  });

  it.each([
    ["not JSON", "{oops", /^The file is not JSON: /],
    ["an array", "[1,2]", /^The file is not a key escrow file/],
    ["a string", '"x"', /^The file is not a key escrow file/],
    ["null", "null", /^The file is not a key escrow file/],
  ])("a file that is %s is refused before sending", (_what, text, want) => {
    const got = escrowVerifyBody("p", text);
    expect(typeof got).toBe("string");
    expect(got).toMatch(want);
  });
});

describe("a page's failed read", () => {
  it.each([
    [new ApiError("/api/v1/certs → 503", 503, { error: "certificate authority unavailable" }), "certificate authority unavailable"],
    [new ApiError("/api/v1/orphans → 501", 501, { error: "" }), "/api/v1/orphans → 501"],
    [new ApiError("/api/v1/isos → 502", 502, "Bad Gateway"), "/api/v1/isos → 502"],
    [new Error("Failed to fetch"), "Failed to fetch"],
  ])("%s reads %j", (err, want) => {
    expect(loadFailure(err)).toBe(want);
  });
});

describe("roles", () => {
  it("an operator sees the administrators' reason", () => {
    expect(refusal("operator", "admin")).toBe("Your role (operator) does not permit this — it is reserved to administrators.");
    expect(refusal("operator", "write")).toBe("");
    expect(refusal("admin", "admin")).toBe("");
  });
});

describe("leftovers", () => {
  it("identities differing only in letter case are one", () => {
    expect(orphanKey({ kind: "dvport", name: "P1", clusterName: "C1" })).toBe(orphanKey({ kind: "dvport", name: "p1", clusterName: "c1" }));
    expect(orphanKey({ kind: "dvport", name: "p1", clusterName: "c1" })).not.toBe(orphanKey({ kind: "dvport", name: "p1", hostName: "c1" }));
  });
});

describe("storage browser paths", () => {
  const roots = ["C:\\ClusterStorage", "E:"];
  it.each([
    ["", "E:", "E:"],
    ["E:", "ISOs", "E:\\ISOs"],
    ["E:\\", "ISOs", "E:\\ISOs"],
    ["C:\\ClusterStorage\\Volume1", "VHDs", "C:\\ClusterStorage\\Volume1\\VHDs"],
  ])("child of %j named %j is %j", (folder, name, want) => {
    expect(childPath(folder, name)).toBe(want);
  });

  it.each([
    ["E:\\ISOs\\old", "E:\\ISOs"],
    ["E:\\ISOs", "E:"],
    ["E:", ""],
    ["e:\\", ""],
    ["C:\\ClusterStorage\\Volume1", "C:\\ClusterStorage"],
    ["C:\\ClusterStorage", ""],
    ["", ""],
  ])("above %j is %j", (path, want) => {
    expect(parentPath(path, roots)).toBe(want);
  });

  it.each([
    ["E:\\", true],
    ["c:\\clusterstorage", true],
    ["E:\\ISOs", false],
  ])("%j is a root: %s", (path, want) => {
    expect(isRoot(path, roots)).toBe(want);
  });
});
