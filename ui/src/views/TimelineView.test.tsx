import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TimelineView, recordTitle } from "./TimelineView";
import { stubBridge } from "../test/bridgeStub";
import type { TimelineRecord } from "../lib/types";

const kyoto: TimelineRecord = {
  category: "Travel",
  id: 1,
  start_date: "2024-02-10",
  end_date: null,
  country: "Japan",
  city: "Kyoto",
  purpose: null,
};
const northwind: TimelineRecord = {
  category: "Employment",
  id: 1,
  start_date: "",
  end_date: "",
  employer: "Northwind",
  job_title: "Engineer",
  description: "Line one\nLine two",
};

function setup(records: TimelineRecord[] = [kyoto, northwind], extra: Record<string, unknown> = {}) {
  let list = records;
  const bridge = stubBridge({
    get_timeline_records: () => list,
    add_timeline_record: 1,
    update_timeline_record: null,
    delete_timeline_record: null,
    ...extra,
  });
  return { bridge, setList: (next: TimelineRecord[]) => (list = next) };
}

const field = (label: string) => screen.getByLabelText(label);
const addButton = () => screen.getByRole("button", { name: "Add Record" });

describe("TimelineView: form", () => {
  it.each([
    ["Travel", ["Start Date", "End Date", "Country", "City", "Purpose"], ["e.g. France", "e.g. Paris", "e.g. Vacation"]],
    [
      "Employment",
      ["Start Date", "End Date", "Employer", "Job Title", "Description"],
      ["e.g. Apple Inc.", "e.g. Software Engineer", "Responsibilities..."],
    ],
    ["Residence", ["Start Date", "End Date", "Address", "City", "State / Zip", "Country"], ["123 Main St.", "CA", "90001"]],
  ] as const)("a new %s record shows its category's fields", async (category, labels, placeholders) => {
    setup([]);
    render(<TimelineView category={category} />);
    expect(screen.getByText("No records in timeline.")).toBeInTheDocument();
    fireEvent.click(addButton());
    expect(screen.getByText("New Record")).toBeInTheDocument();
    expect(screen.queryByText("No records in timeline.")).not.toBeInTheDocument();
    expect(addButton()).toBeDisabled();
    for (const label of labels) expect(field(label)).toBeInTheDocument();
    for (const p of placeholders) expect(screen.getByPlaceholderText(p)).toBeInTheDocument();
    expect(field("Start Date")).toHaveAttribute("type", "date");
  });

  it("adds a new record with \"\" in every untouched field and no id", async () => {
    const { bridge, setList } = setup([]);
    render(<TimelineView category="Travel" />);
    fireEvent.click(addButton());
    fireEvent.change(field("Country"), { target: { value: "France" } });
    fireEvent.change(field("Start Date"), { target: { value: "2023-05-01" } });
    setList([{ category: "Travel", id: 1, start_date: "2023-05-01", end_date: "", country: "France", city: "", purpose: "" }]);
    fireEvent.click(screen.getByRole("button", { name: "Save Record" }));
    await screen.findByText("France");
    const [{ record }] = bridge.callsOf("add_timeline_record");
    expect(record).toEqual({ category: "Travel", start_date: "2023-05-01", end_date: "", country: "France", city: "", purpose: "" });
    expect(record).not.toHaveProperty("id");
    expect(screen.queryByText("New Record")).not.toBeInTheDocument();
    expect(bridge.callsOf("get_timeline_records")).toHaveLength(2);
  });

  it("edits a copy of a record: untouched nulls stay, the card keeps its values until reload", async () => {
    const { bridge } = setup();
    render(<TimelineView category="Travel" />);
    const card = await screen.findByTestId("timeline-card");
    fireEvent.click(within(card).getByTitle("Edit"));
    expect(screen.getByText("Edit Record")).toBeInTheDocument();
    expect(card.querySelector("[data-editing]")).toHaveAttribute("data-editing", "true");
    expect(field("City")).toHaveValue("Kyoto");
    fireEvent.change(field("City"), { target: { value: "Osaka" } });
    expect(within(card).getByTestId("record-title")).toHaveTextContent("Kyoto, Japan");
    fireEvent.click(screen.getByRole("button", { name: "Save Record" }));
    await waitFor(() =>
      expect(bridge.callsOf("update_timeline_record")).toEqual([{ record: { ...kyoto, city: "Osaka" } }]),
    );
    expect(bridge.callsOf("add_timeline_record")).toEqual([]);
  });

  it("Cancel closes the form and sends nothing", async () => {
    const { bridge } = setup();
    render(<TimelineView category="Travel" />);
    await screen.findByTestId("timeline-card");
    fireEvent.click(addButton());
    fireEvent.change(field("Country"), { target: { value: "Peru" } });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText("New Record")).not.toBeInTheDocument();
    expect(addButton()).toBeEnabled();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["get_timeline_records"]);
  });

  it("keeps the form open with what was typed when the save fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    setup([], { add_timeline_record: () => Promise.reject("NOT NULL constraint failed") });
    render(<TimelineView category="Employment" />);
    fireEvent.click(addButton());
    fireEvent.change(field("Employer"), { target: { value: "Acme" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Record" }));
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to save record", "NOT NULL constraint failed"));
    expect(field("Employer")).toHaveValue("Acme");
  });

  it("shows a date in another form as empty, sends it back unchanged, and sends \"\" for a cleared date", async () => {
    const odd: TimelineRecord = { ...kyoto, start_date: "March 2019", end_date: "2020-01-31" };
    const { bridge } = setup([odd]);
    render(<TimelineView category="Travel" />);
    fireEvent.click(within(await screen.findByTestId("timeline-card")).getByTitle("Edit"));
    expect(field("Start Date")).toHaveValue("");
    expect(field("End Date")).toHaveValue("2020-01-31");
    fireEvent.change(field("End Date"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Record" }));
    await waitFor(() =>
      expect(bridge.callsOf("update_timeline_record")).toEqual([
        { record: { ...odd, start_date: "March 2019", end_date: "" } },
      ]),
    );
  });

  it("keeps a new Travel form across a move to Employment and saves it as Travel", async () => {
    const { bridge } = setup();
    const { rerender } = render(<TimelineView category="Travel" />);
    await screen.findByTestId("timeline-card");
    fireEvent.click(addButton());
    fireEvent.change(field("City"), { target: { value: "Lima" } });
    rerender(<TimelineView category="Employment" />);
    expect(screen.getByText("Employment History")).toBeInTheDocument();
    expect(screen.getByText("New Record")).toBeInTheDocument();
    expect(field("City")).toHaveValue("Lima");
    expect(screen.queryByLabelText("Employer")).not.toBeInTheDocument();
    expect(addButton()).toBeDisabled();
    // The Employment record with the same id is not the one in the form.
    expect(screen.getByTestId("timeline-card").querySelector("[data-editing]")).toHaveAttribute("data-editing", "false");
    fireEvent.click(screen.getByRole("button", { name: "Save Record" }));
    await waitFor(() => expect(bridge.callsOf("add_timeline_record")).toHaveLength(1));
    expect(bridge.callsOf("add_timeline_record")[0].record).toMatchObject({ category: "Travel", city: "Lima" });
    expect(bridge.callsOf("get_timeline_records")).toHaveLength(2);
  });

  it("an Edit during add mode keeps the heading New Record and saving updates", async () => {
    const { bridge } = setup();
    render(<TimelineView category="Travel" />);
    const card = await screen.findByTestId("timeline-card");
    fireEvent.click(addButton());
    fireEvent.click(within(card).getByTitle("Edit"));
    expect(screen.getByText("New Record")).toBeInTheDocument();
    expect(field("City")).toHaveValue("Kyoto");
    fireEvent.click(screen.getByRole("button", { name: "Save Record" }));
    await waitFor(() => expect(bridge.callsOf("update_timeline_record")).toEqual([{ record: kyoto }]));
  });
});

describe("TimelineView: cards", () => {
  it.each([
    [{ category: "Travel", city: "Kyoto", country: "Japan" }, "Kyoto, Japan"],
    [{ category: "Travel", city: "", country: "Portugal" }, "Portugal"],
    [{ category: "Travel", city: null, country: null }, ""],
    [{ category: "Employment", employer: "Northwind" }, "Northwind"],
    [{ category: "Residence", city: "Portleigh", state: "PL", zip_code: "40112" }, "Portleigh, PL 40112"],
    [{ category: "Residence", city: "", state: "PL", zip_code: null }, "PL "],
  ] as const)("title of %j", (record, title) => {
    expect(recordTitle(record as TimelineRecord)).toBe(title);
  });

  it("shows Present for empty dates and the category's own lines", async () => {
    setup([
      northwind,
      { category: "Travel", id: 3, start_date: "2020-01-01", end_date: "", country: "Chile", city: "", purpose: "Hiking" },
      { category: "Residence", id: 4, start_date: null, end_date: null, address: "", city: "X", state: "", zip_code: "", country: "Averland" },
      { category: "Residence", id: 5, start_date: null, end_date: null, address: "1 Quay", city: "", state: "", zip_code: "", country: "Averland" },
    ]);
    const { rerender } = render(<TimelineView category="Employment" />);
    const job = await screen.findByTestId("timeline-card");
    expect(within(job).getByTestId("record-dates")).toHaveTextContent("Present → Present");
    expect(within(job).getByText("Engineer")).toBeInTheDocument();
    expect(within(job).getByText(/Line one/).textContent).toBe("Line one\nLine two");

    rerender(<TimelineView category="Travel" />);
    const trip = screen.getByTestId("timeline-card");
    expect(within(trip).getByTestId("record-dates")).toHaveTextContent("2020-01-01 → Present");
    expect(trip).toHaveTextContent("Purpose: Hiking");

    rerender(<TimelineView category="Residence" />);
    const [noAddress, withAddress] = screen.getAllByTestId("timeline-card");
    expect(noAddress).not.toHaveTextContent("Averland");
    expect(withAddress).toHaveTextContent("1 Quay, Averland");
  });

  it.each([
    [true, 1],
    [false, 0],
  ])("delete answered %s sends %i calls", async (answer, calls) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(Promise.resolve(answer) as unknown as boolean);
    const { bridge } = setup();
    render(<TimelineView category="Employment" />);
    fireEvent.click(within(await screen.findByTestId("timeline-card")).getByTitle("Delete"));
    await act(async () => {});
    expect(confirm).toHaveBeenCalledWith("Are you sure you want to delete this record?");
    expect(bridge.callsOf("delete_timeline_record")).toEqual(calls ? [{ category: "Employment", id: 1 }] : []);
    expect(bridge.callsOf("get_timeline_records")).toHaveLength(1 + calls);
  });
});
