// Screenshots of every view, taken by headless Chromium from the built page
// (dist/) with the stand-in bridge answering the commands.
// Usage: npm run shots   (writes ../build/ui-shots/*.png)
import { createServer } from "node:http";
import { mkdir, readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(ui, "dist");
const outDir = resolve(ui, "..", "build", "ui-shots");
const chromiumPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

if (!existsSync(join(dist, "index.html"))) throw new Error("dist/ is missing: run npm run build first");
if (!existsSync(chromiumPath)) throw new Error(`${chromiumPath} not found: apt-get install chromium`);

// The stand-in as one classic script, injected before the page's own.
const standinDir = join(ui, "node_modules", ".cache", "standin");
await build({
  configFile: false,
  logLevel: "warn",
  build: {
    outDir: standinDir,
    emptyOutDir: true,
    minify: false,
    lib: {
      entry: join(ui, "src", "standin", "install.ts"),
      formats: ["iife"],
      name: "QuorvelStandin",
      fileName: () => "standin.js",
    },
  },
});
const standin = (await readFile(join(standinDir, "standin.js"), "utf8")) + "\nQuorvelStandin.installStandIn();";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  let file = join(dist, path);
  if (!file.startsWith(dist) || !existsSync(file) || path === "/") file = join(dist, "index.html");
  try {
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(await readFile(file));
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}/`;

await mkdir(outDir, { recursive: true });
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});

async function page(route, viewport) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  await context.addInitScript({ content: standin });
  const p = await context.newPage();
  p.on("pageerror", (e) => console.error("page error:", e.message));
  p.on("dialog", (d) => d.accept());
  await p.goto(base + route);
  return p;
}

async function imagesLoaded(p) {
  await p.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
}

const shots = [];
async function shot(p, name, options = {}) {
  const file = join(outDir, name + ".png");
  await p.waitForTimeout(350);
  await p.screenshot({ path: file, ...options });
  shots.push(file);
  await p.context().close();
}

try {
  // Documents tab with search results.
  {
    const p = await page("", { width: 1100, height: 1150 });
    await p.getByText("passport_scan.jpg").waitFor();
    await p.getByPlaceholder(/Search across all documents/).fill("date");
    await p.getByTestId("result-card").first().waitFor();
    await imagesLoaded(p);
    await shot(p, "documents-results", { fullPage: true });
  }
  // Documents tab with the list.
  {
    const p = await page("", { width: 1100, height: 800 });
    await p.getByText("passport_scan.jpg").waitFor();
    await p.getByTestId("document-card").first().hover();
    await shot(p, "documents-list");
  }
  // Document viewer with outlines, one hovered and linked to the panel.
  {
    const p = await page("#/document/1", { width: 1000, height: 800 });
    await p.getByTestId("block-outline").first().waitFor();
    await p.waitForTimeout(400);
    await p.getByTestId("block-outline").nth(4).hover();
    await shot(p, "document-viewer");
  }
  // Document viewer, a later page of a three-page document, with a block in edit.
  {
    const p = await page("#/document/2", { width: 1000, height: 800 });
    await p.getByTestId("block-outline").first().waitFor();
    await p.getByTitle("Edit Data").nth(1).click({ force: true });
    await p.getByPlaceholder("Add tag...").fill("landlord");
    await p.getByPlaceholder("Add tag...").press("Enter");
    await shot(p, "document-viewer-edit");
  }
  // Search drop-down in its transparent window.
  {
    const p = await page("#/tray", { width: 360, height: 520 });
    await p.getByPlaceholder("Search documents...").fill("morgan");
    await p.getByTestId("result-card").first().waitFor();
    await imagesLoaded(p);
    await shot(p, "search-dropdown", { omitBackground: true });
  }
  // The three timeline tabs, each with its form open.
  for (const [tab, fill, edit] of [
    ["Travel History", { Country: "France", City: "Paris", Purpose: "Conference" }, false],
    ["Employment History", null, true],
    ["Residence History", { Address: "9 Orchard Lane", City: "Eastmoor" }, false],
  ]) {
    const p = await page("", { width: 1100, height: 1100 });
    await p.getByRole("tab", { name: tab }).click();
    await p.getByTestId("timeline-card").first().waitFor();
    if (edit) {
      await p.getByTitle("Edit").first().click({ force: true });
    } else {
      await p.getByRole("button", { name: "Add Record" }).click();
      await p.getByLabel("Start Date").fill("2024-06-01");
      for (const [label, value] of Object.entries(fill)) await p.getByLabel(label, { exact: true }).fill(value);
    }
    await shot(p, "timeline-" + tab.split(" ")[0].toLowerCase(), { fullPage: true });
  }
  // Vault tab with an error.
  {
    const p = await page("", { width: 1100, height: 900 });
    await p.getByRole("tab", { name: "Vault" }).click();
    await p.getByPlaceholder("Required for both Export and Import...").fill("abc");
    await p.getByRole("button", { name: "Export Backup" }).click();
    await p.getByRole("alert").waitFor();
    await shot(p, "vault-error");
  }
} finally {
  await browser.close();
  server.close();
}
console.log(shots.map((s) => "wrote " + s).join("\n"));
