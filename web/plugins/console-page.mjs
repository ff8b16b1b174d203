// Emits vm-console.html: the page in console/vm-console.html with the
// console's script (console/main.ts and the modules it imports) bundled by
// esbuild and inlined where the page marks it. The served tree admits no
// further file, so the script cannot travel as one.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { build } from "esbuild";

const MARK = "/*__CONSOLE_SCRIPT__*/";

export async function buildConsolePage(here) {
  const result = await build({
    entryPoints: [path.join(here, "console/main.ts")],
    bundle: true,
    format: "iife",
    minify: true,
    target: "es2020",
    legalComments: "none",
    write: false,
    logLevel: "silent",
    absWorkingDir: here,
  });
  // Inside a <script> element "</script" would end it early.
  const js = result.outputFiles[0].text.replaceAll("</script", "<\\/script");
  const page = await readFile(path.join(here, "console/vm-console.html"), "utf8");
  if (!page.includes(MARK)) throw new Error(`console/vm-console.html: no ${MARK} to inline the script at`);
  return page.replace(MARK, () => js);
}

export function consolePage(here) {
  return {
    name: "wendrel-console-page",
    apply: "build",
    async generateBundle() {
      this.emitFile({ type: "asset", fileName: "vm-console.html", source: await buildConsolePage(here) });
    },
  };
}
