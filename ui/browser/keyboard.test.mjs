// Keyboard use: every control that a click works is reached with Tab and works with Enter and
// Space, and buttons shown on hover also show while they have the keyboard focus.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { commands, useBrowser } from "./harness.mjs";

const open = useBrowser();

/** Presses Tab until the element has the focus; fails when Tab never reaches it. */
async function tabTo(page, locator) {
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press("Tab");
    if (await locator.evaluate((el) => el === document.activeElement)) return;
  }
  assert.fail("Tab never reaches the element");
}

const sent = async (page, cmd) => (await commands(page)).filter((c) => c.cmd === cmd);

const MAIN = { width: 1100, height: 700 };

async function withResults(page, field, query) {
  await page.getByPlaceholder(field).fill(query);
  await page.getByTestId("result-card").first().waitFor();
}

describe("clickable areas work from the keyboard", () => {
  const cases = [
    {
      name: "the import zone imports",
      route: "",
      target: (page) => page.getByTestId("import-zone"),
      cmd: "import_document",
    },
    {
      name: "a document card opens its document",
      route: "",
      prepare: (page) => page.getByTestId("document-card").first().waitFor(),
      target: (page) => page.getByTestId("document-open").first(),
      cmd: "open_document_window",
    },
    {
      name: "a result card's crop copies its block",
      route: "",
      prepare: (page) => withResults(page, "Search across all documents for text or tags (e.g. DLN, DOB)...", "morgan"),
      target: (page) => page.getByTestId("block-crop").first(),
      cmd: "copy",
    },
    {
      name: "a result card's header in the Documents tab opens its document",
      route: "",
      prepare: (page) => withResults(page, "Search across all documents for text or tags (e.g. DLN, DOB)...", "morgan"),
      target: (page) => page.getByTitle("Open Document Viewer").first(),
      cmd: "open_document_window",
    },
    {
      name: "a result card's header in the drop-down opens its document",
      route: "#/tray",
      viewport: { width: 360, height: 520 },
      prepare: (page) => withResults(page, "Search documents...", "morgan"),
      target: (page) => page.getByTitle("Open Document Viewer").first(),
      cmd: "open_document_window",
    },
    {
      name: "the drop-down's footer opens the main window",
      route: "#/tray",
      viewport: { width: 360, height: 520 },
      target: (page) => page.getByText("Open Full App"),
      cmd: "open_main_window",
    },
  ];
  for (const c of cases) {
    it(c.name, async (t) => {
      const page = await open(t, c.route, c.viewport ?? MAIN);
      // The stand-in answers an opening with a popup window, which on a busy machine can take the
      // keys meant for this page; what is checked here is the command the page sends.
      await page.evaluate(() => {
        window.open = () => null;
      });
      await c.prepare?.(page);
      const target = c.target(page);
      assert.equal(await target.evaluate((el) => el.getAttribute("role") ?? el.tagName.toLowerCase()), "button");
      await tabTo(page, target);
      const scrolled = await page.evaluate(() => window.scrollY);
      for (const [n, key] of ["Enter", " "].entries()) {
        await page.keyboard.press(key);
        // A copy goes to the clipboard; every other action is a command to the shell.
        await page.waitForFunction(
          ([cmd, count]) =>
            (cmd === "copy" ? window.__copied : window.__commands.filter((m) => m.cmd === cmd)).length === count,
          [c.cmd, n + 1],
        );
      }
      assert.equal(await page.evaluate(() => window.scrollY), scrolled, "Space scrolled the page");
    });
  }
});

describe("buttons inside cards", () => {
  it("a document's Delete button shows with the focus, and Enter deletes without opening", async (t) => {
    const page = await open(t, "", MAIN);
    const card = page.getByTestId("document-card").first();
    const remove = card.getByTitle("Delete Document");
    await tabTo(page, remove);
    await page.waitForFunction((el) => getComputedStyle(el).opacity === "1", await remove.elementHandle());
    await page.keyboard.press("Enter");
    // Deleting loads the list again; by then an opening would have been sent too.
    await page.waitForFunction(() => window.__commands.filter((m) => m.cmd === "get_documents").length === 2);
    assert.equal((await sent(page, "delete_document")).length, 1);
    assert.deepEqual(await sent(page, "open_document_window"), []);
  });

  it("a timeline card's Edit and Delete buttons show while one of them has the focus", async (t) => {
    const page = await open(t, "", MAIN);
    await page.getByRole("tab", { name: "Travel History" }).click();
    const card = page.getByTestId("timeline-card").first();
    await card.waitFor();
    for (const title of ["Edit", "Delete"]) {
      const button = card.getByTitle(title, { exact: true });
      await tabTo(page, button);
      await page.waitForFunction(
        (el) => getComputedStyle(el.parentElement).opacity === "1",
        await button.elementHandle(),
      );
    }
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await page.getByText("Edit Record").waitFor();
  });
});
