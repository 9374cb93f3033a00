// Every view of the app in each state worth checking, as steps any engine can run: `run` is a
// function body run once in the page, `until` an expression polled until it is true. The same list
// serves Chromium (through Playwright) and WebKitGTK (through WebDriver), so both see the same page.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";

/** Helpers every step can use: find by CSS and text, type into a React field, keep a toast. */
export const PRELUDE = `
  const $ = (css) => document.querySelector(css);
  const $$ = (css) => [...document.querySelectorAll(css)];
  const withText = (css, text) => $$(css).find((e) => e.textContent.trim() === text);
  const fill = (el, value) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };
  // The copy feedback lasts two seconds, less than a check may take: keep it for the check.
  const keepCopyFeedback = () => {
    const later = window.setTimeout;
    window.setTimeout = (f, ms, ...rest) => later(f, ms === 2000 ? 600000 : ms, ...rest);
  };
`;

const MAIN_SEARCH = "Search across all documents for text or tags (e.g. DLN, DOB)...";

const search = (placeholder, query) => [
  { until: `$('input[placeholder="${placeholder}"]')` },
  { run: `fill($('input[placeholder="${placeholder}"]'), ${JSON.stringify(query)})` },
];

const chooseTab = (name) => [
  { until: `$$('[role=tab]').length === 5` },
  { run: `withText('[role=tab]', ${JSON.stringify(name)}).click()` },
];

const timelineTabs = ["Travel History", "Employment History", "Residence History"];

export const VIEWS = [
  { name: "documents tab with the list", route: "", steps: [{ until: `$('[data-testid=document-card]')` }] },
  {
    name: "documents tab while an import runs",
    route: "",
    steps: [
      { until: `$('[data-testid=import-zone]')` },
      // The import waits until the check is over.
      {
        run: `const ipc = window.webkit.messageHandlers.ipc; const post = ipc.postMessage;
              ipc.postMessage = (m) => m.cmd === "import_document" ? new Promise(() => {}) : post(m);
              $('[data-testid=import-zone]').click();`,
      },
      { until: `$('[data-testid=import-zone]').getAttribute('aria-busy') === 'true'` },
    ],
  },
  {
    name: "documents tab after an import",
    route: "",
    steps: [
      { until: `$('[data-testid=document-card]')` },
      { run: `$('[data-testid=import-zone]').click()` },
      { until: `$('[data-testid=import-status]').textContent !== ''` },
    ],
  },
  {
    name: "documents tab with search results",
    route: "",
    steps: [...search(MAIN_SEARCH, "date"), { until: `$('[data-testid=result-card]')` }],
  },
  {
    name: "documents tab with a copied block",
    route: "",
    steps: [
      ...search(MAIN_SEARCH, "morgan"),
      { until: `$('[data-testid=block-crop]')` },
      { run: `keepCopyFeedback(); $('[data-testid=block-crop]').click()` },
      { until: `$('[data-testid=copy-status]').textContent === 'Copied to clipboard!'` },
    ],
  },
  {
    name: "documents tab with no search result",
    route: "",
    steps: [...search(MAIN_SEARCH, "qqqqq"), { until: `document.body.textContent.includes('No text found')` }],
  },
  ...timelineTabs.flatMap((tab) => [
    {
      name: `${tab} tab`,
      route: "",
      steps: [...chooseTab(tab), { until: `$('[data-testid=timeline-card]')` }],
    },
    {
      name: `${tab} tab with a new record's form`,
      route: "",
      steps: [
        ...chooseTab(tab),
        { until: `$('[data-testid=timeline-card]')` },
        { run: `withText('button', 'Add Record').click()` },
        { until: `$('#record-start_date')` },
      ],
    },
  ]),
  {
    name: "Travel History tab editing a record",
    route: "",
    steps: [
      ...chooseTab("Travel History"),
      { until: `$('[data-testid=timeline-card]')` },
      { run: `$('[data-testid=timeline-card] button[title=Edit]').click()` },
      { until: `$('[data-editing=true]')` },
    ],
  },
  { name: "Vault tab", route: "", steps: [...chooseTab("Vault"), { until: `$('#migration-password')` }] },
  {
    name: "Vault tab with an error",
    route: "",
    steps: [
      ...chooseTab("Vault"),
      { until: `$('#migration-password')` },
      { run: `withText('button', 'Export Backup').click()` },
      { until: `$('[role=alert]')` },
    ],
  },
  {
    name: "viewer of a one-page document",
    route: "#/document/1",
    steps: [{ until: `$('[data-testid=block-outline]')` }],
  },
  {
    name: "viewer on a later page with a block in edit",
    route: "#/document/2",
    steps: [
      { until: `$('[data-testid=block-outline]')` },
      { run: `$('button[aria-label="Next page"]').click()` },
      { until: `$('button[aria-current=true]').getAttribute('aria-label') === 'Page 2' && $('[data-testid=block-card]')` },
      { run: `$('[data-testid=block-card] button[title="Edit Data"]').click()` },
      { until: `$('[data-testid=edit-entry]')` },
    ],
  },
  {
    name: "viewer with a copied block",
    route: "#/document/1",
    steps: [
      { until: `$('[data-testid=block-card]')` },
      { run: `keepCopyFeedback(); $('[data-testid=block-copy]').click()` },
      { until: `$('[data-testid=copy-status]').textContent === 'Copied to clipboard!'` },
    ],
  },
  { name: "search drop-down", route: "#/tray", steps: [{ until: `$('input[placeholder="Search documents..."]')` }] },
  {
    name: "search drop-down with results",
    route: "#/tray",
    steps: [...search("Search documents...", "morgan"), { until: `$('[data-testid=result-card]')` }],
  },
  {
    name: "search drop-down with a copied block",
    route: "#/tray",
    steps: [
      ...search("Search documents...", "morgan"),
      { until: `$('[data-testid=block-crop]')` },
      { run: `keepCopyFeedback(); $('[data-testid=block-crop]').click()` },
      { until: `$('[data-testid=copy-status]').textContent === 'Copied!'` },
    ],
  },
  {
    name: "search drop-down with no result",
    route: "#/tray",
    steps: [
      ...search("Search documents...", "qqqqq"),
      { until: `document.body.textContent.includes('No matching text found.')` },
    ],
  },
];

