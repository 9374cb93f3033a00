// The app's own engine, WebKitGTK, for what only it shows: its MiniBrowser on a private Xvfb
// display, driven through WebKitWebDriver, and the display itself read back pixel by pixel.
import { spawn, execFile } from "node:child_process";
import { createServer } from "node:net";
import { existsSync } from "node:fs";
import { promisify } from "node:util";
import { after, before } from "node:test";
import { standinScript, startServer } from "./harness.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

/** Starts Xvfb on a display number of its own choosing; resolves with ":N" and the process. */
async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    xvfb.on("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display: ":" + number, xvfb };
}

/** A WebDriver session in MiniBrowser, with the few commands the tests use. */
export async function startWebKit() {
  for (const tool of [MINIBROWSER, "/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb", "/usr/bin/import"]) {
    if (!existsSync(tool)) throw new Error(`${tool} not found: run scripts/install-deps.sh`);
  }
  const { display, xvfb } = await startDisplay();
  const port = await freePort();
  // US English: the date field shows month, day, year, in that order.
  const env = { ...process.env, DISPLAY: display, LANGUAGE: "en_US" };
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
  const base = `http://127.0.0.1:${port}`;

  async function call(method, path, body) {
    const res = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value).slice(0, 400)}`);
    return json.value;
  }

  // Deadlines here are for a hang only: a busy machine may take long to start the driver.
  const deadline = Date.now() + 120_000;
  for (;;) {
    try {
      await fetch(base + "/status");
      break;
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await sleep(100);
    }
  }
  const options = { binary: MINIBROWSER, args: ["--automation"] };
  const { sessionId } = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": options } },
  });
  const s = (path) => `/session/${sessionId}${path}`;

  const webkit = {
    async open(url, width = 1000, height = 800) {
      await call("POST", s("/window/rect"), { x: 0, y: 0, width, height });
      await call("POST", s("/url"), { url });
    },
    /** Loads the page afresh, even when only its fragment differs from the page shown. */
    async openAfresh(url, width, height) {
      await webkit.open("about:blank", width, height);
      await webkit.open(url, width, height);
    },
    run: (script, ...args) => call("POST", s("/execute/sync"), { script, args }),
    /** Polls a script until it returns something true; only a hang takes two minutes. */
    async until(what, script, ...args) {
      const deadline = Date.now() + 120_000;
      for (;;) {
        const value = await webkit.run(script, ...args);
        if (value) return value;
        if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
        await sleep(100);
      }
    },
    async click(css) {
      const found = await call("POST", s("/element"), { using: "css selector", value: css });
      await call("POST", s(`/element/${Object.values(found)[0]}/click`), {});
    },
    /** Types text as real key presses; "\uE004" is Tab, "\uE014" the right arrow. */
    async type(text) {
      const actions = [...text].flatMap((ch) => [
        { type: "keyDown", value: ch },
        { type: "keyUp", value: ch },
        { type: "pause", duration: 50 },
      ]);
      await call("POST", s("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
    },
    async wheel(x, y, deltaY) {
      const actions = [{ type: "scroll", x: Math.round(x), y: Math.round(y), deltaX: 0, deltaY, origin: "viewport" }];
      await call("POST", s("/actions"), { actions: [{ type: "wheel", id: "wheel", actions }] });
      // Each scroll is a gesture of its own, not part of the one before.
      await call("DELETE", s("/actions"));
    },
    /**
     * What the display shows of a rectangle of the page (viewport pixels), as RGB bytes: the
     * picture on screen, not one the engine draws afresh for a snapshot.
     */
    async screen({ x, y, width, height }) {
      const [screenX, screenY, chrome] = await webkit.run(
        "return [window.screenX, window.screenY, window.outerHeight - window.innerHeight]",
      );
      const crop = `${width}x${height}+${screenX + x}+${screenY + chrome + y}`;
      const { stdout } = await run("import", ["-display", display, "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"], {
        encoding: "buffer",
        maxBuffer: 64 * 1024 * 1024,
      });
      return stdout;
    },
    async close() {
      await call("DELETE", s("")).catch(() => {});
      driver.kill();
      xvfb.kill();
    },
  };
  return webkit;
}

/**
 * Serves the page with the stand-in and starts WebKit for the calling test file, closing both after
 * it. The returned object holds `webkit` and `base` (the page's URL) once the file's tests run.
 */
export function useWebKit() {
  const state = {};
  before(async () => {
    state.server = await startServer(await standinScript());
    state.base = `http://127.0.0.1:${state.server.address().port}/with-standin`;
    state.webkit = await startWebKit();
  });
  after(async () => {
    await state.webkit?.close();
    state.server?.close();
  });
  return state;
}
