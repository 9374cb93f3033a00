// The document viewer's pan-and-zoom area in a real layout engine: image size limits, centring,
// the zoom steps and limits, page changes and which clicks copy.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { box, copied, drawingAgrees, imagesLoaded, near, useBrowser } from "./harness.mjs";

const open = useBrowser();

// Stand-in documents: 1 is one 1000 × 680 page, 2 is three 850 × 1100 pages.
const PASSPORT = { route: "#/document/1", width: 1000, height: 680 };
const LEASE = { route: "#/document/2", width: 850, height: 1100 };
// A window in which the lease's pages show at about 328 × 425 px: drawn twice over they still have
// fewer pixels than the page image, so the viewer draws them instead of showing the image.
const SMALL_WINDOW = { width: 1200, height: 500 };

/** The vault URLs of a stand-in document's pages. */
async function pageUrls(page, id) {
  const documents = await page.evaluate(() =>
    window.webkit.messageHandlers.ipc.postMessage({ cmd: "get_documents", args: {} }),
  );
  const paths = JSON.parse(documents.find((d) => d.id === id).file_path);
  return paths.map((path) => "vault://localhost/" + encodeURIComponent(path));
}

/** Waits until the viewer's drawing shows the page image at `url`. */
async function drawnFrom(page, url) {
  await page.waitForFunction((u) => document.querySelector("[data-testid=page-drawing]").dataset.src === u, url);
}

const visibility = (page, css) => page.locator(css).evaluate((el) => getComputedStyle(el).visibility);

/** The pan-and-zoom content's transform as numbers. */
async function transform(page) {
  const text = await page.locator(".react-transform-component").evaluate((el) => el.style.transform);
  const m = /translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/.exec(text);
  assert.ok(m, `unexpected transform "${text}"`);
  return { x: Number(m[1]), y: Number(m[2]), scale: Number(m[3]) };
}

/**
 * Waits until the transform has not changed for a while (animations and glides ended): for
 * 15 frames and 300 ms both, so that neither a page starved of frames nor one whose timers
 * run late (a busy machine) counts as settled while the zoom container still has work queued.
 */
async function settled(page) {
  await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const el = document.querySelector(".react-transform-component");
        const deadline = performance.now() + 120_000;
        let last = el.style.transform;
        let since = performance.now();
        let frames = 0;
        const frame = (now) => {
          const current = el.style.transform;
          if (current !== last) [last, since, frames] = [current, now, 0];
          else frames += 1;
          if (frames >= 15 && now - since >= 300) resolve();
          else if (now > deadline) reject(new Error("the view kept moving"));
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
  );
  return transform(page);
}

/**
 * Turns the wheel once and waits for the view to take it (wheel events arrive asynchronously).
 * The zoom container ends each wheel turn with a short alignment animation of its own, whose last
 * frame would undo a turn that came during it, so that animation is let end first.
 */
async function wheel(page, deltaY) {
  await page.waitForTimeout(400);
  const before = await page.locator(".react-transform-component").evaluate((el) => el.style.transform);
  await page.mouse.wheel(0, deltaY);
  await page.waitForFunction(
    (b) => document.querySelector(".react-transform-component").style.transform !== b,
    before,
  );
  return settled(page);
}

async function openViewer(t, doc, viewport) {
  const page = await open(t, doc.route, viewport);
  await page.getByTestId("block-outline").first().waitFor();
  await imagesLoaded(page);
  await settled(page);
  return page;
}

/** The page-image point (in natural pixels) under a window point. */
async function imagePointAt(page, doc, x, y) {
  const r = await box(page.getByAltText("Document"));
  return { x: ((x - r.x) / r.width) * doc.width, y: ((y - r.y) / r.height) * doc.height };
}

