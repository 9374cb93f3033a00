import { useCallback, useEffect, useRef, useState } from "react";

export const COPY_FEEDBACK_MS = 2000;

/** Writes to the clipboard without waiting; a failed write goes unnoticed. */
function writeClipboard(text: string): void {
  try {
    const pending = navigator.clipboard?.writeText(text);
    pending?.catch(() => {});
  } catch {
    // No clipboard in this context: the feedback shows all the same.
  }
}

export type CopyWithFeedback = (text: string, key: number) => void;

/**
 * A view's copy key and its `copyWithFeedback`. Every copy starts its own
 * timer and no later copy cancels it, so after quick copies the feedback ends
 * 2,000 ms after the first one. Timers still pending when the view goes away
 * are dropped with it, so none fires into a page that no longer has the view.
 */
export function useCopyKey(): [number | null, CopyWithFeedback] {
  const [copyKey, setCopyKey] = useState<number | null>(null);
  const pending = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const timers = pending.current;
    return () => {
      timers.forEach((timer) => clearTimeout(timer));
      timers.clear();
    };
  }, []);
  const copyWithFeedback = useCallback<CopyWithFeedback>((text, key) => {
    writeClipboard(text);
    setCopyKey(key);
    const timer = setTimeout(() => {
      pending.current.delete(timer);
      setCopyKey(null);
    }, COPY_FEEDBACK_MS);
    pending.current.add(timer);
  }, []);
  return [copyKey, copyWithFeedback];
}
