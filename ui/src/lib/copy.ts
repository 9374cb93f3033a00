import { useCallback, useState } from "react";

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
 * timer and none is cancelled, so after quick copies the feedback ends
 * 2,000 ms after the first one.
 */
export function useCopyKey(): [number | null, CopyWithFeedback] {
  const [copyKey, setCopyKey] = useState<number | null>(null);
  const copyWithFeedback = useCallback<CopyWithFeedback>((text, key) => {
    writeClipboard(text);
    setCopyKey(key);
    setTimeout(() => setCopyKey(null), COPY_FEEDBACK_MS);
  }, []);
  return [copyKey, copyWithFeedback];
}
