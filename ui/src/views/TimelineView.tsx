import { useEffect, useRef, useState } from "react";
import { Briefcase, Home, Pencil, Plane, Plus, Save, Trash2, type LucideIcon } from "lucide-react";
import { invoke } from "../lib/bridge";
import { askConfirm } from "../lib/dialogs";
import { useCommandList } from "../lib/commandList";
import type { Category, TimelineField, TimelineRecord } from "../lib/types";

const STYLE: Record<Category, { icon: LucideIcon; iconColour: string; button: string }> = {
  Travel: { icon: Plane, iconColour: "text-blue-500", button: "bg-blue-600 hover:bg-blue-700" },
  Employment: { icon: Briefcase, iconColour: "text-orange-500", button: "bg-orange-700 hover:bg-orange-800" },
  Residence: { icon: Home, iconColour: "text-green-500", button: "bg-green-700 hover:bg-green-800" },
};

const NEW_FIELDS: Record<Category, TimelineField[]> = {
  Travel: ["start_date", "end_date", "country", "city", "purpose"],
  Employment: ["start_date", "end_date", "employer", "job_title", "description"],
  Residence: ["start_date", "end_date", "address", "city", "state", "zip_code", "country"],
};

/** A new record of a category: no id, "" in each of its fields. */
export function newRecord(category: Category): TimelineRecord {
  const record: TimelineRecord = { category };
  for (const field of NEW_FIELDS[category]) record[field] = "";
  return record;
}

const text = (value: string | null | undefined) => value ?? "";

/** The title shown after the category badge of a card. */
export function recordTitle(r: TimelineRecord): string {
  switch (r.category) {
    case "Travel":
      return (text(r.city) ? text(r.city) + ", " : "") + text(r.country);
    case "Employment":
      return text(r.employer);
    case "Residence":
      return (text(r.city) ? text(r.city) + ", " : "") + text(r.state) + " " + text(r.zip_code);
  }
}

const ISO_DATE = /^\d{4}-\d{2}-\d{2}$/;

/** Two records are the same when category and id both match: ids are counted per category. */
function sameRecord(a: TimelineRecord, b: TimelineRecord | null): boolean {
  return b !== null && b.id != null && a.id != null && a.category === b.category && a.id === b.id;
}

