import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { MainView } from "./MainView";
import { deferred, stubBridge } from "../test/bridgeStub";
import { block, doc, result } from "../test/fixtures";

const IMPORT_OPTIONS = {
  options: {
    multiple: false,
    directory: false,
    filters: [{ name: "Files", extensions: ["jpg", "jpeg", "png", "pdf"] }],
  },
};

function confirmAnswer(answer: boolean) {
  return vi.spyOn(window, "confirm").mockReturnValue(Promise.resolve(answer) as unknown as boolean);
}

describe("Documents tab: import", () => {
  it("does nothing when the file dialog is cancelled", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    const bridge = stubBridge({ get_documents: [], "plugin:dialog|open": null });
    render(<MainView />);
    fireEvent.click(screen.getByText("Import Document"));
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|open")).toEqual([IMPORT_OPTIONS]));
    await act(async () => {});
    expect(bridge.callsOf("import_document")).toEqual([]);
    expect(alert).not.toHaveBeenCalled();
    expect(screen.getByTestId("import-zone")).toHaveAttribute("data-busy", "false");
    expect(bridge.callsOf("get_documents")).toHaveLength(1);
  });

  it("shows a failure in a message dialog and does not reload the list", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = stubBridge({
      get_documents: [doc(1, "old.png")],
      "plugin:dialog|open": "/scans/a.pdf",
      import_document: () => Promise.reject("Python script failed: no text layer"),
    });
    render(<MainView />);
    await screen.findByText("old.png");
    fireEvent.click(screen.getByText("Import Document"));
    await waitFor(() => expect(alert).toHaveBeenCalledWith("Import failed: Python script failed: no text layer"));
    expect(error).toHaveBeenCalledWith("Python script failed: no text layer");
    expect(bridge.callsOf("get_documents")).toHaveLength(1);
    expect(screen.getByText("Import Document")).toBeInTheDocument();
  });

  it("imports the first chosen path, shows the busy zone, then reloads the list", async () => {
    const pending = deferred();
    let documents = [doc(1, "old.png")];
    const bridge = stubBridge({
      get_documents: () => documents,
      "plugin:dialog|open": ["/scans/new.jpg", "/scans/other.jpg"],
      import_document: () => pending.promise,
    });
    render(<MainView />);
    await screen.findByText("old.png");
    fireEvent.click(screen.getByText("Import Document"));
    await screen.findByText("Extracting OCR Data...");
    expect(screen.getByTestId("import-zone")).toHaveAttribute("data-busy", "true");
    expect(bridge.callsOf("import_document")).toEqual([{ sourcePath: "/scans/new.jpg" }]);

    documents = [doc(2, "new.jpg"), ...documents];
    await act(async () => pending.resolve(documents[0]));
    await screen.findByText("new.jpg");
    expect(screen.getByText("Import Document")).toBeInTheDocument();
    expect(bridge.callsOf("get_documents")).toHaveLength(2);
  });

  it("stays busy until the last of two overlapping imports ends", async () => {
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    stubBridge({
      get_documents: [],
      "plugin:dialog|open": "/scans/a.png",
      import_document: () => answers.shift()!.promise,
    });
    render(<MainView />);
    fireEvent.click(screen.getByText("Import Document"));
    await screen.findByText("Extracting OCR Data...");
    fireEvent.click(screen.getByText("Extracting OCR Data..."));
    await waitFor(() => expect(answers).toHaveLength(0));
    await act(async () => first.resolve(null));
    expect(screen.getByText("Extracting OCR Data...")).toBeInTheDocument();
    await act(async () => second.resolve(null));
    expect(screen.getByText("Import Document")).toBeInTheDocument();
  });
});

describe("Documents tab: list, open and delete", () => {
  it("shows each document with its date and opens it on a click", async () => {
    const bridge = stubBridge({ get_documents: [doc(5, "passport.jpg")], open_document_window: null });
    render(<MainView />);
    expect(screen.getByText("No documents imported yet.")).toBeInTheDocument();
    const card = await screen.findByTestId("document-card");
    expect(within(card).getByText(new Date("2024-05-02T09:14:27Z").toLocaleDateString())).toBeInTheDocument();
    fireEvent.click(card);
    await waitFor(() => expect(bridge.callsOf("open_document_window")).toEqual([{ id: 5 }]));
  });

  it("deletes after a yes, reloads, and never opens the document", async () => {
    const confirm = confirmAnswer(true);
    let documents = [doc(5, "a.png"), doc(6, "b.png")];
    const bridge = stubBridge({
      get_documents: () => documents,
      delete_document: (args: { id?: unknown }) => {
        documents = documents.filter((d) => d.id !== args.id);
        return null;
      },
    });
    render(<MainView />);
    await screen.findByText("a.png");
    fireEvent.click(screen.getAllByTitle("Delete Document")[0]);
    await waitFor(() => expect(screen.queryByText("a.png")).not.toBeInTheDocument());
    expect(confirm).toHaveBeenCalledWith("Are you sure you want to delete this document?");
    expect(bridge.callsOf("delete_document")).toEqual([{ id: 5 }]);
    expect(bridge.callsOf("open_document_window")).toEqual([]);
  });

  it("sends nothing when the question is answered no", async () => {
    confirmAnswer(false);
    const bridge = stubBridge({ get_documents: [doc(5, "a.png")] });
    render(<MainView />);
    await screen.findByText("a.png");
    fireEvent.click(screen.getByTitle("Delete Document"));
    await act(async () => {});
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["get_documents"]);
    expect(screen.getByText("a.png")).toBeInTheDocument();
  });

  it("logs a failed load and keeps the empty list", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    stubBridge({ get_documents: () => Promise.reject("file is not a database") });
    render(<MainView />);
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to load documents", "file is not a database"));
    expect(screen.getByText("No documents imported yet.")).toBeInTheDocument();
  });
});