/** The window size each view is checked in: the search drop-down has its own window's size. */
export const viewportOf = (view) => (view.route === "#/tray" ? { width: 360, height: 520 } : { width: 1100, height: 800 });

/** The checker's source, to run in the page before `AXE_RUN`. */
export async function axeSource() {
  const require = createRequire(import.meta.url);
  return readFile(require.resolve("axe-core/axe.min.js"), "utf8");
}

/**
 * In the page: once every transition and other finite animation has ended (a colour caught halfway
 * between two states is not what anyone reads), starts the check of every WCAG 2.0 and 2.1 rule of
 * levels A and AA, with the page's main landmark and its first-level heading, and leaves its answer
 * in window.__axe: the rules that fail, each with the elements that fail it.
 */
export const AXE_RUN = `
  window.__axe = null;
  const rules = axe.getRules(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]).map((r) => r.ruleId);
  const settled = document
    .getAnimations()
    .filter((a) => a.effect?.getTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => undefined));
  Promise.all(settled)
    .then(() => axe.run(document, {
      runOnly: { type: "rule", values: [...rules, "landmark-one-main", "page-has-heading-one"] },
      resultTypes: ["violations"],
    }))
    .then(
      (r) => { window.__axe = { violations: r.violations.map((v) => ({
        rule: v.id,
        nodes: v.nodes.map((n) => n.target.join(" ") + ": " + (n.failureSummary ?? "").split("\\n").slice(1, 2).join("").trim()),
      })) }; },
      (e) => { window.__axe = { error: String(e) }; },
    );
`;
