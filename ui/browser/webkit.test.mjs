// In WebKitGTK, the engine of the app's web view: the viewer leaves nothing on screen where the
// page was before a zoom, and a timeline date typed part by part is the date saved.
import { it } from "node:test";
import assert from "node:assert/strict";
import { useWebKit } from "./webkit.mjs";

const wk = useWebKit();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const rectOf = (css) =>
  `const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect();
   return { x: r.x, y: r.y, width: r.width, height: r.height };`;

it("zooming in and out leaves no trace of the page's earlier edges", async () => {
  const { webkit, base } = wk;
  // The three-page lease: its image is limited by the window's height, so its width is fractional.
  await webkit.open(base + "#/document/2");
  await webkit.until(
    "the page's outlines",
    "return document.querySelector('[data-testid=block-outline]') && document.images[0].complete",
  );
  const zoom = await webkit.run(rectOf(".react-transform-wrapper"));
  const at = { x: zoom.x + zoom.width * 0.8, y: zoom.y + zoom.height * 0.5 };
  await sleep(500);
  // In to 2 or more, then out to 0.6 or less, a step at a time so that each step is drawn.
  const scale = async () =>
    Number(/scale\(([\d.]+)\)/.exec(await webkit.run("return document.querySelector('.react-transform-component').style.transform"))[1]);
  for (const [deltaY, done] of [[-120, (s) => s >= 2], [120, (s) => s <= 0.6]]) {
    for (let i = 0; !done(await scale()); i++) {
      assert.ok(i < 80, "the wheel does not zoom");
      await webkit.wheel(at.x, at.y, deltaY);
      await sleep(250);
    }
  }
  await sleep(1500);

  // Every pixel of the page area is its background, except the page image and the controls.
  const area = await webkit.run(rectOf("[data-testid=page-area]"));
  const shown = [
    await webkit.run(rectOf("img[alt=Document]")),
    ...(await webkit.run(`return [...document.querySelectorAll(
      "[data-testid=page-area] button, [data-testid=page-area] .rounded-full, [data-testid=block-outline]")]
      .map((e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; })`)),
  ];
  const box = { x: Math.round(area.x), y: Math.round(area.y), width: Math.round(area.width), height: Math.round(area.height) };
  const pixels = await webkit.screen(box);
  const pixel = (x, y) => pixels.subarray(3 * (y * box.width + x), 3 * (y * box.width + x) + 3);
  const background = pixel(4, box.height - 4);
  const isBackground = (p) => [0, 1, 2].every((i) => Math.abs(p[i] - background[i]) <= 3);
  // Anti-aliased edges and the hovered outline's glow reach a few pixels beyond their boxes.
  const covered = (x, y) => shown.some((r) => x >= r.x - 8 && x <= r.x + r.width + 8 && y >= r.y - 8 && y <= r.y + r.height + 8);
  const stray = [];
  for (let y = 0; y < box.height; y++) {
    for (let x = 0; x < box.width; x++) {
      if (!isBackground(pixel(x, y)) && !covered(box.x + x, box.y + y)) stray.push(`${box.x + x},${box.y + y}`);
    }
  }
  assert.deepEqual(stray.slice(0, 10), [], `${stray.length} pixels left where the page was`);
});

it("a date typed part by part, with Tab between the parts, is saved", async () => {
  const { webkit, base } = wk;
  await webkit.open(base);
  await webkit.until("the tabs", "return document.querySelectorAll('[role=tab]').length === 5");
  await webkit.run("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.includes('Travel')).click()");
  await webkit.until("the timeline", "return document.querySelector('[data-testid=timeline-card]')");
  await webkit.run("[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Add Record')).click()");
  await webkit.until("the form", "return document.getElementById('record-start_date')");
  await webkit.run("document.getElementById('record-start_date').focus()");
  await webkit.type("06\uE00401\uE0042024");
  await webkit.until("the typed date", "return document.getElementById('record-start_date').value === '2024-06-01'");
  await webkit.run("[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Save Record')).click()");
  const saved = await webkit.until(
    "the saved record",
    "return window.__commands.find((c) => c.cmd === 'add_timeline_record')",
  );
  assert.equal(saved.args.record.start_date, "2024-06-01");
  await webkit.until(
    "the new card",
    "return [...document.querySelectorAll('[data-testid=record-dates]')].some((e) => e.textContent === '2024-06-01 → Present')",
  );
});