export function TimelineView({ category }: { category: Category }) {
  const [records, load] = useCommandList<TimelineRecord>("get_timeline_records", "Failed to load timeline records");
  const [form, setForm] = useState<TimelineRecord | null>(null);
  const [adding, setAdding] = useState(false);
  const addButton = useRef<HTMLButtonElement>(null);
  // The control that opened the form, given the focus back when the form closes: "Add Record" is
  // inactive while the form is open, so the focus cannot stay on it.
  const opener = useRef<HTMLElement | null>(null);

  const formOpen = adding || form !== null;
  useEffect(() => {
    if (formOpen || opener.current === null) return;
    const back = opener.current.isConnected ? opener.current : addButton.current;
    opener.current = null;
    back?.focus();
  }, [formOpen]);
  const openForm = (record: TimelineRecord) => {
    if (document.activeElement instanceof HTMLElement && document.activeElement !== document.body) {
      opener.current = document.activeElement;
    }
    setForm(record);
  };
  const style = STYLE[category];
  const CategoryIcon = style.icon;
  const shown = records.filter((r) => r.category === category);

  const save = async () => {
    if (!form) return;
    try {
      if (form.id != null) await invoke("update_timeline_record", { record: form });
      else await invoke("add_timeline_record", { record: form });
      setAdding(false);
      setForm(null);
      await load();
    } catch (error) {
      console.error("Failed to save record", error);
    }
  };

  const remove = async (record: TimelineRecord) => {
    try {
      if (!(await askConfirm("Are you sure you want to delete this record?"))) return;
      await invoke("delete_timeline_record", { category: record.category, id: record.id });
      await load();
    } catch (error) {
      console.error("Failed to delete record", error);
    }
  };

  const set = (field: TimelineField, value: string) =>
    setForm((current) => (current ? { ...current, [field]: value } : current));

  return (
    <div>
      <div className="mb-6 flex items-start justify-between gap-4">
        <div>
          <h2 className="flex items-center gap-2 text-2xl font-bold text-gray-800">
            <CategoryIcon size={20} className={style.iconColour} aria-hidden="true" />
            {category} History
          </h2>
          <p className="mt-1 text-sm text-gray-500">Manage your timeline of {category.toLowerCase()} records.</p>
        </div>
        <button
          ref={addButton}
          type="button"
          disabled={formOpen}
          onClick={(e) => {
            // A click gives a button no focus in every engine; the focus returns here all the same.
            e.currentTarget.focus();
            setAdding(true);
            openForm(newRecord(category));
          }}
          className={`flex items-center gap-2 rounded-lg px-4 py-2 text-sm font-medium text-white disabled:cursor-not-allowed disabled:opacity-50 ${style.button}`}
        >
          <Plus className="h-4 w-4" aria-hidden="true" />
          Add Record
        </button>
      </div>

      {formOpen && form && (
        <RecordForm
          record={form}
          heading={adding ? "New Record" : "Edit Record"}
          onChange={set}
          onCancel={() => {
            setAdding(false);
            setForm(null);
          }}
          onSave={save}
        />
      )}

      {shown.length === 0 ? (
        !formOpen && <p className="italic text-gray-500">No records in timeline.</p>
      ) : (
        <div className="relative pb-12">
          <div className="absolute bottom-0 left-3 top-0 w-0.5 bg-slate-200 md:left-6" aria-hidden="true" />
          <div className="flex flex-col gap-8">
            {shown.map((record) => (
              <RecordCard
                key={`${record.category}-${record.id}`}
                record={record}
                editing={sameRecord(record, form)}
                onEdit={() => openForm({ ...record })}
                onDelete={() => void remove(record)}
              />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function RecordCard({
  record,
  editing,
  onEdit,
  onDelete,
}: {
  record: TimelineRecord;
  editing: boolean;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const style = STYLE[record.category];
  const Icon = style.icon;
  return (
    <div data-testid="timeline-card" className="group relative pl-9 md:pl-14">
      <div className="absolute left-3 top-3 flex h-8 w-8 -translate-x-1/2 items-center justify-center rounded-full border border-gray-200 bg-white shadow-sm md:left-6">
        <Icon className={`h-4 w-4 ${style.iconColour}`} aria-hidden="true" />
      </div>
      <div
        data-editing={editing}
        // The card in the form is set apart by its ring and a greyed box; fading the whole card would
        // leave its text too faint to read.
        className={`rounded-xl p-5 shadow-sm transition-shadow hover:shadow-md ${
          editing ? "bg-slate-50 ring-2 ring-blue-500" : "border border-gray-200 bg-white"
        }`}
      >
        <div className="flex items-start justify-between gap-2">
          <h3 className="flex items-center gap-2 font-bold">
            <span className="rounded bg-slate-100 px-2 py-0.5 text-xs uppercase tracking-wider text-slate-600">
              {record.category}
            </span>
            <span data-testid="record-title">{recordTitle(record)}</span>
          </h3>
          <div className="flex gap-1 opacity-0 transition-opacity group-hover:opacity-100 focus-within:opacity-100">
            <button type="button" title="Edit" onClick={onEdit} className="rounded p-1.5 text-blue-600 hover:bg-blue-50">
              <Pencil className="h-4 w-4" aria-hidden="true" />
            </button>
            <button type="button" title="Delete" onClick={onDelete} className="rounded p-1.5 text-red-600 hover:bg-red-50">
              <Trash2 className="h-4 w-4" aria-hidden="true" />
            </button>
          </div>
        </div>
        <p data-testid="record-dates" className="mt-1 text-sm font-medium text-blue-600">
          {text(record.start_date) || "Present"} <span className="text-gray-400">→</span>{" "}
          {text(record.end_date) || "Present"}
        </p>
        {record.category === "Employment" && (
          <>
            {text(record.job_title) && <p className="mt-2 font-semibold">{record.job_title}</p>}
            {text(record.description) && (
              <p className="mt-2 whitespace-pre-wrap rounded-lg bg-slate-50 p-3 text-sm text-gray-700">
                {record.description}
              </p>
            )}
          </>
        )}
        {record.category === "Travel" && text(record.purpose) && (
          <p className="mt-2 text-sm text-gray-700">
            <span className="font-semibold">Purpose:</span> {record.purpose}
          </p>
        )}
        {record.category === "Residence" && text(record.address) && (
          <p className="mt-2 text-sm text-gray-700">
            {record.address}
            {text(record.country) && ", " + record.country}
          </p>
        )}
      </div>
    </div>
  );
}

type FieldDef = {
  label: string;
  field: TimelineField;
  kind: "date" | "text" | "area";
  placeholder?: string;
  wide?: boolean;
};

const DATE_FIELDS: FieldDef[] = [
  { label: "Start Date", field: "start_date", kind: "date" },
  { label: "End Date", field: "end_date", kind: "date" },
];

const FORM_FIELDS: Record<Category, FieldDef[]> = {
  Travel: [
    { label: "Country", field: "country", kind: "text", placeholder: "e.g. France" },
    { label: "City", field: "city", kind: "text", placeholder: "e.g. Paris" },
    { label: "Purpose", field: "purpose", kind: "text", placeholder: "e.g. Vacation", wide: true },
  ],
  Employment: [
    { label: "Employer", field: "employer", kind: "text", placeholder: "e.g. Apple Inc." },
    { label: "Job Title", field: "job_title", kind: "text", placeholder: "e.g. Software Engineer" },
    { label: "Description", field: "description", kind: "area", placeholder: "Responsibilities...", wide: true },
  ],
  Residence: [
    { label: "Address", field: "address", kind: "text", placeholder: "123 Main St.", wide: true },
    { label: "City", field: "city", kind: "text" },
  ],
};

const inputClass =
  "w-full rounded-lg border border-gray-300 px-3 py-2 text-sm outline-none focus:ring-2 focus:ring-blue-500";

function RecordForm({
  record,
  heading,
  onChange,
  onCancel,
  onSave,
}: {
  record: TimelineRecord;
  heading: string;
  onChange: (field: TimelineField, value: string) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const labelClass = "mb-1 block text-xs font-semibold uppercase text-gray-500";
  const renderField = ({ label, field, kind, placeholder, wide }: FieldDef) => {
    const id = `record-${field}`;
    const value = text(record[field]);
    return (
      <div key={field} className={wide ? "md:col-span-2" : undefined}>
        <label htmlFor={id} className={labelClass}>
          {label}
        </label>
        {kind === "area" ? (
          <textarea
            id={id}
            value={value}
            placeholder={placeholder}
            onChange={(e) => onChange(field, e.target.value)}
            className={`${inputClass} h-24`}
          />
        ) : (
          <input
            id={id}
            type={kind}
            // The form opens with the focus in its first field.
            autoFocus={field === DATE_FIELDS[0].field}
            // A stored date in another form shows as an empty field and is
            // sent back unchanged unless a date is picked.
            value={kind === "date" ? (ISO_DATE.test(value) ? value : "") : value}
            placeholder={placeholder}
            onChange={(e) => onChange(field, e.target.value)}
            className={inputClass}
          />
        )}
      </div>
    );
  };
  return (
    <div className="mb-8 rounded-xl border border-gray-200 bg-white p-6 shadow-sm">
      <h3 className="mb-4 text-lg font-semibold">{heading}</h3>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        {DATE_FIELDS.map(renderField)}
        {FORM_FIELDS[record.category].map(renderField)}
        {record.category === "Residence" && (
          <>
            <div>
              <label htmlFor="record-state" className={labelClass}>
                State / Zip
              </label>
              <div className="flex gap-2">
                <input
                  id="record-state"
                  type="text"
                  value={text(record.state)}
                  placeholder="CA"
                  onChange={(e) => onChange("state", e.target.value)}
                  className={`${inputClass} w-1/2`}
                />
                <input
                  aria-label="Zip"
                  type="text"
                  value={text(record.zip_code)}
                  placeholder="90001"
                  onChange={(e) => onChange("zip_code", e.target.value)}
                  className={`${inputClass} w-1/2`}
                />
              </div>
            </div>
            {renderField({ label: "Country", field: "country", kind: "text", wide: true })}
          </>
        )}
      </div>
      <div className="mt-6 flex justify-end gap-3">
        <button type="button" onClick={onCancel} className="rounded-lg px-4 py-2 text-sm text-gray-600 hover:bg-gray-100">
          Cancel
        </button>
        <button
          type="button"
          onClick={onSave}
          className="flex items-center gap-2 rounded-lg bg-green-700 px-4 py-2 text-sm font-medium text-white hover:bg-green-800"
        >
          <Save className="h-4 w-4" aria-hidden="true" />
          Save Record
        </button>
      </div>
    </div>
  );
}
