// Fails the build when the built tree holds anything beyond the console's
// fixed files: the eight top-level files, the console page's library, one
// hashed script and one hashed style sheet under assets/, and WOFF2 fonts.
// So no source maps, no second chunk, no stray index.html, no other font
// format. It also checks what the shell and the style sheet must name.
//
//   node scripts/check-dist.mjs [dir]   (default $WENDREL_DIST or ../build/dist)
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const TOP_LEVEL = [
  "icon-192.png",
  "icon-512.png",
  "icon-maskable-512.png",
  "icon.png",
  "index.html",
  "manifest.webmanifest",
  "sw.js",
  "vm-console.html",
];
export const VENDOR = "vendor/guacamole-common.min.js";
const SCRIPT = /^assets\/index-[A-Za-z0-9_-]+\.js$/;
const STYLE = /^assets\/index-[A-Za-z0-9_-]+\.css$/;
const FONT = /^assets\/[A-Za-z0-9_.-]+\.woff2$/;

async function listFiles(dir, prefix = "") {
  const out = [];
  for (const entry of await readdir(path.join(dir, prefix), { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...(await listFiles(dir, rel)));
    else out.push(rel);
  }
  return out;
}

// The @font-face rules of a style sheet, each as { family, weight, srcs }.
export function fontFaces(css) {
  const faces = [];
  for (const m of css.matchAll(/@font-face\s*{([^}]*)}/g)) {
    const body = m[1];
    const family = /font-family:\s*["']?([^;"']+)["']?/.exec(body)?.[1]?.trim() ?? "";
    const weight = /font-weight:\s*([^;]+)/.exec(body)?.[1]?.trim() ?? "";
    const srcs = [...body.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)].map((u) => u[1]);
    faces.push({ family, weight, srcs });
  }
  return faces;
}

// Every problem with the tree at dir; none when it is as it must be.
export async function checkDist(dir) {
  const problems = [];
  let files;
  try {
    files = await listFiles(dir);
  } catch (err) {
    return [`cannot read ${dir}: ${err.message}`];
  }
  const scripts = files.filter((f) => SCRIPT.test(f));
  const styles = files.filter((f) => STYLE.test(f));
  for (const f of files) {
    const allowed =
      TOP_LEVEL.includes(f) || f === VENDOR || SCRIPT.test(f) || STYLE.test(f) || FONT.test(f);
    if (!allowed) problems.push(`unexpected file ${f}`);
  }
  for (const f of [...TOP_LEVEL, VENDOR]) {
    if (!files.includes(f)) problems.push(`missing ${f}`);
  }
  if (scripts.length !== 1) problems.push(`want one assets/index-*.js, found ${scripts.length}`);
  if (styles.length !== 1) problems.push(`want one assets/index-*.css, found ${styles.length}`);
  if (problems.length) return problems;

  const shell = await readFile(path.join(dir, "index.html"), "utf8");
  const scriptTag = new RegExp(`<script[^>]*\\ssrc="/${scripts[0]}"[^>]*>`).exec(shell)?.[0] ?? "";
  const styleTag = new RegExp(`<link[^>]*\\shref="/${styles[0]}"[^>]*>`).exec(shell)?.[0] ?? "";
  if (!/type="module"/.test(scriptTag) || !/\scrossorigin[\s>=]/.test(scriptTag)) {
    problems.push(`the shell does not load /${scripts[0]} as a cross-origin module`);
  }
  if (!/rel="stylesheet"/.test(styleTag) || !/\scrossorigin[\s>=]/.test(styleTag)) {
    problems.push(`the shell does not load /${styles[0]} as a cross-origin style sheet`);
  }

  const css = await readFile(path.join(dir, styles[0]), "utf8");
  const faces = fontFaces(css);
  for (const face of faces) {
    for (const src of face.srcs) {
      if (!/^\/assets\/[^/]+\.woff2$/.test(src)) {
        problems.push(`@font-face ${face.family} ${face.weight} loads ${src}, not a .woff2 under /assets/`);
      } else if (!files.includes(src.slice(1))) {
        problems.push(`@font-face ${face.family} ${face.weight} loads ${src}, which is not in the tree`);
      }
    }
  }
  const wordmark = faces.filter((f) => f.family === "Syncopate");
  if (wordmark.length !== 1 || wordmark[0].weight !== "700") {
    problems.push(`want one @font-face for Syncopate 700, found ${wordmark.length}`);
  }
  return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const dir = path.resolve(here, "..", process.argv[2] || process.env.WENDREL_DIST || "../build/dist");
  const problems = await checkDist(dir);
  if (problems.length) {
    for (const p of problems) console.error(`check-dist: ${p}`);
    process.exit(1);
  }
  console.log(`check-dist: ${dir} holds exactly the console's files`);
}
