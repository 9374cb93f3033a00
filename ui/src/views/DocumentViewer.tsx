import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { Check, ChevronLeft, ChevronRight, FileText, List, Pencil, X } from "lucide-react";
import { TransformComponent, TransformWrapper } from "react-zoom-pan-pinch";
import { invoke } from "../lib/bridge";
import { blockBounds, outlinePercent } from "../lib/boxes";
import { useCopyKey, type CopyWithFeedback } from "../lib/copy";
import { usePointerTravel } from "../lib/pointerTravel";
import { drawRegion, withDecodedPage } from "../lib/pageDrawing";
import { joinTags, splitTags } from "../lib/tags";
import type { DocumentBlockRecord, DocumentRecord } from "../lib/types";
import { pageImagePath, pageImagePaths, vaultImageUrl } from "../lib/vault";
import { CopyToast } from "../components/CopyToast";
import { DateCopyRow } from "../components/DateCopyRow";

interface EditBuffer {
  id: number;
  text: string;
  tag: string;
  pending: string;
}

/** A typed tag as it becomes a chip: commas dropped, white space trimmed. */
function cleanTag(input: string): string {
  return input.replace(/,/g, "").trim();
}

/**
 * Display pixels per shown pixel that a page's drawing holds: zooming in this far keeps it sharp
 * (a double-click zooms to about 2). Beyond it the full-resolution image shows.
 */
export const DRAWING_DENSITY = 2;

/** The tag text to store on save, with any pending input added as a last tag. */
export function tagToSave(buffer: Pick<EditBuffer, "tag" | "pending">): string | null {
  let tagText = buffer.tag;
  if (buffer.pending.trim() !== "") {
    const tags = splitTags(tagText);
    const extra = cleanTag(buffer.pending);
    if (extra !== "" && !tags.includes(extra)) tags.push(extra);
    tagText = joinTags(tags);
  }
  const trimmed = tagText.trim();
  return trimmed === "" ? null : trimmed;
}

