// A screenshot of every view, for review, in build/ui-shots/. Each view must come up with its
// content for its picture to be taken; a view that does not fails the suite.
import { it } from "node:test";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { imagesLoaded, useBrowser } from "./harness.mjs";
import { shotsDir } from "./paths.mjs";

const open = useBrowser();

async function shot(page, name, options = {}) {
  await mkdir(shotsDir, { recursive: true });
  await page.waitForTimeout(350); // colour and opacity transitions end
  await page.screenshot({ path: join(shotsDir, name + ".png"), ...options });
}

it("documents tab with search results", async (t) => {
  const page = await open(t, "", { width: 1100, height: 1150 });
  await page.getByText("passport_scan.jpg").waitFor();
  await page.getByPlaceholder(/Search across all documents/).fill("date");
  await page.getByTestId("result-card").first().waitFor();
  await imagesLoaded(page);
  await shot(page, "documents-results", { fullPage: true });
});

it("documents tab with the list", async (t) => {
  const page = await open(t, "", { width: 1100, height: 800 });
  await page.getByText("passport_scan.jpg").waitFor();
  await page.getByTestId("document-card").first().hover();
  await shot(page, "documents-list");
});

it("document viewer with an outline hovered", async (t) => {
  const page = await open(t, "#/document/1", { width: 1000, height: 800 });
  await page.getByTestId("block-outline").first().waitFor();
  await page.waitForTimeout(400);
  await page.getByTestId("block-outline").nth(4).hover();
  await shot(page, "document-viewer");
});

it("document viewer on a later page with a block in edit", async (t) => {
  const page = await open(t, "#/document/2", { width: 1000, height: 800 });
  await page.getByTestId("block-outline").first().waitFor();
  await page.getByTitle("Edit Data").nth(1).click({ force: true });
  await page.getByPlaceholder("Add tag...").fill("landlord");
  await page.getByPlaceholder("Add tag...").press("Enter");
  await shot(page, "document-viewer-edit");
});

it("search drop-down in its transparent window", async (t) => {
  const page = await open(t, "#/tray", { width: 360, height: 520 });
  await page.getByPlaceholder("Search documents...").fill("morgan");
  await page.getByTestId("result-card").first().waitFor();
  await imagesLoaded(page);
  await shot(page, "search-dropdown", { omitBackground: true });
});

for (const [tab, fill, edit] of [
  ["Travel History", { Country: "France", City: "Paris", Purpose: "Conference" }, false],
  ["Employment History", null, true],
  ["Residence History", { Address: "9 Orchard Lane", City: "Eastmoor" }, false],
]) {
  it(`${tab} with its form open`, async (t) => {
    const page = await open(t, "", { width: 1100, height: 1100 });
    await page.getByRole("tab", { name: tab }).click();
    await page.getByTestId("timeline-card").first().waitFor();
    if (edit) {
      await page.getByTitle("Edit").first().click({ force: true });
    } else {
      await page.getByRole("button", { name: "Add Record" }).click();
      await page.getByLabel("Start Date").fill("2024-06-01");
      for (const [label, value] of Object.entries(fill)) await page.getByLabel(label, { exact: true }).fill(value);
    }
    await shot(page, "timeline-" + tab.split(" ")[0].toLowerCase(), { fullPage: true });
  });
}

it("vault tab with an error", async (t) => {
  const page = await open(t, "", { width: 1100, height: 900 });
  await page.getByRole("tab", { name: "Vault" }).click();
  await page.getByPlaceholder("Required for both Export and Import...").fill("abc");
  await page.getByRole("button", { name: "Export Backup" }).click();
  await page.getByRole("alert").waitFor();
  await shot(page, "vault-error");
});
