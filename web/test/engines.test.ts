// The toolchain must run on Debian 12's Node 18 as well as newer ones: every
// package in the lock that states which Node it needs must admit 18.19.
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { satisfies } from "./semver";

const FLOOR = "18.19.0";

describe("engines", () => {
  it("reads the ranges the lock uses", () => {
    const cases: [string, string, boolean][] = [
      [">=18", FLOOR, true],
      [">=18.19", FLOOR, true],
      [">=18.20", FLOOR, false],
      [">= 16", FLOOR, true],
      [">=20.0.0", FLOOR, false],
      ["^18.0.0 || >=20.0.0", FLOOR, true],
      ["^18.0.0 || ^20.0.0 || >=22.0.0", "19.0.0", false],
      ["^10 || ^12 || ^13.7 || ^14 || >=15.0.1", FLOOR, true],
      ["^8.16.0 || ^10.6.0 || >=11.0.0", "10.5.0", false],
      ["^20.9.0 || >=22", FLOOR, false],
      ["18 || 20", FLOOR, true],
      ["16 - 18.18", FLOOR, false],
      ["~18.18.0", FLOOR, false],
      ["<19", FLOOR, true],
      ["*", FLOOR, true],
    ];
    for (const [range, version, want] of cases) {
      expect(satisfies(version, range), `${version} in ${range}`).toBe(want);
    }
  });

  it("every locked package admits Node 18.19", () => {
    const here = path.dirname(new URL(import.meta.url).pathname);
    const pkg = JSON.parse(readFileSync(path.join(here, "../package.json"), "utf8"));
    expect(pkg.engines.node).toBe(">=18.19");
    const lock = JSON.parse(readFileSync(path.join(here, "../package-lock.json"), "utf8"));
    const refused: string[] = [];
    let stated = 0;
    for (const [name, entry] of Object.entries<any>(lock.packages)) {
      const node = entry.engines?.node;
      if (typeof node !== "string") continue;
      stated++;
      if (!satisfies(FLOOR, node)) refused.push(`${name || "(root)"}: ${node}`);
    }
    expect(stated).toBeGreaterThan(0);
    expect(refused).toEqual([]);
  });
});
