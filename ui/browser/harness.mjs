// What every browser test file shares: the built page (dist/) served on a loopback port, the
// stand-in bridge answering its commands, and one headless Chromium. Each test opens its own
// context, so no state passes between tests.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";
import { dist, standinDir } from "./paths.mjs";

const chromiumPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

/**
 * Serves dist/; /held-image?data= answers a data URL's image, held back from a call of /hold-images
 * until one of /release-images; /with-standin is the page with the given script run first (for a
 * browser that cannot inject one itself).
 */
export async function startServer(standin = "") {
  let release = () => {};
  let held = Promise.resolve();
  const server = createServer({ maxHeaderSize: 4 * 1024 * 1024 }, async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/with-standin") {
      const page = await readFile(join(dist, "index.html"), "utf8");
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(page.replace("<head>", () => `<head><script>${standin.replace(/<\/script/gi, "<\\/script")}</script>`));
      return;
    }
    if (url.pathname === "/hold-images" || url.pathname === "/release-images") {
      if (url.pathname === "/hold-images") held = new Promise((r) => (release = r));
      else release();
      res.writeHead(204).end();
      return;
    }
    if (url.pathname === "/held-image") {
      const data = url.searchParams.get("data") ?? "";
      const comma = data.indexOf(",");
      await held;
      res.writeHead(200, { "Content-Type": "image/svg+xml", "Cache-Control": "no-store" });
      res.end(decodeURIComponent(data.slice(comma + 1)));
      return;
    }
    const path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || path === "/") file = join(dist, "index.html");
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server;
}

// Runs in the page before the stand-in: lets a test hold page images back until it lets them load
// (window.__holdImages, and the server's /hold-images and /release-images) by routing the stand-in's
// image data through the server.
const slowImages = `
  window.__holdImages = false;
  const slow = (value) =>
    window.__holdImages && String(value).startsWith("data:image/svg+xml")
      ? "/held-image?data=" + encodeURIComponent(value)
      : value;
  const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
  Object.defineProperty(HTMLImageElement.prototype, "src", {
    ...src,
    set(value) { src.set.call(this, slow(value)); },
  });
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if (this instanceof HTMLImageElement && name.toLowerCase() === "src") value = slow(value);
    return setAttribute.call(this, name, value);
  };
`;

// Runs after the stand-in, before the page's own script: records the commands sent and the
// clipboard writes.
const recorders = `
  window.__commands = [];
  const ipc = window.webkit.messageHandlers.ipc;
  const post = ipc.postMessage.bind(ipc);
  ipc.postMessage = (message) => { window.__commands.push(message); return post(message); };
  window.__copied = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: (text) => { window.__copied.push(text); return Promise.resolve(); } },
  });
`;

/** The stand-in bridge with the test hooks, as one script to run before the page's own. */
export async function standinScript() {
  if (!existsSync(join(dist, "index.html"))) throw new Error("dist/ is missing: run npm run build first");
  const standin = await readFile(join(standinDir, "standin.js"), "utf8");
  return `{${slowImages}}\n${standin}\nQuorvelStandin.installStandIn();\n{${recorders}}`;
}

/**
 * Starts the server and the browser for the calling test file and closes them after it.
 * Returns `open(route, viewport)`, which gives a page whose script errors fail the test.
 */
export function useBrowser() {
  const state = {};
  before(async () => {
    if (!existsSync(chromiumPath)) throw new Error(`${chromiumPath} not found: apt-get install chromium`);
    state.standin = await standinScript();
    state.server = await startServer();
    state.base = `http://127.0.0.1:${state.server.address().port}/`;
    state.browser = await chromium.launch({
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
  });
  after(async () => {
    await state.browser?.close();
    state.server?.close();
  });

  return async function open(t, route, viewport = { width: 1000, height: 800 }) {
    const context = await state.browser.newContext({ viewport, deviceScaleFactor: 1 });
    await context.addInitScript({ content: state.standin });
    // Waits are for events; only a hang, not a busy machine, should run out of this.
    context.setDefaultTimeout(120_000);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("dialog", (d) => d.accept());
    t.after(async () => {
      await context.close();
      assert.deepEqual(errors, [], "the page threw");
    });
    await page.goto(state.base + route);
    return page;
  };
}

/** Waits until every image of the page has loaded. */
export async function imagesLoaded(page) {
  await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
}

/**
 * In the page: how many pixels of a canvas agree with the part `cut` (page pixels) of the image at
 * `src`, scaled by the browser itself into a canvas of the same size. Pass to locator.evaluate.
 */
export async function drawingAgrees(canvas, { src, cut }) {
  const image = new Image();
  image.src = src;
  await image.decode();
  const reference = document.createElement("canvas");
  reference.width = canvas.width;
  reference.height = canvas.height;
  const context = reference.getContext("2d");
  context.imageSmoothingQuality = "high";
  context.drawImage(image, cut.x, cut.y, cut.width, cut.height, 0, 0, reference.width, reference.height);
  const want = context.getImageData(0, 0, reference.width, reference.height).data;
  const got = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  let agree = 0;
  for (let i = 0; i < got.length; i += 4) {
    if ([0, 1, 2, 3].every((k) => Math.abs(got[i + k] - want[i + k]) <= 24)) agree++;
  }
  return { agree, total: got.length / 4 };
}

/** The commands the page has sent so far, as { cmd, args }. */
export async function commands(page) {
  return page.evaluate(() => window.__commands);
}

/** The texts written to the clipboard so far. */
export async function copied(page) {
  return page.evaluate(() => window.__copied);
}

/** An element's box in the window, as the browser lays it out. */
export async function box(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
}

/** Asserts |actual − expected| ≤ tolerance, naming what was measured. */
export function near(actual, expected, tolerance, what) {
  assert.ok(
    Math.abs(actual - expected) <= tolerance,
    `${what}: ${actual} is not within ${tolerance} of ${expected}`,
  );
}