export function DocumentViewer({ id }: { id: number | null }) {
  const [document, setDocument] = useState<DocumentRecord | null>(null);
  const [blocks, setBlocks] = useState<DocumentBlockRecord[]>([]);
  const [page, setPage] = useState(0);
  // The natural size of the image that last finished loading, with its URL: the outlines need the
  // size of the image shown, and a page change forgets it until the new image has loaded.
  const [loaded, setLoaded] = useState<{ src: string; width: number; height: number } | null>(null);
  // The page box's size when the page changed, held until the new image has loaded or failed. A
  // loading image has no size, and an empty box would make the pan-and-zoom view pull the page
  // back into its bounds and lose the position.
  const [heldSize, setHeldSize] = useState<{ width: number; height: number } | null>(null);
  const image = useRef<HTMLImageElement>(null);
  // A page image much larger than it is shown is drawn into this canvas at the size it is shown
  // (DRAWING_DENSITY times over), and the image element is hidden, so that the page is not held
  // decoded at its full size. The image shows instead for a small page, when the drawing fails, and
  // once the view is zoomed in beyond what the drawing holds.
  const drawingCanvas = useRef<HTMLCanvasElement>(null);
  // What shows the page whose image loaded last. While another page loads, its image stays hidden
  // and a drawing goes on showing the page before.
  const [shown, setShown] = useState<{ src: string; by: "image" | "drawing" } | null>(null);
  const [zoomedPastDrawing, setZoomedPastDrawing] = useState(false);
  const scaleNow = useRef(1);
  const currentSrc = useRef("");
  const drawingWanted = useRef<AbortController | null>(null);
  const pointer = usePointerTravel();
  const [hovered, setHovered] = useState<number | null>(null);
  const [edit, setEdit] = useState<EditBuffer | null>(null);
  const [copyKey, copy] = useCopyKey();
  const entries = useRef(new Map<number, HTMLDivElement>());

  const load = useCallback(async () => {
    if (id === null) return;
    try {
      const documents = await invoke<DocumentRecord[]>("get_documents");
      const found = documents.find((d) => d.id === id);
      if (found) setDocument(found);
      setBlocks(await invoke<DocumentBlockRecord[]>("get_document_blocks", { docId: id }));
    } catch (error) {
      console.error(error);
    }
  }, [id]);

  useEffect(() => {
    void load();
  }, [load]);

  const save = async () => {
    if (!edit) return;
    const saving = edit;
    try {
      await invoke("update_document_block", { id: saving.id, text: saving.text, tag: tagToSave(saving) });
      // Ends this block's edit; an edit of another block started meanwhile stays.
      setEdit((current) => (current && current.id === saving.id ? null : current));
      await load();
    } catch (error) {
      console.error("Failed to save block update", error);
    }
  };

  if (!document) {
    return <main className="m-8 text-center">Loading document data...</main>;
  }

  const pages = pageImagePaths(document.file_path);
  const src = vaultImageUrl(pageImagePath(pages, page));
  const pageBlocks = blocks.filter((b) => b.page === page);
  currentSrc.current = src;
  const natural = loaded && loaded.src === src && loaded.width > 0 ? loaded : null;
  const imageDone = (width: number, height: number) => {
    setLoaded({ src, width, height });
    setHeldSize(null);
  };

  const pixelRatio = () => window.devicePixelRatio || 1;
  const checkZoomedPastDrawing = () => {
    const drawn = drawingCanvas.current?.width ?? 0;
    const shownWidth = image.current?.offsetWidth ?? 0;
    setZoomedPastDrawing(drawn > 0 && scaleNow.current * shownWidth * pixelRatio() > drawn * 1.02);
  };

  const imageLoaded = (img: HTMLImageElement) => {
    imageDone(img.naturalWidth, img.naturalHeight);
    const canvas = drawingCanvas.current;
    const density = (img.offsetWidth * pixelRatio() * DRAWING_DENSITY) / img.naturalWidth;
    const loadedSrc = src;
    // A drawing still waiting for an earlier page is not wanted any more.
    drawingWanted.current?.abort();
    if (!canvas || img.offsetWidth === 0 || density >= 1) {
      if (canvas) {
        canvas.width = canvas.height = 0;
        delete canvas.dataset.src;
      }
      setShown({ src: loadedSrc, by: "image" });
      return;
    }
    setShown({ src: loadedSrc, by: "drawing" });
    const region = { x: 0, y: 0, width: img.naturalWidth, height: img.naturalHeight };
    const wanted = new AbortController();
    drawingWanted.current = wanted;
    withDecodedPage(
      loadedSrc,
      (page) => {
        drawRegion(canvas, page, region, density);
        canvas.dataset.src = loadedSrc;
      },
      wanted.signal,
    ).then(
      () => {
        if (currentSrc.current === loadedSrc) checkZoomedPastDrawing();
      },
      () => {
        if (currentSrc.current === loadedSrc) setShown({ src: loadedSrc, by: "image" });
      },
    );
  };

  const choosePage = (next: number) => {
    if (next === page) return;
    setPage(next);
    const shown = image.current;
    // A page drawn from the image already shown loads nothing new, so nothing is held.
    const nextSrc = vaultImageUrl(pageImagePath(pages, next));
    if (shown && shown.offsetWidth > 0 && nextSrc !== src) {
      setHeldSize({ width: shown.offsetWidth, height: shown.offsetHeight });
    }
  };

  const hoverFromOutline = (blockId: number) => {
    setHovered(blockId);
    entries.current.get(blockId)?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  };

  const copyFromOutline = (block: DocumentBlockRecord, e: MouseEvent) => {
    if (pointer.isPlainClick(e)) copyBlock(block);
  };

  const copyBlock = (block: DocumentBlockRecord) => {
    if (edit?.id === block.id) return;
    copy(block.text, block.id);
  };

  return (
    <div className="flex h-screen overflow-hidden bg-neutral-800">
      <main data-testid="page-area" className="relative m-8 flex-1 overflow-hidden">
        <div className="absolute left-4 top-4 z-30 flex items-center gap-2 rounded-full bg-black/50 px-3 py-1.5 text-sm text-white backdrop-blur">
          <FileText className="h-4 w-4" aria-hidden="true" />
          <h1 className="text-sm font-normal">{document.filename}</h1>
        </div>

        <div className="absolute inset-x-8 bottom-8 top-10">
          <TransformWrapper
            initialScale={1}
            minScale={0.1}
            maxScale={10}
            centerOnInit
            limitToBounds
            smooth
            wheel={{ smoothStep: 0.001 }}
            doubleClick={{ mode: "zoomIn", step: 0.7, animationTime: 200 }}
            panning={{ allowLeftClickPan: true, allowMiddleClickPan: true, allowRightClickPan: true }}
            onTransformed={(_, state) => {
              scaleNow.current = state.scale;
              checkZoomedPastDrawing();
            }}
          >
            {/* The zoomed content is a layer of its own. Drawn into the page's layer instead, each
                step of a zoom leaves the edges of the page and its outlines behind as 1 px lines in
                the web view. */}
            <TransformComponent
              wrapperStyle={{ width: "100%", height: "100%", overflow: "visible" }}
              contentStyle={{ willChange: "transform" }}
            >
              <div
                className="relative"
                data-testid="page-box"
                style={heldSize ?? undefined}
                onPointerDown={pointer.onPointerDown}
              >
                <canvas
                  ref={drawingCanvas}
                  data-testid="page-drawing"
                  className="pointer-events-none absolute inset-0 h-full w-full"
                  style={{ visibility: shown?.by === "drawing" ? "visible" : "hidden" }}
                />
                {/* One image element for every page: a new one would start with no size. */}
                <img
                  ref={image}
                  src={src}
                  alt="Document"
                  draggable={false}
                  onLoad={(e) => imageLoaded(e.currentTarget)}
                  onError={() => {
                    imageDone(0, 0);
                    setShown({ src, by: "image" });
                  }}
                  className="pointer-events-none relative block"
                  style={{
                    maxWidth: "calc(100vw - 28rem)",
                    maxHeight: "85vh",
                    visibility:
                      shown?.src === src && (shown.by === "image" || zoomedPastDrawing) ? "visible" : "hidden",
                  }}
                />
                {natural &&
                  pageBlocks.map((block) => (
                    <Outline
                      key={block.id}
                      block={block}
                      natural={natural}
                      copied={copyKey === block.id}
                      hovered={hovered === block.id}
                      onEnter={() => hoverFromOutline(block.id)}
                      onLeave={() => setHovered(null)}
                      onClick={(e) => copyFromOutline(block, e)}
                    />
                  ))}
              </div>
            </TransformComponent>
          </TransformWrapper>
        </div>

        {pages.length > 1 && (
          <>
            <button
              type="button"
              aria-label="Previous page"
              disabled={page === 0}
              onClick={() => choosePage(page - 1)}
              className="absolute left-8 top-1/2 z-20 -translate-y-1/2 rounded-full bg-black/40 p-2 text-white hover:bg-black/60 disabled:opacity-30"
            >
              <ChevronLeft size={32} aria-hidden="true" />
            </button>
            <button
              type="button"
              aria-label="Next page"
              disabled={page === pages.length - 1}
              onClick={() => choosePage(page + 1)}
              className="absolute right-8 top-1/2 z-20 -translate-y-1/2 rounded-full bg-black/40 p-2 text-white hover:bg-black/60 disabled:opacity-30"
            >
              <ChevronRight size={32} aria-hidden="true" />
            </button>
            <div className="absolute bottom-8 left-1/2 z-20 flex max-w-[80vw] -translate-x-1/2 gap-2 overflow-x-auto rounded-full bg-black/40 px-3 py-2">
              {pages.map((_, i) => (
                <button
                  key={i}
                  type="button"
                  aria-label={`Page ${i + 1}`}
                  aria-current={i === page}
                  onClick={() => choosePage(i)}
                  className={`h-2.5 w-2.5 shrink-0 rounded-full transition ${
                    i === page ? "scale-125 bg-white" : "bg-white/40 hover:bg-white/70"
                  }`}
                />
              ))}
            </div>
          </>
        )}
      </main>

      <CopyToast visible={copyKey !== null} variant="window" />

      <aside className="z-10 flex h-full w-80 shrink-0 flex-col border-l border-gray-300 bg-white shadow-2xl">
        <div className="flex items-center justify-between border-b border-gray-200 bg-gray-50 px-4 py-3">
          <h2 className="flex items-center gap-2 font-semibold text-gray-700">
            <List className="h-4 w-4" aria-hidden="true" />
            Extracted Data
          </h2>
          <span data-testid="item-count" className="rounded-full bg-gray-200 px-2 py-0.5 text-xs text-gray-600">
            {pageBlocks.length} items
          </span>
        </div>
        <div className="flex-1 overflow-y-auto p-4">
          {pageBlocks.length === 0 ? (
            <p className="mt-8 text-center italic text-gray-500">No recognized text on this page.</p>
          ) : (
            <div className="flex flex-col gap-3">
              {pageBlocks.map((block) => (
                <div
                  key={block.id}
                  ref={(el) => {
                    if (el) entries.current.set(block.id, el);
                    else entries.current.delete(block.id);
                  }}
                  data-testid="block-entry"
                  onMouseEnter={() => setHovered(block.id)}
                  onMouseLeave={() => setHovered(null)}
                >
                  {edit?.id === block.id ? (
                    <EditEntry buffer={edit} onChange={setEdit} onCancel={() => setEdit(null)} onSave={save} />
                  ) : (
                    <BlockEntry
                      block={block}
                      hovered={hovered === block.id}
                      onFocus={() => setHovered(block.id)}
                      onBlur={() => setHovered((current) => (current === block.id ? null : current))}
                      onCopy={() => copyBlock(block)}
                      onEdit={() => setEdit({ id: block.id, text: block.text, tag: block.tag ?? "", pending: "" })}
                      copy={copy}
                    />
                  )}
                </div>
              ))}
            </div>
          )}
        </div>
      </aside>
    </div>
  );
}

