// Draws the committed PNG icons in public/ from icons/icon.svg with the
// machine's Chromium: `node icons/render.mjs` after changing the artwork.
// The maskable icon puts the emblem inside the safe zone on a full-bleed
// background, since launchers crop it to their own shape.
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const svg = await readFile(path.join(here, "icon.svg"), "utf8");
const src = `data:image/svg+xml;base64,${Buffer.from(svg).toString("base64")}`;

const icons = [
  { file: "icon.png", size: 256, maskable: false },
  { file: "icon-192.png", size: 192, maskable: false },
  { file: "icon-512.png", size: 512, maskable: false },
  { file: "icon-maskable-512.png", size: 512, maskable: true },
];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu"],
});
try {
  for (const { file, size, maskable } of icons) {
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    const inner = maskable ? Math.round(size * 0.72) : size;
    await page.setContent(
      `<body style="margin:0;width:${size}px;height:${size}px;display:grid;place-items:center;` +
        `background:${maskable ? "#12171b" : "transparent"}">` +
        `<img src="${src}" width="${inner}" height="${inner}"></body>`,
    );
    await page.waitForFunction(() => document.images[0].complete);
    const png = await page.screenshot({ omitBackground: !maskable, type: "png" });
    await writeFile(path.join(here, "../public", file), png);
    await page.close();
  }
} finally {
  await browser.close();
}
