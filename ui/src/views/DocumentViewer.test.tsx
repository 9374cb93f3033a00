import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, onTestFinished, vi } from "vitest";
import { DocumentViewer, tagToSave } from "./DocumentViewer";
import { stubBridge } from "../test/bridgeStub";
import { block, doc } from "../test/fixtures";
import type { DocumentBlockRecord, DocumentRecord } from "../lib/types";

const THREE_PAGES = doc(7, "lease.pdf", ["/d/7/p0.png", "/d/7/p1.png", "/d/7/p2.png"]);

function setup(blocks: DocumentBlockRecord[], documents: DocumentRecord[] = [THREE_PAGES], extra = {}) {
  let current = blocks;
  const bridge = stubBridge({
    get_documents: () => documents,
    get_document_blocks: () => current,
    update_document_block: null,
    ...extra,
  });
  return { bridge, setBlocks: (next: DocumentBlockRecord[]) => (current = next) };
}

/** Lets the page image report its natural size, as a loaded image does. */
function loadImage(width = 1000, height = 500) {
  const img = screen.getByAltText("Document") as HTMLImageElement;
  Object.defineProperty(img, "naturalWidth", { value: width, configurable: true });
  Object.defineProperty(img, "naturalHeight", { value: height, configurable: true });
  fireEvent.load(img);
  return img;
}

const entries = () => screen.getAllByTestId("block-entry");
const outlines = () => screen.queryAllByTestId("block-outline");

function mockClipboard() {
  const writeText = vi.fn().mockResolvedValue(undefined);
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  return writeText;
}

describe("DocumentViewer: loading", () => {
  it.each([
    ["an id that is not among the documents", 99, 2],
    ["no id", null, 0],
  ])("keeps showing the loading line for %s", async (_, id, callCount) => {
    const { bridge } = setup([block(1)]);
    render(<DocumentViewer id={id} />);
    await act(async () => {});
    expect(screen.getByText("Loading document data...")).toBeInTheDocument();
    expect(bridge.calls).toHaveLength(callCount);
  });

  it("loads the document and its blocks, then outlines them in percent once the image has loaded", async () => {
    const { bridge } = setup([block(1, { box_coords: "[[100,50],[300,50],[300,150],[100,150]]" })]);
    render(<DocumentViewer id={7} />);
    await screen.findByText("lease.pdf");
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["get_documents", {}],
      ["get_document_blocks", { docId: 7 }],
    ]);
    expect(screen.getByAltText("Document")).toHaveAttribute("src", "vault://localhost/%2Fd%2F7%2Fp0.png");
    expect(outlines()).toHaveLength(0);
    loadImage(1000, 500);
    const [outline] = outlines();
    expect(outline.style.left).toBe("10%");
    expect(outline.style.top).toBe("10%");
    expect(outline.style.width).toBe("20%");
    expect(outline.style.height).toBe("20%");
  });
});

describe("DocumentViewer: pages", () => {
  it("moves between pages with the buttons and dots, forgetting the size until the new image loads", async () => {
    setup([block(1, { page: 0 }), block(2, { page: 1 }), block(3, { page: 1 }), block(4, { page: 9 })]);
    render(<DocumentViewer id={7} />);
    await screen.findByText("lease.pdf");
    loadImage();
    const prev = screen.getByLabelText("Previous page");
    const next = screen.getByLabelText("Next page");
    expect(prev).toBeDisabled();
    expect(screen.getByTestId("item-count")).toHaveTextContent("1 items");

    fireEvent.click(screen.getByLabelText("Page 1"));
    expect(outlines()).toHaveLength(1);

    fireEvent.click(next);
    expect(screen.getByTestId("item-count")).toHaveTextContent("2 items");
    expect(outlines()).toHaveLength(0);
    expect(screen.getByAltText("Document")).toHaveAttribute("src", "vault://localhost/%2Fd%2F7%2Fp1.png");
    loadImage();
    expect(outlines()).toHaveLength(2);

    fireEvent.click(screen.getByLabelText("Page 3"));
    expect(next).toBeDisabled();
    expect(prev).toBeEnabled();
    expect(screen.getByTestId("item-count")).toHaveTextContent("0 items");
    expect(screen.getByText("No recognized text on this page.")).toBeInTheDocument();
  });

  it("shows a plain path as one page without page controls", async () => {
    setup([block(1)], [{ ...doc(7, "old.png"), file_path: "/legacy/old.png" }]);
    render(<DocumentViewer id={7} />);
    await screen.findByText("old.png");
    expect(screen.getByAltText("Document")).toHaveAttribute("src", "vault://localhost/%2Flegacy%2Fold.png");
    expect(screen.queryByLabelText("Next page")).not.toBeInTheDocument();
    expect(screen.queryByLabelText("Page 1")).not.toBeInTheDocument();
  });
});

