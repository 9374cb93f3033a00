// Search-result cards in their two sizes, as laid out by a real engine: the block crop's frame,
// its scaled layer, the drawing of the page's cut box and the outline, measured against the crop
// rules, and the drawing's pixels against the page image's.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { box, drawingAgrees, imagesLoaded, near, useBrowser } from "./harness.mjs";

const open = useBrowser();

const SIZES = [
  {
    size: "main",
    route: "",
    viewport: { width: 1100, height: 1150 },
    field: "Search across all documents for text or tags (e.g. DLN, DOB)...",
    query: "date",
    margin: 40,
    width: 280,
    outline: 3,
    nameWidth: 100,
    chip: 10,
  },
  {
    // The search window's own size: the card is narrower than the crop frame.
    size: "dropdown",
    route: "#/tray",
    viewport: { width: 360, height: 520 },
    field: "Search documents...",
    query: "morgan",
    margin: 30,
    width: 320,
    outline: 2,
    nameWidth: 80,
    chip: 9,
  },
];

/** The crop that the rules give for a block: everything in window pixels, relative to the frame. */
function expectedCrop(boxCoords, margin, width) {
  const points = JSON.parse(boxCoords);
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  const [minX, maxX, minY, maxY] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const bw = maxX - minX + 2 * margin;
  const bh = maxY - minY + 2 * margin;
  const s = Math.min(1, width / bw);
  return {
    cut: { x: minX - margin, y: minY - margin, width: bw, height: bh },
    frame: { width, height: bh * s },
    layer: { x: 0, y: 0, width: bw * s, height: bh * s },
    outline: { x: margin * s, y: margin * s, width: (maxX - minX) * s, height: (maxY - minY) * s },
  };
}

/** The stored path of a result's page image (`file_path` is a JSON list, or one plain path). */
function pagePath({ block, document }) {
  let paths;
  try {
    paths = JSON.parse(document.file_path);
  } catch {
    paths = [document.file_path];
  }
  return paths[block.page] || paths[0];
}

async function searchResults(t, size) {
  const page = await open(t, size.route, size.viewport);
  await page.getByPlaceholder(size.field).fill(size.query);
  await page.getByTestId("result-card").first().waitFor();
  await imagesLoaded(page);
  await page.waitForFunction(() =>
    [...document.querySelectorAll("[data-testid=crop-drawing]")].every((c) => c.dataset.drawn === "true"),
  );
  const results = await page.evaluate(
    (query) => window.webkit.messageHandlers.ipc.postMessage({ cmd: "search_document_blocks", args: { query } }),
    size.query,
  );
  assert.equal(await page.getByTestId("result-card").count(), results.length);
  return { page, results };
}

for (const size of SIZES) {
  describe(`result card, ${size.size} size`, () => {
    it("crops each block by the crop rules, the frame kept at its full width and centred", async (t) => {
      const { page, results } = await searchResults(t, size);
      assert.ok(results.length >= 2, "the query finds several blocks");
      for (const [i, result] of results.entries()) {
        const { block } = result;
        const card = page.getByTestId("result-card").nth(i);
        const want = expectedCrop(block.box_coords, size.margin, size.width);
        const frame = await box(card.getByTestId("block-crop"));
        const what = (part) => `${block.text}: ${part}`;
        near(frame.width, want.frame.width, 0.01, what("frame width"));
        near(frame.height, want.frame.height, 0.5, what("frame height"));
        const cardBox = await box(card);
        near(frame.x + frame.width / 2, cardBox.x + cardBox.width / 2, 0.5, what("frame centre"));
        for (const part of ["layer", "outline"]) {
          const r = await box(card.getByTestId(`crop-${part}`));
          near(r.x - frame.x, want[part].x, 0.5, what(`${part} left`));
          near(r.y - frame.y, want[part].y, 0.5, what(`${part} top`));
          near(r.width, want[part].width, 0.5, what(`${part} width`));
          near(r.height, want[part].height, 0.5, what(`${part} height`));
        }
        // The cut box is drawn over the whole layer, at the size it is shown.
        const drawing = card.getByTestId("crop-drawing");
        const drawn = await box(drawing);
        near(drawn.x - frame.x, want.layer.x, 0.5, what("drawing left"));
        near(drawn.y - frame.y, want.layer.y, 0.5, what("drawing top"));
        near(drawn.width, want.layer.width, 0.5, what("drawing width"));
        near(drawn.height, want.layer.height, 0.5, what("drawing height"));
        const pixels = await drawing.evaluate((c) => ({ width: c.width, height: c.height }));
        near(pixels.width, want.layer.width, 1, what("drawing's pixel width"));
        near(pixels.height, want.layer.height, 1, what("drawing's pixel height"));
        const { agree, total } = await drawing.evaluate(drawingAgrees, {
          src: "vault://localhost/" + encodeURIComponent(pagePath(result)),
          cut: want.cut,
        });
        assert.ok(agree >= 0.97 * total, what(`${agree} of ${total} pixels agree with the page image`));
      }
    });

    it("has its size's outline, file-name width and tag chip", async (t) => {
      const { page } = await searchResults(t, size);
      const card = page.getByTestId("result-card").first();
      const outline = await card.getByTestId("crop-outline").evaluate((el) => getComputedStyle(el).borderTopWidth);
      assert.equal(outline, `${size.outline}px`);
      const name = card.getByTitle("Open Document Viewer").locator("span.truncate");
      assert.equal(await name.evaluate((el) => getComputedStyle(el).maxWidth), `${size.nameWidth}px`);
      assert.ok((await box(name)).width <= size.nameWidth);
      const chips = page.getByTestId("result-card").getByTitle("Open Document Viewer").locator("span.uppercase");
      assert.ok((await chips.count()) > 0, "some result has a tag");
      assert.equal(await chips.first().evaluate((el) => getComputedStyle(el).fontSize), `${size.chip}px`);
    });
  });
}
