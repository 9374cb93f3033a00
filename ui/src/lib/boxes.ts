export interface Bounds {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

/** The bounding box of a block's `box_coords`, or null when it holds no points. */
export function blockBounds(boxCoords: string): Bounds | null {
  let points: unknown;
  try {
    points = JSON.parse(boxCoords);
  } catch {
    return null;
  }
  if (!Array.isArray(points)) return null;
  const xs: number[] = [];
  const ys: number[] = [];
  for (const p of points) {
    if (!Array.isArray(p) || typeof p[0] !== "number" || typeof p[1] !== "number") continue;
    xs.push(p[0]);
    ys.push(p[1]);
  }
  if (xs.length === 0) return null;
  return {
    minX: Math.min(...xs),
    minY: Math.min(...ys),
    maxX: Math.max(...xs),
    maxY: Math.max(...ys),
  };
}

export interface CropGeometry {
  scale: number;
  frameWidth: number;
  frameHeight: number;
  layerWidth: number;
  layerHeight: number;
  imageLeft: number;
  imageTop: number;
  outline: { left: number; top: number; width: number; height: number };
}

/** Geometry of a block crop: the block grown by `margin`, shrunk to fit `width`. */
export function cropGeometry(b: Bounds, margin: number, width: number): CropGeometry {
  const layerWidth = b.maxX - b.minX + 2 * margin;
  const layerHeight = b.maxY - b.minY + 2 * margin;
  const scale = Math.min(1, width / layerWidth);
  return {
    scale,
    frameWidth: width,
    frameHeight: layerHeight * scale,
    layerWidth,
    layerHeight,
    imageLeft: -(b.minX - margin),
    imageTop: -(b.minY - margin),
    outline: { left: margin, top: margin, width: b.maxX - b.minX, height: b.maxY - b.minY },
  };
}

/** An outline's place over the page image, in percent of its natural size. */
export function outlinePercent(b: Bounds, naturalWidth: number, naturalHeight: number) {
  return {
    left: (b.minX / naturalWidth) * 100,
    top: (b.minY / naturalHeight) * 100,
    width: ((b.maxX - b.minX) / naturalWidth) * 100,
    height: ((b.maxY - b.minY) / naturalHeight) * 100,
  };
}
