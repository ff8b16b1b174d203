// Builds the console into $WENDREL_DIST (default ../build/dist): the shell,
// one script module and one style sheet under assets/, the fonts, the files
// of public/ as they are, and the console page's client library.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { guacamoleVendor } from "./plugins/guacamole.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// `WENDREL_DEV_CENTRE=http://127.0.0.1:8080 npx vite` serves the console
// from the dev server and passes the centre's routes through, so the page
// and its API share the dev server's origin (the console only talks to its
// own origin).
const centre = process.env.WENDREL_DEV_CENTRE;
const proxy = centre
  ? Object.fromEntries(
      ["/api", "/healthz", "/ca.crt", "/downloads", "/agent"].map((p) => [p, { target: centre, ws: true }]),
    )
  : undefined;

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  resolve: {
    // Our @font-face rules name the packages' .woff2 files through this.
    alias: [{ find: /^~fontsource\//, replacement: path.join(here, "node_modules/@fontsource/") }],
  },
  plugins: [guacamoleVendor(here)],
  server: { proxy },
  build: {
    outDir: path.resolve(here, process.env.WENDREL_DIST || "../build/dist"),
    // The output lies outside web/, where Vite does not empty it by itself.
    emptyOutDir: true,
    // Every font stays a file of its own, cached by its hashed name.
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: "happy-dom",
    include: ["test/**/*.test.ts"],
  },
});
