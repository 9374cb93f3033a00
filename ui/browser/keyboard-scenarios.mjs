// Keyboard and screen-reader checks written once for both engines. Each scenario gets a driver `d`:
// open(route, viewport), run(body) (a function body run in the page, its value returned),
// until(what, expression) (polls until true), press(key) (a real key press: "Tab", "Enter", " ",
// "ArrowLeft", "ArrowRight", "Home", "End") and click(css) (a real click).
import assert from "node:assert/strict";
import { PRELUDE } from "./views.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Colour, opacity and shadow transitions end within this; styles are read after it.
const SETTLED_MS = 400;

/** Presses Tab until the expression holds for the focused element `el`; fails when it never does. */
async function tabUntil(d, what, expression) {
  for (let i = 0; i < 60; i++) {
    await d.press("Tab");
    if (await d.run(`const el = document.activeElement; return Boolean(${expression});`)) return;
  }
  assert.fail(`Tab never reaches ${what}`);
}

/**
 * In the page: what is wrong with how the focused element shows, or "" when it is shown: it and
 * every element around it are visible, and it or one of its two nearest ancestors draws an
 * outline or a ring that goes when the focus goes.
 */
const FOCUS_LOOK = `
  const name = (el) => el.tagName.toLowerCase() + (el.title ? "[title=" + el.title + "]" : "") +
    (el.getAttribute("aria-label") ? "[" + el.getAttribute("aria-label") + "]" : "") +
    (el.placeholder ? "[" + el.placeholder + "]" : "") + " " + el.textContent.trim().slice(0, 30);
  const look = (el) => [el, el.parentElement, el.parentElement?.parentElement].filter(Boolean).map((e) => {
    const s = getComputedStyle(e);
    // An outline of style none draws nothing, whatever its width and colour.
    const outline = s.outlineStyle === "none" || parseFloat(s.outlineWidth) === 0 ? "none"
      : [s.outlineStyle, s.outlineWidth, s.outlineColor].join(" ");
    return outline + "|" + s.boxShadow;
  }).join("/");
`;

async function focusShown(d) {
  await sleep(SETTLED_MS);
  const seen = await d.run(`${FOCUS_LOOK}
    const el = document.activeElement;
    if (!el || el === document.body) return { problem: "nothing has the focus" };
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (Number(s.opacity) < 0.5 || s.visibility !== "visible") return { problem: name(el) + " is not visible" };
    }
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return { problem: name(el) + " has no size" };
    const focused = look(el);
    window.__focused = el;
    el.blur();
    return { name: name(el), focused };`);
  if (seen.problem) return seen.problem;
  await sleep(SETTLED_MS);
  const blurred = await d.run(`${FOCUS_LOOK} return look(window.__focused);`);
  await d.run("window.__focused.focus();");
  return blurred === seen.focused ? `${seen.name} shows no focus indicator` : "";
}

const TAB_WALKS = [
  { name: "the viewer", route: "#/document/1", ready: "$('[data-testid=block-entry]')", stops: 15 },
  { name: "the documents tab", route: "", ready: "$('[data-testid=document-card]')", stops: 9 },
  {
    name: "the search drop-down",
    route: "#/tray",
    viewport: { width: 360, height: 520 },
    ready: "document.activeElement === $('input[placeholder=\"Search documents...\"]')",
    search: "morgan",
    stops: 8,
  },
];

const copiedTexts = (d) => d.run("return window.__copied");