describe("DocumentViewer: side panel", () => {
  it.each([
    [0, null],
    [0.87, "Confidence: 87.0%"],
    [1, "Confidence: 100.0%"],
  ])("confidence %s shows %j", async (confidence, line) => {
    setup([block(1, { confidence })]);
    render(<DocumentViewer id={7} />);
    const [entry] = await screen.findAllByTestId("block-entry");
    if (line) expect(entry).toHaveTextContent(line);
    else expect(entry).not.toHaveTextContent("Confidence");
  });

  it.each([
    ["dob", true],
    ["dob, passport", false],
  ])("a block tagged %j has a date row: %s", async (tag, shown) => {
    setup([block(1, { tag, text: "DOB 12 MAR 1985" })]);
    render(<DocumentViewer id={7} />);
    const [entry] = await screen.findAllByTestId("block-entry");
    const row = within(entry).queryByTestId("date-copy-row");
    if (!shown) return expect(row).toBeNull();
    expect(row).toHaveTextContent("Copy as:");
    expect(within(row!).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "1985-03-12",
      "03/12/1985",
      "12/03/1985",
    ]);
  });

  it("links hovering between outlines and entries and copies with feedback", async () => {
    const writeText = mockClipboard();
    const scrollIntoView = vi.fn();
    Element.prototype.scrollIntoView = scrollIntoView;
    onTestFinished(() => {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    });
    setup([block(1, { text: "MORGAN" }), block(2)]);
    render(<DocumentViewer id={7} />);
    await screen.findAllByTestId("block-entry");
    loadImage();

    fireEvent.mouseEnter(outlines()[0]);
    expect(outlines()[0]).toHaveAttribute("data-state", "hovered");
    expect(scrollIntoView).toHaveBeenCalledWith({ behavior: "smooth", block: "nearest" });
    fireEvent.mouseLeave(outlines()[0]);
    expect(outlines()[0]).toHaveAttribute("data-state", "plain");

    fireEvent.mouseEnter(entries()[1]);
    expect(outlines()[1]).toHaveAttribute("data-state", "hovered");

    fireEvent.click(within(entries()[0]).getByText("MORGAN"));
    expect(writeText).toHaveBeenCalledWith("MORGAN");
    expect(outlines()[0]).toHaveAttribute("data-state", "copied");
    expect(screen.getByText("Copied to clipboard!")).toBeInTheDocument();
  });
});

