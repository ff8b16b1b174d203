// The console's record types follow the centre's record declarations.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
// @ts-expect-error: a plain Node script without type declarations
import { generate, outFile } from "../scripts/gen-types.mjs";

describe("records.gen.ts", () => {
  it("matches the C++ record declarations (run `node scripts/gen-types.mjs` in web/ when it does not)", () => {
    expect(readFileSync(outFile, "utf8")).toBe(generate());
  });
});
