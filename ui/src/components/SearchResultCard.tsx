import { ExternalLink } from "lucide-react";
import { invoke } from "../lib/bridge";
import type { CopyWithFeedback } from "../lib/copy";
import { PRESSABLE_FOCUS, pressable } from "../lib/pressable";
import { splitTags } from "../lib/tags";
import type { SearchResult } from "../lib/types";
import { pageImagePath, pageImagePaths, vaultImageUrl } from "../lib/vault";
import { BlockCrop } from "./BlockCrop";
import { DateCopyRow } from "./DateCopyRow";

const SIZES = {
  main: {
    margin: 40,
    width: 280,
    outline: 3,
    nameWidth: 100,
    chip: "text-[10px]",
    text: "text-sm font-medium",
    card: "hover:shadow-md",
  },
  dropdown: {
    margin: 30,
    width: 320,
    outline: 2,
    nameWidth: 80,
    chip: "text-[9px]",
    text: "text-xs font-semibold",
    card: "",
  },
} as const;

export function SearchResultCard({
  result,
  size,
  copy,
}: {
  result: SearchResult;
  size: keyof typeof SIZES;
  copy: CopyWithFeedback;
}) {
  const { block, document } = result;
  const s = SIZES[size];
  const src = vaultImageUrl(pageImagePath(pageImagePaths(document.file_path), block.page));
  const open = () => {
    invoke("open_document_window", { id: document.id }).catch((error) =>
      size === "main" ? console.error("Failed to open window", error) : console.error(error),
    );
  };
  return (
    <div
      data-testid="result-card"
      className={`overflow-hidden rounded-lg border border-gray-200 bg-white shadow-sm transition-shadow ${s.card}`}
    >
      <div
        title="Open Document Viewer"
        {...pressable(open)}
        className={`${PRESSABLE_FOCUS} group flex cursor-pointer items-center justify-between gap-2 bg-gray-50 px-3 py-2 hover:bg-blue-50`}
      >
        <div className="flex min-w-0 flex-wrap items-center gap-1">
          {splitTags(block.tag).map((tag, i) => (
            <span
              key={i}
              className={`rounded bg-blue-100 px-1.5 py-0.5 font-bold uppercase text-blue-700 ${s.chip}`}
            >
              {tag}
            </span>
          ))}
          <span className={`text-gray-800 [overflow-wrap:anywhere] ${s.text}`}>{block.text}</span>
        </div>
        <div className="flex shrink-0 items-center gap-1 text-xs text-gray-500">
          <span className="truncate" style={{ maxWidth: s.nameWidth }}>
            {document.filename}
          </span>
          <ExternalLink className="h-3.5 w-3.5 opacity-0 group-hover:opacity-100" aria-hidden="true" />
        </div>
      </div>
      <div className="flex justify-center overflow-hidden bg-gray-100 py-3">
        <BlockCrop
          src={src}
          boxCoords={block.box_coords}
          margin={s.margin}
          width={s.width}
          outlineWidth={s.outline}
          label={"Copy " + block.text}
          onCopy={() => copy(block.text, block.id)}
        />
      </div>
      <DateCopyRow block={block} label="Copy Date as: " variant="card" copy={copy} />
    </div>
  );
}