function Outline({
  block,
  natural,
  copied,
  hovered,
  onEnter,
  onLeave,
  onClick,
}: {
  block: DocumentBlockRecord;
  natural: { width: number; height: number };
  copied: boolean;
  hovered: boolean;
  onEnter: () => void;
  onLeave: () => void;
  onClick: (e: MouseEvent) => void;
}) {
  const bounds = blockBounds(block.box_coords);
  if (!bounds) return null;
  const place = outlinePercent(bounds, natural.width, natural.height);
  const look = copied
    ? "z-30 border-green-500 bg-green-500/40"
    : hovered
      ? "z-20 border-red-500 bg-red-500/50 shadow-[0_0_15px_rgba(239,68,68,0.8)]"
      : "z-10 border-blue-500 bg-blue-500/20";
  return (
    <div
      data-testid="block-outline"
      data-state={copied ? "copied" : hovered ? "hovered" : "plain"}
      onMouseEnter={onEnter}
      onMouseLeave={onLeave}
      onClick={onClick}
      className={`group absolute cursor-pointer border-[1.5px] transition-colors duration-200 ${look}`}
      style={{ left: `${place.left}%`, top: `${place.top}%`, width: `${place.width}%`, height: `${place.height}%` }}
    >
      <div className="pointer-events-none absolute -top-12 left-1/2 hidden -translate-x-1/2 whitespace-nowrap rounded bg-gray-800 px-2 py-1 text-xs text-white shadow group-hover:block">
        <div className="flex gap-1">
          {splitTags(block.tag).map((tag, i) => (
            <span key={i} className="font-bold uppercase text-blue-300">
              {tag}
            </span>
          ))}
        </div>
        <div>{block.text}</div>
      </div>
    </div>
  );
}

