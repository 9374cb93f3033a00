// The keyboard and screen-reader scenarios (keyboard-scenarios.mjs) in Chromium.
import { it } from "node:test";
import { useBrowser } from "./harness.mjs";
import { SCENARIOS } from "./keyboard-scenarios.mjs";
import { PRELUDE } from "./views.mjs";

const open = useBrowser();

for (const [name, scenario] of SCENARIOS) {
  it(name, async (t) => {
    let page;
    const d = {
      async open(route, viewport = { width: 1100, height: 800 }) {
        page = await open(t, route, viewport);
      },
      run: (body) => page.evaluate(`(() => { ${PRELUDE}; ${body}; })()`),
      until: (what, expression) =>
        page.waitForFunction(`(() => { ${PRELUDE}; return Boolean(${expression}); })()`, null, { timeout: 120_000 }),
      press: (key) => page.keyboard.press(key === " " ? "Space" : key),
      click: (css) => page.click(css),
    };
    await scenario(d);
  });
}
