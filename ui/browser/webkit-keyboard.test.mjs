// The keyboard and screen-reader scenarios (keyboard-scenarios.mjs) in WebKitGTK, the engine of the
// app's web view: MiniBrowser driven through WebDriver, with real key presses.
import { after, before, it } from "node:test";
import { standinScript, startServer } from "./harness.mjs";
import { startWebKit } from "./webkit.mjs";
import { SCENARIOS } from "./keyboard-scenarios.mjs";
import { PRELUDE } from "./views.mjs";

let server;
let webkit;
let base;

before(async () => {
  server = await startServer(await standinScript());
  base = `http://127.0.0.1:${server.address().port}/with-standin`;
  webkit = await startWebKit();
});

after(async () => {
  await webkit?.close();
  server?.close();
});

// WebDriver's codes of the keys the scenarios press.
const KEYS = {
  Tab: "\uE004",
  Enter: "\uE007",
  " ": " ",
  ArrowLeft: "\uE012",
  ArrowRight: "\uE014",
  Home: "\uE011",
  End: "\uE010",
};

for (const [name, scenario] of SCENARIOS) {
  it(name, async () => {
    const d = {
      async open(route, { width, height } = { width: 1100, height: 800 }) {
        // MiniBrowser's window loses the keyboard focus when made narrower than its toolbar, so the
        // search drop-down is shown wider here than in its own window; its controls are the same.
        width = Math.max(width, 800);
        height = Math.max(height, 600);
        // A page of its own for each scenario: a new fragment alone would not load the page again.
        await webkit.open("about:blank", width, height);
        await webkit.open(base + route, width, height);
      },
      run: (body) => webkit.run(`${PRELUDE}; ${body};`),
      until: (what, expression) => webkit.until(what, `${PRELUDE}; return Boolean(${expression});`),
      press: (key) => webkit.type(KEYS[key]),
      click: (css) => webkit.click(css),
    };
    await scenario(d);
  });
}
