// Accessibility of every view in WebKitGTK, the engine of the app's web view: the same views and
// the same rules as a11y.test.mjs, in MiniBrowser driven through WebDriver.
import { before, it } from "node:test";
import assert from "node:assert/strict";
import { useWebKit } from "./webkit.mjs";
import { AXE_RUN, PRELUDE, VIEWS, axeSource, viewportOf } from "./views.mjs";

const wk = useWebKit();
let axe;
before(async () => {
  axe = await axeSource();
});

/** Opens a view afresh (so no state passes between views) and runs its steps. */
async function openView({ webkit, base }, view) {
  const { width, height } = viewportOf(view);
  await webkit.openAfresh(base + view.route, width, height);
  for (const step of view.steps) {
    if (step.run) await webkit.run(`${PRELUDE}; ${step.run};`);
    else await webkit.until(step.until, `${PRELUDE}; return Boolean(${step.until});`);
  }
}

for (const view of VIEWS) {
  it(view.name, async () => {
    await openView(wk, view);
    const { webkit } = wk;
    await webkit.run(`${axe}; ${AXE_RUN}`);
    const answer = await webkit.until("the check", "return window.__axe");
    assert.deepEqual(answer, { violations: [] });
  });
}