describe("Documents tab: search", () => {
  const search = () => screen.getByPlaceholderText("Search across all documents for text or tags (e.g. DLN, DOB)...");

  it("sends one call 300 ms after a burst of typing, with the query untrimmed", async () => {
    vi.useFakeTimers();
    const bridge = stubBridge({
      get_documents: [doc(1, "listed.png")],
      search_document_blocks: [result(block(11, { text: "MORGAN" }))],
    });
    render(<MainView />);
    await act(async () => {});
    for (const q of [" m", " mo", " mor", " morg "]) {
      fireEvent.change(search(), { target: { value: q } });
      await act(async () => vi.advanceTimersByTime(100));
    }
    // The list gives way at once, before any answer.
    expect(screen.getByText("No text found matching your query.")).toBeInTheDocument();
    expect(screen.queryByText("listed.png")).not.toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(199));
    expect(bridge.callsOf("search_document_blocks")).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(bridge.callsOf("search_document_blocks")).toEqual([{ query: " morg " }]);
    expect(screen.getByTestId("result-card")).toHaveTextContent("MORGAN");
  });

  it("clears the results at once and calls nothing for a query of spaces", async () => {
    vi.useFakeTimers();
    const bridge = stubBridge({ get_documents: [doc(1, "listed.png")], search_document_blocks: [result(block(11))] });
    render(<MainView />);
    await act(async () => {});
    fireEvent.change(search(), { target: { value: "text" } });
    await act(async () => vi.advanceTimersByTime(300));
    expect(screen.getAllByTestId("result-card")).toHaveLength(1);

    fireEvent.change(search(), { target: { value: "   " } });
    await act(async () => vi.advanceTimersByTime(1000));
    expect(bridge.callsOf("search_document_blocks")).toHaveLength(1);
    expect(screen.queryByTestId("result-card")).not.toBeInTheDocument();
    expect(screen.getByText("listed.png")).toBeInTheDocument();
  });

  it("keeps the previous results when a search fails", async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const answers: unknown[] = [[result(block(11, { text: "kept" }))], Promise.reject("database is locked")];
    (answers[1] as Promise<unknown>).catch(() => {});
    stubBridge({ get_documents: [], search_document_blocks: () => answers.shift() });
    render(<MainView />);
    fireEvent.change(search(), { target: { value: "ke" } });
    await act(async () => vi.advanceTimersByTime(300));
    fireEvent.change(search(), { target: { value: "kep" } });
    await act(async () => vi.advanceTimersByTime(300));
    expect(error).toHaveBeenCalledWith("Search failed:", "database is locked");
    expect(screen.getByTestId("result-card")).toHaveTextContent("kept");
  });

  it("copies from a result card and shows the toast; its header opens the document", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const dob = block(11, { text: "DOB 12 MAR 1985", tag: "dob", document_id: 3 });
    const bridge = stubBridge({
      get_documents: [],
      search_document_blocks: [result(dob, doc(3, "passport.jpg"))],
      open_document_window: null,
    });
    render(<MainView />);
    fireEvent.change(search(), { target: { value: "dob" } });
    const card = await screen.findByTestId("result-card", {}, { timeout: 2000 });

    fireEvent.click(within(card).getByTestId("block-crop"));
    expect(writeText).toHaveBeenLastCalledWith("DOB 12 MAR 1985");
    expect(screen.getByText("Copied to clipboard!")).toBeInTheDocument();

    const row = within(card).getByTestId("date-copy-row");
    expect(row).toHaveTextContent("Copy Date as:");
    fireEvent.click(within(row).getByTitle("Copy 03/12/1985"));
    expect(writeText).toHaveBeenLastCalledWith("03/12/1985");
    expect(bridge.callsOf("open_document_window")).toEqual([]);

    fireEvent.click(within(card).getByTitle("Open Document Viewer"));
    await waitFor(() => expect(bridge.callsOf("open_document_window")).toEqual([{ id: 3 }]));
  });
});

describe("MainView tabs", () => {
  const tab = (name: string) => screen.getByRole("tab", { name });

  it("keeps the Documents state, starts the Vault tab afresh and shares one timeline view", async () => {
    const bridge = stubBridge({ get_documents: [doc(1, "a.png")], get_timeline_records: [], search_document_blocks: [] });
    render(<MainView />);
    await screen.findByText("a.png");
    expect(tab("Documents")).toHaveAttribute("aria-selected", "true");

    const search = screen.getByPlaceholderText(/Search across all documents/);
    fireEvent.change(search, { target: { value: "  kept query" } });

    fireEvent.click(tab("Vault"));
    fireEvent.change(screen.getByPlaceholderText("Required for both Export and Import..."), {
      target: { value: "secret" },
    });
    fireEvent.click(tab("Travel History"));
    await screen.findByText("Travel History", { selector: "h2" });
    fireEvent.click(tab("Employment History"));
    fireEvent.click(tab("Residence History"));
    await screen.findByText("Residence History", { selector: "h2" });
    expect(bridge.callsOf("get_timeline_records")).toHaveLength(1);

    fireEvent.click(tab("Vault"));
    expect(screen.getByPlaceholderText("Required for both Export and Import...")).toHaveValue("");

    fireEvent.click(tab("Documents"));
    expect(screen.getByPlaceholderText(/Search across all documents/)).toHaveValue("  kept query");
    expect(bridge.callsOf("get_documents")).toHaveLength(1);

    fireEvent.click(tab("Travel History"));
    await waitFor(() => expect(bridge.callsOf("get_timeline_records")).toHaveLength(2));
  });
});