/** The scenarios, as [name, async (d) => ...]. */
export const SCENARIOS = [
  ...TAB_WALKS.map((walk) => [
    `every Tab stop of ${walk.name} is visible and shows a focus indicator`,
    async (d) => {
      await d.open(walk.route, walk.viewport);
      await d.until("the view", walk.ready);
      const problems = [];
      if (walk.search) {
        // The search field has the focus from the start: it too shows it.
        problems.push(await focusShown(d));
        await d.run(`fill(document.activeElement, ${JSON.stringify(walk.search)})`);
        await d.until("results", "$('[data-testid=result-card]')");
      }
      for (let i = 0; i < walk.stops; i++) {
        await d.press("Tab");
        problems.push(await focusShown(d));
      }
      assert.deepEqual(problems.filter((p) => p !== ""), []);
    },
  ]),

  [
    "a block card copies with Enter and Space, announced; focus or a click beside it copies nothing",
    async (d) => {
      await d.open("#/document/1");
      await d.until("the blocks", "$('[data-testid=block-card]')");
      // The live region is in the page, empty, before anything is copied.
      await d.run("window.__region = $('[role=status][aria-live=polite][data-testid=copy-status]');");
      assert.equal(await d.run("return window.__region?.textContent"), "");
      const text = await d.run("return $('[data-testid=block-copy]').textContent");
      await tabUntil(d, "the first block card", "el === $('[data-testid=block-copy]')");
      await d.click("h2");
      await d.run("$('[data-testid=block-copy]').focus()");
      await sleep(SETTLED_MS);
      assert.deepEqual(await copiedTexts(d), [], "taking the focus copied");
      for (const [n, key] of ["Enter", " "].entries()) {
        await d.press(key);
        await d.until("the copy", `window.__copied.length === ${n + 1}`);
      }
      assert.deepEqual(await copiedTexts(d), [text, text]);
      await d.until("the announcement", "window.__region.isConnected && window.__region.textContent === 'Copied to clipboard!'");
    },
  ],

  [
    "the tabs follow the tab pattern, and the arrow keys, Home and End move between them",
    async (d) => {
      await d.open("");
      await d.until("the tabs", "$$('[role=tablist] > [role=tab]').length === 5");
      const pattern = await d.run(`return $$('[role=tab]').map((t) => {
        const panel = document.getElementById(t.getAttribute('aria-controls'));
        return [t.textContent, panel?.getAttribute('role'), panel?.getAttribute('aria-labelledby') === t.id,
                t.tabIndex, t.getAttribute('aria-selected'), panel?.hidden];
      })`);
      assert.deepEqual(pattern, [
        ["Documents", "tabpanel", true, 0, "true", false],
        ["Travel History", "tabpanel", true, -1, "false", true],
        ["Employment History", "tabpanel", true, -1, "false", true],
        ["Residence History", "tabpanel", true, -1, "false", true],
        ["Vault", "tabpanel", true, -1, "false", true],
      ]);
      await tabUntil(d, "the chosen tab", "el.getAttribute('role') === 'tab'");
      const chosen = `const el = document.activeElement; const panel = $('[role=tabpanel]:not([hidden])');
        return el.getAttribute('aria-selected') === 'true' && el.tabIndex === 0 &&
          panel.getAttribute('aria-labelledby') === el.id && el.textContent`;
      for (const [key, tab] of [
        ["ArrowRight", "Travel History"],
        ["ArrowRight", "Employment History"],
        ["ArrowLeft", "Travel History"],
        ["Home", "Documents"],
        ["ArrowLeft", "Vault"],
        ["ArrowRight", "Documents"],
        ["End", "Vault"],
      ]) {
        await d.press(key);
        await d.until(`${key} to reach ${tab}`, `(() => { ${chosen}; })() === ${JSON.stringify(tab)}`);
      }
    },
  ],

  [
    "Add Record puts the focus in the form's first field, and closing the form gives it back",
    async (d) => {
      await d.open("");
      await d.until("the tabs", "$$('[role=tab]').length === 5");
      await tabUntil(d, "the chosen tab", "el.getAttribute('role') === 'tab'");
      await d.press("ArrowRight");
      await d.until("the Travel History tab", "$('[data-testid=timeline-card]')");
      await tabUntil(d, "Add Record", "el.textContent === 'Add Record'");
      for (const close of ["Cancel", "Save Record"]) {
        await d.press("Enter");
        await d.until("the focus in the first field", "document.activeElement === $('#record-start_date')");
        if (close === "Save Record") await d.run("fill($('#record-country'), 'Chile')");
        await tabUntil(d, close, `el.textContent === ${JSON.stringify(close)}`);
        await d.press("Enter");
        await d.until(
          `the focus back on Add Record after ${close}`,
          "!$('#record-start_date') && document.activeElement?.textContent === 'Add Record'",
        );
      }
      await d.until("the saved record", "$$('[data-testid=record-title]').some((e) => e.textContent === 'Chile')");
    },
  ],

  [
    "an import is busy while it runs and its end, success or failure, is announced",
    async (d) => {
      await d.open("");
      await d.until("the import zone", "$('[data-testid=import-zone]')");
      // Each import waits for the test to end it; the failure's alert is only recorded.
      await d.run(`
        window.__region = $('[role=status][aria-live=polite][data-testid=import-status]');
        window.alert = (text) => { window.__alerts = [...(window.__alerts ?? []), text]; };
        const ipc = window.webkit.messageHandlers.ipc; const post = ipc.postMessage;
        ipc.postMessage = (m) => m.cmd !== "import_document" ? post(m)
          : new Promise((resolve, reject) => { window.__endImport = (error) => error ? reject(error) : resolve(null); });`);
      assert.equal(await d.run("return window.__region?.textContent"), "");
      const zone = "$('[data-testid=import-zone]')";
      await tabUntil(d, "the import zone", `el === ${zone}`);
      for (const [error, said] of [
        [null, "Document imported."],
        ["OCR failed: unsupported file type", "Import failed: OCR failed: unsupported file type"],
      ]) {
        await d.press("Enter");
        await d.until("the zone busy", `${zone}.getAttribute('aria-busy') === 'true' && window.__endImport`);
        assert.equal(await d.run("return window.__region.textContent"), "");
        await d.run(`const end = window.__endImport; window.__endImport = null; end(${JSON.stringify(error)});`);
        await d.until(
          `the announcement "${said}"`,
          `window.__region.isConnected && window.__region.textContent === ${JSON.stringify(said)} &&
           ${zone}.getAttribute('aria-busy') === 'false'`,
        );
      }
      assert.deepEqual(await d.run("return window.__alerts"), ["Import failed: OCR failed: unsupported file type"]);
    },
  ],
];