describe("DocumentViewer: tag editing", () => {
  async function editBlock(tag: string | null = "a, b") {
    const ctx = setup([block(1, { tag, text: "MORGAN" })]);
    render(<DocumentViewer id={7} />);
    const [entry] = await screen.findAllByTestId("block-entry");
    fireEvent.click(within(entry).getByTitle("Edit Data"));
    const input = screen.getByPlaceholderText("Add tag...");
    expect(input).toHaveFocus();
    return { ...ctx, input };
  }
  const chips = () => screen.queryAllByTestId("tag-chip").map((c) => c.textContent);

  it("Backspace in the empty input takes the last tag back into the input", async () => {
    const { input } = await editBlock();
    const backspace = fireEvent.keyDown(input, { key: "Backspace" });
    expect(backspace).toBe(false); // the key deletes nothing itself
    expect(chips()).toEqual(["a"]);
    expect(input).toHaveValue("b");
    fireEvent.keyDown(input, { key: "Backspace" });
    expect(chips()).toEqual(["a"]);
  });

  it.each([
    ["c,d", "Enter", ["a", "b", "cd"], ""],
    ["A", ",", ["a", "b", "A"], ""],
    ["a", "Enter", ["a", "b"], ""],
    ["  new tag ", "Enter", ["a", "b", "new tag"], ""],
    ["   ", "Enter", ["a", "b"], "   "],
  ])("typing %j then %s", async (typed, key, expected, left) => {
    const { input } = await editBlock();
    fireEvent.change(input, { target: { value: typed } });
    expect(fireEvent.keyDown(input, { key })).toBe(false);
    expect(chips()).toEqual(expected);
    expect(input).toHaveValue(left);
  });

  it("removing a chip keeps the others", async () => {
    await editBlock("a, b, c");
    fireEvent.click(screen.getByLabelText("Remove b"));
    expect(chips()).toEqual(["a", "c"]);
  });

  it.each([
    [
      "removing every chip sends null",
      () => {
        fireEvent.click(screen.getByLabelText("Remove a"));
        fireEvent.click(screen.getByLabelText("Remove b"));
      },
      null,
    ],
    ["pending text is added at the end", (input: HTMLElement) => fireEvent.change(input, { target: { value: " x " } }), "a, b, x"],
    ["pending text already a tag is not added twice", (input: HTMLElement) => fireEvent.change(input, { target: { value: "b" } }), "a, b"],
  ])("Save: %s", async (_, prepare: (input: HTMLElement) => void, tag) => {
    const { bridge, input } = await editBlock();
    prepare(input);
    fireEvent.click(screen.getByTitle("Save Changes"));
    await waitFor(() => expect(bridge.callsOf("update_document_block")).toEqual([{ id: 1, text: "MORGAN", tag }]));
  });

  it.each([
    ["  a ,b  ", "a ,b"],
    ["   ", null],
  ])("Save sends an untouched tag text %j trimmed only at its ends", (tagText, sent) => {
    expect(tagToSave({ tag: tagText, pending: "" })).toBe(sent);
  });

  it("a saved edit ends and the reload shows the new text in the entry and the outline label", async () => {
    const { bridge, setBlocks } = await editBlock();
    loadImage();
    fireEvent.change(screen.getByPlaceholderText("Extracted text"), { target: { value: "MORGAN-LEE" } });
    setBlocks([block(1, { tag: "a, b", text: "MORGAN-LEE" })]);
    fireEvent.click(screen.getByTitle("Save Changes"));
    await waitFor(() => expect(screen.queryByTestId("edit-entry")).not.toBeInTheDocument());
    expect(bridge.callsOf("get_documents")).toHaveLength(2);
    expect(entries()[0]).toHaveTextContent("MORGAN-LEE");
    expect(outlines()[0]).toHaveTextContent("MORGAN-LEE");
  });

  it("a failed save keeps the edit open with all that was typed", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { input } = await editBlock();
    setup([block(1, { tag: "a, b", text: "MORGAN" })], [THREE_PAGES], {
      update_document_block: () => Promise.reject("Failed to update block: database is locked"),
    });
    fireEvent.change(input, { target: { value: "zz" } });
    fireEvent.click(screen.getByTitle("Save Changes"));
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith("Failed to save block update", "Failed to update block: database is locked"),
    );
    expect(screen.getByPlaceholderText("Add tag...")).toHaveValue("zz");
  });

  it("clicking the outline or inside the entry of the block in edit copies nothing", async () => {
    const writeText = mockClipboard();
    await editBlock();
    loadImage();
    fireEvent.click(outlines()[0]);
    fireEvent.click(screen.getByPlaceholderText("Extracted text"));
    expect(writeText).not.toHaveBeenCalled();
    expect(screen.queryByText("Copied to clipboard!")).not.toBeInTheDocument();
    fireEvent.click(screen.getByTitle("Cancel"));
    expect(screen.queryByTestId("edit-entry")).not.toBeInTheDocument();
  });
});