function BlockEntry({
  block,
  hovered,
  onFocus,
  onBlur,
  onCopy,
  onEdit,
  copy,
}: {
  block: DocumentBlockRecord;
  hovered: boolean;
  onFocus: () => void;
  onBlur: () => void;
  onCopy: () => void;
  onEdit: () => void;
  copy: CopyWithFeedback;
}) {
  // A click anywhere on the card copies; from the keyboard the copying is the card's own button, its
  // text, which holds no other control. While the keyboard is in the card, it shows as hovered.
  return (
    <div
      data-testid="block-card"
      onClick={onCopy}
      onFocus={onFocus}
      onBlur={onBlur}
      className={`cursor-pointer rounded-lg border p-3 text-sm transition-colors ${
        hovered ? "border-red-400 bg-red-50" : "border-gray-200 bg-white hover:bg-gray-50"
      }`}
    >
      <div className="flex items-start justify-between gap-2">
        <button
          type="button"
          data-testid="block-copy"
          title={block.text}
          onClick={(e) => {
            e.stopPropagation();
            onCopy();
          }}
          className="min-w-0 flex-1 cursor-pointer rounded text-left outline-none focus-visible:ring-2 focus-visible:ring-blue-500"
        >
          <span className="line-clamp-2 font-medium break-words">{block.text}</span>
        </button>
        <div className="flex shrink-0 items-center gap-1">
          {splitTags(block.tag).map((tag, i) => (
            <span key={i} className="rounded bg-blue-100 px-1.5 py-0.5 text-[10px] font-bold uppercase text-blue-700">
              {tag}
            </span>
          ))}
          <button
            type="button"
            title="Edit Data"
            onClick={(e) => {
              e.stopPropagation();
              onEdit();
            }}
            className={`rounded p-1 text-gray-500 outline-none hover:bg-gray-100 hover:text-blue-600 focus:opacity-100 focus-visible:ring-2 focus-visible:ring-blue-500 ${hovered ? "opacity-100" : "opacity-0"}`}
          >
            <Pencil className="h-3.5 w-3.5" aria-hidden="true" />
          </button>
        </div>
      </div>
      {block.confidence > 0 && (
        <p className="mt-1 text-xs text-gray-500">Confidence: {(block.confidence * 100).toFixed(1)}%</p>
      )}
      <DateCopyRow block={block} label="Copy as: " variant="viewer" copy={copy} />
    </div>
  );
}

