// Accessibility of every view in WebKitGTK, the engine of the app's web view: the same views and
// the same rules as a11y.test.mjs, in MiniBrowser driven through WebDriver.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { standinScript, startServer } from "./harness.mjs";
import { startWebKit } from "./webkit.mjs";
import { AXE_RUN, PRELUDE, VIEWS, axeSource, viewportOf } from "./views.mjs";

let server;
let webkit;
let base;
let axe;

before(async () => {
  axe = await axeSource();
  server = await startServer(await standinScript());
  base = `http://127.0.0.1:${server.address().port}/with-standin`;
  webkit = await startWebKit();
});

after(async () => {
  await webkit?.close();
  server?.close();
});

/** Opens a view afresh (a reload, so no state passes between views) and runs its steps. */
export async function openView(webkit, base, view) {
  const { width, height } = viewportOf(view);
  await webkit.open("about:blank", width, height);
  await webkit.open(base + view.route, width, height);
  for (const step of view.steps) {
    if (step.run) await webkit.run(`${PRELUDE}; ${step.run};`);
    else await webkit.until(step.until, `${PRELUDE}; return Boolean(${step.until});`);
  }
}

for (const view of VIEWS) {
  it(view.name, async () => {
    await openView(webkit, base, view);
    await webkit.run(`${axe}; ${AXE_RUN}`);
    const answer = await webkit.until("the check", "return window.__axe");
    assert.deepEqual(answer, { violations: [] });
  });
}
