// The keyboard and screen-reader scenarios (keyboard-scenarios.mjs) in WebKitGTK, the engine of the
// app's web view: MiniBrowser driven through WebDriver, with real key presses.
import { it } from "node:test";
import { useWebKit } from "./webkit.mjs";
import { SCENARIOS } from "./keyboard-scenarios.mjs";
import { PRELUDE } from "./views.mjs";

const wk = useWebKit();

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
    const { webkit, base } = wk;
    const d = {
      async open(route, { width, height } = { width: 1100, height: 800 }) {
        // MiniBrowser's window loses the keyboard focus when made narrower than its toolbar, so the
        // search drop-down is shown wider here than in its own window; its controls are the same.
        width = Math.max(width, 800);
        height = Math.max(height, 600);
        await webkit.openAfresh(base + route, width, height);
      },
      run: (body) => webkit.run(`${PRELUDE}; ${body};`),
      until: (what, expression) => webkit.until(what, `${PRELUDE}; return Boolean(${expression});`),
      press: (key) => webkit.type(KEYS[key]),
      click: (css) => webkit.click(css),
    };
    await scenario(d);
  });
}
