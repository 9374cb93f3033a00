/**
 * Page images drawn at the size they are shown. A scanned page decoded whole is large (a page of
 * 3543 × 5012 px takes 68 MiB), and an image element keeps it decoded for as long as it shows
 * the page, even when it shows only a small part or shows it small. A canvas holds only the pixels
 * it shows; the page is decoded for the drawing and let go straight after.
 *
 * Decodes run one at a time, so that a list of results never holds several decoded pages at once,
 * and the drawings that wait for the same page share one decode.
 */

export interface DecodedPage {
  image: CanvasImageSource;
  width: number;
  height: number;
}

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

type Draw = (page: DecodedPage) => void;
interface Drawing {
  draw: Draw;
  signal?: AbortSignal;
}

/** The decodes not yet started, by URL: the drawings that wait for each and its turn. */
const waiting = new Map<string, { drawings: Drawing[]; turn: Promise<void> }>();
let queue: Promise<unknown> = Promise.resolve();

/**
 * Decodes the image at `url` once its turn comes and hands it to `draw`, and to every other
 * drawing of the same URL that asked meanwhile; the decoded image is released when they return.
 * A drawing whose `signal` has aborted by then is left out, and a page that no drawing wants any
 * more is not decoded. Rejects when the image cannot be fetched or decoded.
 */
export function withDecodedPage(url: string, draw: Draw, signal?: AbortSignal): Promise<void> {
  const pending = waiting.get(url);
  if (pending) {
    pending.drawings.push({ draw, signal });
    return pending.turn;
  }
  const drawings = [{ draw, signal }];
  const turn = queue.then(async () => {
    // From here on a new request for this URL waits for a decode of its own.
    waiting.delete(url);
    if (drawings.every((d) => d.signal?.aborted)) return;
    const page = await decode(url);
    try {
      for (const d of drawings) if (!d.signal?.aborted) d.draw(page);
    } finally {
      page.release();
    }
  });
  waiting.set(url, { drawings, turn });
  queue = turn.catch(() => undefined);
  return turn;
}

async function decode(url: string): Promise<DecodedPage & { release: () => void }> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: status ${response.status}`);
  const blob = await response.blob();
  try {
    const bitmap = await createImageBitmap(blob);
    return { image: bitmap, width: bitmap.width, height: bitmap.height, release: () => bitmap.close() };
  } catch {
    // What createImageBitmap does not take (a vector drawing) goes through an image element of its
    // own, on a URL of its own, so that no image on the page shares its decoded pixels.
    const objectUrl = URL.createObjectURL(blob);
    const image = new Image();
    const release = () => {
      image.removeAttribute("src");
      URL.revokeObjectURL(objectUrl);
    };
    image.src = objectUrl;
    try {
      await image.decode();
    } catch (error) {
      release();
      throw error;
    }
    return { image, width: image.naturalWidth, height: image.naturalHeight, release };
  }
}

/**
 * Draws `region` of the page (page pixels; it may reach beyond the page, where nothing is drawn)
 * into `canvas`, whose pixel size becomes the region's at `scale` display pixels per page pixel.
 */
export function drawRegion(canvas: HTMLCanvasElement, page: DecodedPage, region: Region, scale: number) {
  canvas.width = Math.max(1, Math.round(region.width * scale));
  canvas.height = Math.max(1, Math.round(region.height * scale));
  const context = canvas.getContext("2d");
  if (!context) return;
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = "high";
  const x0 = Math.max(region.x, 0);
  const y0 = Math.max(region.y, 0);
  const x1 = Math.min(region.x + region.width, page.width);
  const y1 = Math.min(region.y + region.height, page.height);
  if (x1 <= x0 || y1 <= y0) return;
  const sx = canvas.width / region.width;
  const sy = canvas.height / region.height;
  context.drawImage(
    page.image,
    x0,
    y0,
    x1 - x0,
    y1 - y0,
    (x0 - region.x) * sx,
    (y0 - region.y) * sy,
    (x1 - x0) * sx,
    (y1 - y0) * sy,
  );
}