describe("page image at scale 1", () => {
  // Zoom area: the window less the 320 px panel and 2 rem + 2 rem margins each side; the image is
  // no wider than it and no taller than 85% of the window, at natural size when it fits.
  const cases = [
    { doc: PASSPORT, viewport: { width: 1000, height: 800 }, limit: "width" },
    { doc: LEASE, viewport: { width: 1000, height: 800 }, limit: "height" },
    { doc: PASSPORT, viewport: { width: 1800, height: 1000 }, limit: "natural" },
    { doc: LEASE, viewport: { width: 1200, height: 500 }, limit: "height" },
  ];
  for (const { doc, viewport, limit } of cases) {
    it(`${doc.route} in ${viewport.width}×${viewport.height} is limited by ${limit}`, async (t) => {
      const page = await openViewer(t, doc, viewport);
      const image = await box(page.getByAltText("Document"));
      const area = await box(page.locator(".react-transform-wrapper"));
      near(area.width, viewport.width - 320 - 128, 0.5, "zoom area width");
      const scale = Math.min(1, area.width / doc.width, (0.85 * viewport.height) / doc.height);
      near(image.width, doc.width * scale, 0.6, "image width");
      near(image.height, doc.height * scale, 0.6, "image height");
      const expectedScale = { width: area.width / doc.width, height: (0.85 * viewport.height) / doc.height, natural: 1 };
      near(scale, expectedScale[limit], 1e-9, "limiting rule");
      // The content box is exactly the image.
      const content = await box(page.getByTestId("page-box"));
      near(content.width, image.width, 0.5, "content width");
      near(content.height, image.height, 0.5, "content height");
    });
  }

  it("is centred in the zoom area when the view opens", async (t) => {
    const page = await openViewer(t, PASSPORT, { width: 1000, height: 800 });
    const image = await box(page.getByAltText("Document"));
    const area = await box(page.locator(".react-transform-wrapper"));
    near(image.x + image.width / 2, area.x + area.width / 2, 1, "horizontal centre");
    near(image.y + image.height / 2, area.y + area.height / 2, 1, "vertical centre");
    assert.equal((await transform(page)).scale, 1);
  });

  it("is not centred again when the window changes size", async (t) => {
    const page = await openViewer(t, PASSPORT, { width: 1000, height: 800 });
    const area = await box(page.locator(".react-transform-wrapper"));
    // Zoomed in about a point left of the centre, so that the page is off centre.
    await page.mouse.dblclick(area.x + area.width * 0.2, area.y + area.height * 0.5);
    const before = await settled(page);
    assert.ok(before.x > -400, `not off centre: ${JSON.stringify(before)}`);
    // Only the height changes, so the horizontal bounds and position stay as they are.
    await page.setViewportSize({ width: 1000, height: 860 });
    await page.waitForTimeout(300);
    const after = await settled(page);
    assert.equal(after.scale, before.scale);
    assert.equal(after.x, before.x);
  });
});

describe("zoom gestures", () => {
  it("a wheel event changes the scale by 0.001 × |deltaY| about the pointer", async (t) => {
    const page = await openViewer(t, PASSPORT);
    const area = await box(page.locator(".react-transform-wrapper"));
    const at = { x: area.x + area.width * 0.3, y: area.y + area.height * 0.45 };
    // Zoomed in first, so that the page overflows the area and nothing holds it in its bounds.
    await page.mouse.dblclick(at.x, at.y);
    const { scale } = await settled(page);
    const before = await imagePointAt(page, PASSPORT, at.x, at.y);
    near((await wheel(page, -123)).scale, scale + 0.123, 1e-9, "scale after turning the wheel away");
    near((await wheel(page, 45)).scale, scale + 0.078, 1e-9, "scale after turning the wheel back");
    const after = await imagePointAt(page, PASSPORT, at.x, at.y);
    near(after.x, before.x, 1, "image x under the pointer");
    near(after.y, before.y, 1, "image y under the pointer");
  });

  it("a double-click zooms in by e^0.7 about the pointer", async (t) => {
    const page = await openViewer(t, PASSPORT);
    const area = await box(page.locator(".react-transform-wrapper"));
    const at = { x: area.x + area.width * 0.6, y: area.y + area.height * 0.5 };
    const before = await imagePointAt(page, PASSPORT, at.x, at.y);
    await page.mouse.dblclick(at.x, at.y);
    const { scale } = await settled(page);
    // The zoom container rounds its scale to two decimals: e^0.7 = 2.0138 shows as 2.01.
    near(scale, Math.exp(0.7), 0.005, "scale after a double-click");
    const after = await imagePointAt(page, PASSPORT, at.x, at.y);
    near(after.x, before.x, 1, "image x under the pointer");
    near(after.y, before.y, 1, "image y under the pointer");
  });

  for (const { name, deltaY, limit } of [
    { name: "zooming in stops at 10", deltaY: -400, limit: 10 },
    { name: "zooming out stops at 0.1", deltaY: 400, limit: 0.1 },
  ]) {
    it(name, async (t) => {
      const page = await openViewer(t, PASSPORT);
      const area = await box(page.locator(".react-transform-wrapper"));
      await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
      await page.evaluate(() => {
        window.__wheels = 0;
        window.addEventListener("wheel", () => window.__wheels++, { capture: true });
      });
      // Bursts of turns, each more than the way to the limit, until a whole burst changes nothing:
      // the scale the view rests at then is the limit. (On a busy machine the zoom container's own
      // alignment animation can undo a turn that arrives while it runs; the next burst makes up
      // for it, so what is asserted is where zooming stops, not how many turns got through.)
      let scale = (await settled(page)).scale;
      for (let burst = 1; burst <= 10; burst++) {
        for (let i = 0; i < 30; i++) await page.mouse.wheel(0, deltaY);
        await page.waitForFunction((n) => window.__wheels === n, 30 * burst);
        const now = (await settled(page)).scale;
        if (now === scale) break;
        scale = now;
      }
      assert.equal(scale, limit);
    });
  }
});

