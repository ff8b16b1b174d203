// @vitest-environment node
// The tree check of the build: what it must refuse.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error: a plain script without type declarations
import { checkDist, TOP_LEVEL, VENDOR } from "../scripts/check-dist.mjs";

const SHELL =
  '<script type="module" crossorigin src="/assets/index-Ab_1-x.js"></script>' +
  '<link rel="stylesheet" crossorigin href="/assets/index-Q9_z.css">';
const CSS =
  '@font-face{font-family:"IBM Plex Sans";font-weight:400;src:url(/assets/plex-1.woff2) format("woff2")}' +
  '@font-face{font-family:Syncopate;font-weight:700;src:url(/assets/syncopate-2.woff2) format("woff2")}';

type Tree = Record<string, string | null>;

function goodTree(): Tree {
  const tree: Tree = {};
  for (const f of TOP_LEVEL) tree[f] = "x";
  tree["index.html"] = SHELL;
  tree[VENDOR] = "window.Guacamole={}";
  tree["assets/index-Ab_1-x.js"] = "js";
  tree["assets/index-Q9_z.css"] = CSS;
  tree["assets/plex-1.woff2"] = "font";
  tree["assets/syncopate-2.woff2"] = "font";
  return tree;
}

const dirs: string[] = [];
afterEach(() => {
  for (const d of dirs.splice(0)) rmSync(d, { recursive: true, force: true });
});

function write(tree: Tree): string {
  const dir = mkdtempSync(path.join(tmpdir(), "check-dist-"));
  dirs.push(dir);
  for (const [rel, text] of Object.entries(tree)) {
    if (text === null) continue;
    mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    writeFileSync(path.join(dir, rel), text);
  }
  return dir;
}

describe("check-dist", () => {
  it("passes the console's own files", async () => {
    expect(await checkDist(write(goodTree()))).toEqual([]);
  });

  const faults: [string, Tree, string][] = [
    ["a source map", { "assets/index-Ab_1-x.js.map": "{}" }, "unexpected file assets/index-Ab_1-x.js.map"],
    ["a second chunk", { "assets/index-Zz.js": "js" }, "want one assets/index-*.js, found 2"],
    ["a lazy chunk", { "assets/hosts-Zz.js": "js" }, "unexpected file assets/hosts-Zz.js"],
    ["a shell in assets", { "assets/index.html": "x" }, "unexpected file assets/index.html"],
    ["a shell in vendor", { "vendor/index.html": "x" }, "unexpected file vendor/index.html"],
    ["an OpenType wordmark", { "assets/Anurati-Regular.otf": "x" }, "unexpected file assets/Anurati-Regular.otf"],
    ["a .woff font", { "assets/plex-1.woff": "x" }, "unexpected file assets/plex-1.woff"],
    ["no console library", { [VENDOR]: null }, `missing ${VENDOR}`],
    ["no maskable icon", { "icon-maskable-512.png": null }, "missing icon-maskable-512.png"],
    ["no style sheet", { "assets/index-Q9_z.css": null }, "want one assets/index-*.css, found 0"],
    [
      "a shell without crossorigin",
      { "index.html": SHELL.replace('<script type="module" crossorigin', '<script type="module"') },
      "the shell does not load /assets/index-Ab_1-x.js as a cross-origin module",
    ],
    [
      "no wordmark face",
      { "assets/index-Q9_z.css": CSS.replace("Syncopate", "Orbitron") },
      "want one @font-face for Syncopate 700, found 0",
    ],
    [
      "a font from elsewhere",
      { "assets/index-Q9_z.css": CSS.replace("/assets/plex-1.woff2", "https://fonts.example/plex.woff2") },
      "@font-face IBM Plex Sans 400 loads https://fonts.example/plex.woff2, not a .woff2 under /assets/",
    ],
  ];
  for (const [name, change, problem] of faults) {
    it(`refuses ${name}`, async () => {
      expect(await checkDist(write({ ...goodTree(), ...change }))).toContain(problem);
    });
  }
});
