import { Copy } from "lucide-react";
import { dateVariants } from "../lib/dates";
import { isDateTag } from "../lib/tags";
import type { CopyWithFeedback } from "../lib/copy";
import type { DocumentBlockRecord } from "../lib/types";

/** One button per written form of a date block's date; nothing for other blocks. */
export function DateCopyRow({
  block,
  label,
  variant,
  copy,
}: {
  block: DocumentBlockRecord;
  label: string;
  variant: "card" | "viewer";
  copy: CopyWithFeedback;
}) {
  if (!isDateTag(block.tag)) return null;
  const dates = dateVariants(block.text);
  if (!dates) return null;
  const card = variant === "card";
  return (
    <div
      data-testid="date-copy-row"
      className={
        card
          ? "flex flex-wrap items-center gap-1.5 border-t border-gray-200 bg-gray-50 px-3 py-2"
          : "mt-2 flex flex-wrap items-center gap-1 border-t border-gray-100 pt-2"
      }
    >
      <span className={card ? "text-sm text-gray-500" : "text-[10px] text-gray-500"}>{label}</span>
      {dates.map((date) => (
        <button
          key={date}
          type="button"
          title={"Copy " + date}
          onClick={(e) => {
            e.stopPropagation();
            copy(date, block.id);
          }}
          className={
            card
              ? "inline-flex items-center gap-1 rounded border border-gray-300 bg-white px-2 py-0.5 text-sm text-gray-700 hover:border-green-500 hover:text-green-700"
              : "inline-flex items-center gap-1 rounded bg-gray-50 px-1.5 py-0.5 text-[10px] text-gray-700 hover:bg-green-50 hover:text-green-700"
          }
        >
          <Copy className={card ? "h-3.5 w-3.5" : "h-3 w-3"} aria-hidden="true" />
          {date}
        </button>
      ))}
    </div>
  );
}
