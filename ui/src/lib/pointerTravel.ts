import { useCallback, useRef, type MouseEvent, type PointerEvent } from "react";

/** How far the pointer may move between going down and coming up for the gesture to stay a click. */
export const CLICK_SLOP_PX = 5;

/**
 * Tells a click from the end of a drag. Put `onPointerDown` on the area whose clicks matter; a
 * click there is plain when it is a single click and the pointer never went `CLICK_SLOP_PX` or
 * more from where it went down. The pan-and-zoom view pans on any drag and ends it over whatever
 * the page has moved under the pointer, so that click must not act.
 */
export function usePointerTravel() {
  const travel = useRef<{ x: number; y: number; far: boolean } | null>(null);

  const onPointerDown = useCallback((e: PointerEvent) => {
    const start = { x: e.clientX, y: e.clientY, far: false };
    travel.current = start;
    const move = (m: globalThis.PointerEvent) => {
      if (Math.hypot(m.clientX - start.x, m.clientY - start.y) >= CLICK_SLOP_PX) start.far = true;
    };
    const end = () => {
      window.removeEventListener("pointermove", move, true);
      window.removeEventListener("pointerup", end, true);
      window.removeEventListener("pointercancel", end, true);
    };
    window.addEventListener("pointermove", move, true);
    window.addEventListener("pointerup", end, true);
    window.addEventListener("pointercancel", end, true);
  }, []);

  const isPlainClick = useCallback((e: MouseEvent) => {
    // The second click of a double-click zooms; the first one has already acted.
    if (e.detail > 1) return false;
    const start = travel.current;
    if (!start) return true;
    return !start.far && Math.hypot(e.clientX - start.x, e.clientY - start.y) < CLICK_SLOP_PX;
  }, []);

  return { onPointerDown, isPlainClick };
}
