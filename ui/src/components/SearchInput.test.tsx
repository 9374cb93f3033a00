import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DocumentsTab } from "../views/DocumentsTab";
import { SearchInput } from "./SearchInput";

const renderInput = (query: string, onQuery = vi.fn()) =>
  render(<SearchInput query={query} onQuery={onQuery} placeholder="find" className="" clearClassName="" />);

describe("SearchInput", () => {
  it.each([
    ["an empty field", "", false],
    ["a field of blanks", "  ", true],
    ["a field with text", "dln", true],
  ])("%s: clear button shown is %s", (_, query, shown) => {
    renderInput(query);
    expect(screen.queryByLabelText("Clear search") !== null).toBe(shown);
  });

  it("passes typing and clearing to onQuery, with text correction off and no focus unless asked", () => {
    const onQuery = vi.fn();
    renderInput("dl", onQuery);
    const field = screen.getByPlaceholderText("find");
    expect(field).not.toHaveFocus();
    expect(field).toHaveAttribute("autocomplete", "off");
    expect(field).toHaveAttribute("spellcheck", "false");
    fireEvent.change(field, { target: { value: "dln" } });
    fireEvent.click(screen.getByLabelText("Clear search"));
    expect(onQuery.mock.calls).toEqual([["dln"], [""]]);
  });

  it("clears the Documents tab's query through its own handler", () => {
    const onQuery = vi.fn();
    render(
      <DocumentsTab
        documents={[]}
        importing={false}
        query="  "
        results={[]}
        onQuery={onQuery}
        onImport={() => {}}
        onDelete={() => {}}
        onOpen={() => {}}
        copy={() => {}}
      />,
    );
    expect(screen.getByText("No documents imported yet.")).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("Clear search"));
    expect(onQuery).toHaveBeenCalledWith("");
  });
});
