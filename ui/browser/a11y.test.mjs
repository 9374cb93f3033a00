// Accessibility of every view in Chromium: no WCAG 2.0/2.1 A or AA rule fails, and each view has a
// main landmark and a first-level heading. (webkit-a11y.test.mjs checks the same in WebKitGTK.)
import { before, it } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.mjs";
import { AXE_RUN, PRELUDE, VIEWS, axeSource, viewportOf } from "./views.mjs";

const open = useBrowser();
let axe;
before(async () => {
  axe = await axeSource();
});

/** Runs a view's steps in the page. */
async function playSteps(page, steps) {
  for (const step of steps) {
    if (step.run) await page.evaluate(`(() => { ${PRELUDE}; ${step.run}; })()`);
    else await page.waitForFunction(`(() => { ${PRELUDE}; return Boolean(${step.until}); })()`, null, { timeout: 60_000 });
  }
}

for (const view of VIEWS) {
  it(view.name, async (t) => {
    const page = await open(t, view.route, viewportOf(view));
    await playSteps(page, view.steps);
    await page.evaluate(axe);
    await page.evaluate(AXE_RUN);
    await page.waitForFunction(() => window.__axe !== null, null, { timeout: 120_000 });
    assert.deepEqual(await page.evaluate(() => window.__axe), { violations: [] });
  });
}
