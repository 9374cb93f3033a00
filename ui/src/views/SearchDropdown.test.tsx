import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { SearchDropdown } from "./SearchDropdown";
import { deferred, stubBridge } from "../test/bridgeStub";
import { block, doc, result } from "../test/fixtures";

const input = () => screen.getByPlaceholderText("Search documents...");

describe("SearchDropdown", () => {
  it("makes the page transparent and focuses the search field", () => {
    stubBridge({});
    render(<SearchDropdown />);
    expect(document.body.style.background).toBe("transparent");
    expect(document.documentElement.style.overflow).toBe("hidden");
    expect(input()).toHaveFocus();
    expect(screen.getByText("Search across your entire document vault.")).toBeInTheDocument();
  });

  it("a query of spaces empties the results without a call; the x button clears the query", async () => {
    vi.useFakeTimers();
    const bridge = stubBridge({ search_document_blocks: [result(block(1, { text: "MORGAN" }))] });
    render(<SearchDropdown />);
    fireEvent.change(input(), { target: { value: "m" } });
    expect(screen.getByText("No matching text found.")).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(300));
    expect(screen.getAllByTestId("result-card")).toHaveLength(1);

    fireEvent.change(input(), { target: { value: "  " } });
    await act(async () => vi.advanceTimersByTime(500));
    expect(screen.queryByTestId("result-card")).not.toBeInTheDocument();
    expect(screen.getByText("No matching text found.")).toBeInTheDocument();

    fireEvent.click(screen.getByLabelText("Clear search"));
    expect(input()).toHaveValue("");
    expect(screen.getByText("Search across your entire document vault.")).toBeInTheDocument();
    expect(bridge.callsOf("search_document_blocks")).toEqual([{ query: "m" }]);
  });

  it("drops an answer that arrives after the query was cleared", async () => {
    vi.useFakeTimers();
    const pending = deferred();
    stubBridge({ search_document_blocks: () => pending.promise });
    render(<SearchDropdown />);
    fireEvent.change(input(), { target: { value: "mor" } });
    await act(async () => vi.advanceTimersByTime(300));
    fireEvent.click(screen.getByLabelText("Clear search"));
    await act(async () => pending.resolve([result(block(1))]));
    expect(screen.queryByTestId("result-card")).not.toBeInTheDocument();
    expect(screen.getByText("Search across your entire document vault.")).toBeInTheDocument();
  });

  it("copies dates from a card with the small toast, opens documents and the main window", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = stubBridge({
      search_document_blocks: [result(block(4, { text: "Jan 5, 2020", tag: "Expiry Date", document_id: 9 }), doc(9, "id.png"))],
      open_document_window: () => Promise.reject("Failed to create window: a window with label `document_9` already exists"),
      open_main_window: null,
    });
    render(<SearchDropdown />);
    fireEvent.change(input(), { target: { value: "jan" } });
    const card = await screen.findByTestId("result-card", {}, { timeout: 2000 });
    const row = within(card).getByTestId("date-copy-row");
    expect(row).toHaveTextContent("Copy Date as:");
    for (const date of ["2020-01-05", "01/05/2020", "05/01/2020"]) {
      fireEvent.click(within(row).getByTitle("Copy " + date));
      expect(writeText).toHaveBeenLastCalledWith(date);
    }
    expect(screen.getByText("Copied!")).toBeInTheDocument();

    fireEvent.click(within(card).getByTitle("Open Document Viewer"));
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith("Failed to create window: a window with label `document_9` already exists"),
    );
    expect(bridge.callsOf("open_document_window")).toEqual([{ id: 9 }]);

    fireEvent.click(screen.getByText("Open Full App"));
    await waitFor(() => expect(bridge.callsOf("open_main_window")).toEqual([{}]));
  });
});
