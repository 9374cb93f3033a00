/**
 * The copy feedback. Its polite live region stays in the page while the toast comes and goes, so
 * that a screen reader hears the toast's text each time it appears.
 */
export function CopyToast({ visible, variant }: { visible: boolean; variant: "window" | "panel" }) {
  const panel = variant === "panel";
  return (
    <div role="status" aria-live="polite" data-testid="copy-status">
      {visible &&
        (panel ? (
          <div className="pointer-events-none absolute left-1/2 top-14 z-50 -translate-x-1/2 rounded-full bg-green-700 px-3 py-1 text-xs font-bold text-white shadow-lg">
            Copied!
          </div>
        ) : (
          <div className="pointer-events-none fixed bottom-8 left-1/2 z-50 -translate-x-1/2 rounded-full bg-green-700 px-5 py-2 font-medium text-white shadow-lg">
            Copied to clipboard!
          </div>
        ))}
    </div>
  );
}
