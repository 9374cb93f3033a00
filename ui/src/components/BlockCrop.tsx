import { useEffect, useRef, useState } from "react";
import { Copy } from "lucide-react";
import { blockBounds, cropGeometry } from "../lib/boxes";
import { drawRegion, withDecodedPage } from "../lib/pageDrawing";
import { PRESSABLE_FOCUS, pressable } from "../lib/pressable";

/**
 * The part of a page image around one block, with the block outlined. A block
 * without usable points shows the whole page, shrunk to the frame's width.
 */
export function BlockCrop({
  src,
  boxCoords,
  margin,
  width,
  outlineWidth,
  label,
  onCopy,
}: {
  src: string;
  boxCoords: string;
  margin: number;
  width: number;
  outlineWidth: number;
  /** What a screen reader calls the frame, which copies like a button. */
  label: string;
  onCopy: () => void;
}) {
  const bounds = blockBounds(boxCoords);
  const geometry = bounds ? cropGeometry(bounds, margin, width) : null;
  // The cut box is drawn into a canvas of the frame's size: the page is decoded for the drawing
  // only, instead of staying decoded whole behind every card. When the drawing fails, the image
  // element shows the page (or the web view's sign of a broken image).
  const canvas = useRef<HTMLCanvasElement>(null);
  const [drawing, setDrawing] = useState<"waiting" | "drawn" | "failed">("waiting");
  const cut = geometry && {
    x: -geometry.imageLeft,
    y: -geometry.imageTop,
    width: geometry.layerWidth,
    height: geometry.layerHeight,
    scale: geometry.scale,
  };
  const cutKey = cut && `${cut.x},${cut.y},${cut.width},${cut.height},${cut.scale}`;
  useEffect(() => {
    if (!cut) return;
    // A card that goes (another search) before its page's turn costs no decode.
    const gone = new AbortController();
    setDrawing("waiting");
    withDecodedPage(
      src,
      (page) => {
        if (canvas.current) drawRegion(canvas.current, page, cut, cut.scale * (window.devicePixelRatio || 1));
      },
      gone.signal,
    ).then(
      () => !gone.signal.aborted && setDrawing("drawn"),
      () => !gone.signal.aborted && setDrawing("failed"),
    );
    return () => gone.abort();
    // `cutKey` stands for the cut box.
  }, [src, cutKey]);
  return (
    <div
      data-testid="block-crop"
      {...pressable(onCopy)}
      aria-label={label}
      onClick={(e) => {
        e.stopPropagation();
        onCopy();
      }}
      // The frame keeps its width even in a narrower card, which clips it evenly at both sides:
      // the layer inside is scaled for that width.
      className={`${PRESSABLE_FOCUS} group relative shrink-0 cursor-pointer overflow-hidden rounded-md bg-white shadow-md`}
      style={{ width, height: geometry ? geometry.frameHeight : undefined }}
    >
      {geometry ? (
        <div
          data-testid="crop-layer"
          className="absolute left-0 top-0 origin-top-left"
          style={{
            width: geometry.layerWidth,
            height: geometry.layerHeight,
            transform: `scale(${geometry.scale})`,
          }}
        >
          {drawing === "failed" ? (
            <img
              src={src}
              alt=""
              draggable={false}
              className="absolute max-w-none"
              style={{ left: geometry.imageLeft, top: geometry.imageTop }}
            />
          ) : (
            <canvas
              ref={canvas}
              data-testid="crop-drawing"
              data-drawn={drawing === "drawn"}
              className="absolute left-0 top-0"
              style={{ width: geometry.layerWidth, height: geometry.layerHeight }}
            />
          )}
          <div
            data-testid="crop-outline"
            className="absolute rounded-sm border-blue-500/60 bg-blue-500/10"
            style={{
              left: geometry.outline.left,
              top: geometry.outline.top,
              width: geometry.outline.width,
              height: geometry.outline.height,
              borderWidth: outlineWidth,
              borderStyle: "solid",
            }}
          />
        </div>
      ) : (
        <img src={src} alt="" draggable={false} className="block w-full" />
      )}
      <div className="absolute inset-0 flex items-center justify-center bg-white/60 opacity-0 transition-opacity group-hover:opacity-100 group-focus-visible:opacity-100">
        <span className="inline-flex items-center rounded-full bg-green-700 px-3 py-1 text-xs font-semibold text-white shadow">
          <Copy className="h-3.5 w-3.5" aria-hidden="true" /> Copy
        </span>
      </div>
    </div>
  );
}
