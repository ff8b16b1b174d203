// Emits vendor/guacamole-common.min.js for the console page: the package
// ships only CommonJS and ES modules, while the page loads a plain script
// that defines window.Guacamole. esbuild bundles a two-line shim into a
// minified IIFE; the package's Apache-2.0 notice leads the file.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { build } from "esbuild";

const SHIM = 'import Guacamole from "guacamole-common-js";\nwindow.Guacamole = Guacamole;\n';
export const VENDOR_FILE = "vendor/guacamole-common.min.js";

// The first block comment of the package's module that went into the
// bundle: its licence notice.
async function licenceNotice(resolveDir, metafile) {
  const input = Object.keys(metafile.inputs).find((f) => f.includes("guacamole-common-js/"));
  if (!input) throw new Error("guacamole-common-js: not in the bundle");
  const text = await readFile(path.resolve(resolveDir, input), "utf8");
  const match = /^\s*(\/\*[\s\S]*?\*\/)/.exec(text);
  if (!match || !match[1].includes("Apache License, Version 2.0")) {
    throw new Error("guacamole-common-js: licence notice not found at the top of its module");
  }
  return match[1];
}

export async function bundleGuacamole(resolveDir) {
  const result = await build({
    stdin: { contents: SHIM, resolveDir, sourcefile: "guacamole-shim.js", loader: "js" },
    bundle: true,
    format: "iife",
    minify: true,
    legalComments: "none",
    target: "es2017",
    write: false,
    logLevel: "silent",
    metafile: true,
    absWorkingDir: resolveDir,
  });
  const notice = await licenceNotice(resolveDir, result.metafile);
  return `${notice}\n${result.outputFiles[0].text}`;
}

export function guacamoleVendor(resolveDir) {
  return {
    name: "wendrel-guacamole-vendor",
    apply: "build",
    async generateBundle() {
      this.emitFile({ type: "asset", fileName: VENDOR_FILE, source: await bundleGuacamole(resolveDir) });
    },
  };
}
