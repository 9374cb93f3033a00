export function CopyToast({ visible, variant }: { visible: boolean; variant: "window" | "panel" }) {
  if (!visible) return null;
  if (variant === "panel") {
    return (
      <div
        role="status"
        className="pointer-events-none absolute left-1/2 top-14 z-50 -translate-x-1/2 rounded-full bg-green-600 px-3 py-1 text-xs font-bold text-white shadow-lg"
      >
        Copied!
      </div>
    );
  }
  return (
    <div
      role="status"
      className="pointer-events-none fixed bottom-8 left-1/2 z-50 -translate-x-1/2 rounded-full bg-green-600 px-5 py-2 font-medium text-white shadow-lg"
    >
      Copied to clipboard!
    </div>
  );
}
