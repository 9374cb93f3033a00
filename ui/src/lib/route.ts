export type Route =
  | { view: "document"; id: number | null }
  | { view: "tray" }
  | { view: "main" };

/** The view a window shows, decided once from its URL fragment. */
export function routeFromHash(hash: string): Route {
  if (hash.startsWith("#/document/")) {
    const last = hash.slice(hash.lastIndexOf("/") + 1);
    // Leading digits (with an optional sign) as a base-10 integer; no digits means no document.
    const id = /^[+-]?\d+/.test(last) ? parseInt(last, 10) : null;
    return { view: "document", id };
  }
  if (hash === "#/tray") return { view: "tray" };
  return { view: "main" };
}