function EditEntry({
  buffer,
  onChange,
  onCancel,
  onSave,
}: {
  buffer: EditBuffer;
  onChange: (next: EditBuffer) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const tags = splitTags(buffer.tag);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" || e.key === ",") {
      e.preventDefault();
      const tag = cleanTag(buffer.pending);
      if (tag === "") return;
      if (tags.includes(tag)) onChange({ ...buffer, pending: "" });
      else onChange({ ...buffer, tag: joinTags([...tags, tag]), pending: "" });
    } else if (e.key === "Backspace" && buffer.pending === "" && tags.length > 0) {
      // The removed tag comes back into the input; the key itself must not
      // then delete its last letter.
      e.preventDefault();
      const last = tags[tags.length - 1];
      onChange({ ...buffer, tag: joinTags(tags.slice(0, -1)), pending: last });
    }
  };

  return (
    <div
      data-testid="edit-entry"
      onClick={(e) => e.stopPropagation()}
      className="flex flex-col gap-2 rounded-lg border border-blue-300 bg-white p-3 text-sm"
    >
      <div className="flex min-h-[34px] flex-wrap items-center gap-1 rounded border border-blue-400 bg-blue-50 px-2 py-1 focus-within:ring-2 focus-within:ring-blue-400">
        {tags.map((tag, i) => (
          <span
            key={i}
            data-testid="tag-chip"
            className="inline-flex items-center gap-0.5 rounded bg-blue-200 px-1.5 py-0.5 text-xs font-bold uppercase text-blue-800"
          >
            {tag}
            <button
              type="button"
              aria-label={"Remove " + tag}
              onClick={() => onChange({ ...buffer, tag: joinTags(tags.filter((_, j) => j !== i)) })}
              className="text-blue-600 hover:text-blue-900"
            >
              <X className="h-3 w-3" aria-hidden="true" />
            </button>
          </span>
        ))}
        <input
          type="text"
          autoFocus
          value={buffer.pending}
          placeholder="Add tag..."
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => onChange({ ...buffer, pending: e.target.value })}
          onKeyDown={onKeyDown}
          className="min-w-[4rem] flex-1 bg-transparent uppercase outline-none"
        />
      </div>
      <textarea
        value={buffer.text}
        placeholder="Extracted text"
        spellCheck={false}
        onChange={(e) => onChange({ ...buffer, text: e.target.value })}
        className="min-h-[60px] w-full rounded border border-gray-300 p-2 outline-none focus:ring-2 focus:ring-blue-400"
      />
      <div className="flex justify-end gap-2">
        <button type="button" title="Cancel" onClick={onCancel} className="rounded p-1.5 text-gray-500 hover:bg-gray-100">
          <X className="h-4 w-4" aria-hidden="true" />
        </button>
        <button
          type="button"
          title="Save Changes"
          onClick={onSave}
          className="inline-flex items-center gap-1 rounded px-2 py-1 font-medium text-green-700 hover:bg-green-50"
        >
          <Check className="h-4 w-4" aria-hidden="true" />
          Save
        </button>
      </div>
    </div>
  );
}