/** Zooms the lease in twice at a point and pans it, leaving a transform well inside its bounds. */
async function zoomAndPan(page) {
  const area = await box(page.locator(".react-transform-wrapper"));
  const at = { x: area.x + area.width * 0.7, y: area.y + area.height * 0.35 };
  await page.mouse.dblclick(at.x, at.y);
  await settled(page);
  await page.mouse.dblclick(at.x, at.y);
  await settled(page);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(at.x - 8 * i, at.y + 5 * i);
  await page.mouse.up();
  const moved = await settled(page);
  assert.ok(moved.scale > 3 && moved.x < -100 && moved.y < -100, `not zoomed and panned: ${JSON.stringify(moved)}`);
  return moved;
}

describe("changing the page", () => {
  for (const { name, slow, viewport } of [
    { name: "keeps the scale and the position", slow: false },
    { name: "keeps them while a slow page image loads", slow: true },
    { name: "keeps them when the pages are drawn", slow: false, viewport: SMALL_WINDOW },
    { name: "keeps them while a slow page image loads to be drawn", slow: true, viewport: SMALL_WINDOW },
  ]) {
    it(name, async (t) => {
      const page = await openViewer(t, LEASE, viewport);
      const before = await zoomAndPan(page);
      // A slow image is held back by the server until the view has been looked at while it loads.
      if (slow) await page.evaluate(() => fetch("/hold-images").then(() => (window.__holdImages = true)));
      const requested = slow ? page.waitForRequest((r) => r.url().includes("/held-image")) : null;
      await page.getByRole("button", { name: "Next page" }).click();
      if (slow) {
        await requested;
        assert.deepEqual(await transform(page), before, "while the image loads");
        assert.equal(await page.getByTestId("block-outline").count(), 0, "outlines before the size is known");
        await page.evaluate(() => fetch("/release-images"));
      }
      await page.getByRole("button", { name: "Page 2" }).and(page.locator("[aria-current=true]")).waitFor();
      await page.getByTestId("block-outline").first().waitFor();
      await imagesLoaded(page);
      if (viewport) await drawnFrom(page, (await pageUrls(page, 2))[1]);
      assert.deepEqual(await settled(page), before, "after the image loaded");
      assert.equal(await page.getByTestId("item-count").textContent(), "3 items");
    });
  }
});

describe("a page much larger than it is shown", () => {
  it("is drawn at twice its shown size in place of the image", async (t) => {
    const page = await openViewer(t, LEASE, SMALL_WINDOW);
    const [first] = await pageUrls(page, 2);
    await drawnFrom(page, first);
    const image = await box(page.getByAltText("Document"));
    const drawing = page.getByTestId("page-drawing");
    const drawn = await box(drawing);
    for (const side of ["x", "y", "width", "height"]) near(drawn[side], image[side], 0.5, `drawing ${side}`);
    const pixels = await drawing.evaluate((c) => ({ width: c.width, height: c.height }));
    near(pixels.width, 2 * image.width, 2, "drawing's pixel width");
    near(pixels.height, 2 * image.height, 2, "drawing's pixel height");
    assert.equal(await visibility(page, "img[alt=Document]"), "hidden");
    assert.equal(await visibility(page, "[data-testid=page-drawing]"), "visible");
    const whole = { x: 0, y: 0, width: LEASE.width, height: LEASE.height };
    const { agree, total } = await drawing.evaluate(drawingAgrees, { src: first, cut: whole });
    assert.ok(agree >= 0.97 * total, `${agree} of ${total} pixels agree with the page image`);
  });

  it("shows the image once zoomed in beyond the drawing, and the drawing again when zoomed out", async (t) => {
    const page = await openViewer(t, LEASE, SMALL_WINDOW);
    await drawnFrom(page, (await pageUrls(page, 2))[0]);
    const area = await box(page.locator(".react-transform-wrapper"));
    const at = { x: area.x + area.width / 2, y: area.y + area.height / 2 };
    // A double-click zooms to 2.01, which the drawing still holds.
    await page.mouse.dblclick(at.x, at.y);
    near((await settled(page)).scale, Math.exp(0.7), 0.005, "scale after one double-click");
    assert.equal(await visibility(page, "img[alt=Document]"), "hidden", "at 2.01");
    await page.mouse.dblclick(at.x, at.y);
    assert.ok((await settled(page)).scale > 4, "zoomed in twice");
    assert.equal(await visibility(page, "img[alt=Document]"), "visible", "beyond the drawing");
    for (let i = 0; (await transform(page)).scale > 1.5; i++) {
      assert.ok(i < 20, "the wheel does not zoom out");
      await wheel(page, 400);
    }
    assert.equal(await visibility(page, "img[alt=Document]"), "hidden", "zoomed out again");
    assert.equal(await visibility(page, "[data-testid=page-drawing]"), "visible");
  });

  it("is not drawn when the window shows it nearly at its own size", async (t) => {
    const page = await openViewer(t, LEASE);
    assert.equal(await visibility(page, "img[alt=Document]"), "visible");
    assert.equal(await visibility(page, "[data-testid=page-drawing]"), "hidden");
  });
});

describe("clicks on an outline", () => {
  /** The centre of the first outline of the passport ("REPUBLIC OF AVERLAND"). */
  async function outlineCentre(page) {
    const r = await box(page.getByTestId("block-outline").first());
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }

  // Pointer moves between down and up: a click copies; a drag of more than a few pixels pans.
  for (const { name, path, copies } of [
    { name: "a click without moving copies", path: [], copies: 1 },
    { name: "a click with a 2 px tremor copies", path: [[1, 1], [2, 0]], copies: 1 },
    { name: "a drag that ends on the same outline does not copy", path: [[30, 0], [60, 0], [2, 0]], copies: 0 },
    { name: "a drag that pans does not copy", path: [[20, 10], [40, 20], [60, 30]], copies: 0 },
  ]) {
    it(name, async (t) => {
      const page = await openViewer(t, PASSPORT);
      // Zoomed in, so that a drag can pan the page.
      const at = await outlineCentre(page);
      await page.mouse.move(at.x, at.y);
      const start = await wheel(page, -300);
      const from = await outlineCentre(page);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      for (const [dx, dy] of path) await page.mouse.move(from.x + dx, from.y + dy, { steps: 3 });
      await page.mouse.up();
      // The copied look lasts a moment only: it is looked for as it comes, not once the view has
      // settled (which on a busy machine may be later than that moment).
      if (copies > 0) await page.locator('[data-testid="block-outline"][data-state="copied"]').first().waitFor();
      await settled(page);
      assert.equal((await copied(page)).length, copies);
      if (copies === 0) {
        const states = await page.getByTestId("block-outline").evaluateAll((els) => els.map((e) => e.dataset.state));
        assert.ok(!states.includes("copied"), "an outline looks copied");
      }
      if (copies === 0 && path.some(([dx]) => dx > 20)) {
        const end = await transform(page);
        assert.notEqual(end.x, start.x, "the drag panned");
      }
    });
  }

  it("a double-click zooms and copies once", async (t) => {
    const page = await openViewer(t, PASSPORT);
    const at = await outlineCentre(page);
    await page.mouse.dblclick(at.x, at.y);
    const { scale } = await settled(page);
    near(scale, Math.exp(0.7), 0.005, "scale");
    assert.deepEqual(await copied(page), ["REPUBLIC OF AVERLAND"]);
  });
});
