export type Route =
  | { view: "document"; id: number | null }
  | { view: "tray" }
  | { view: "main" };

/** The view a window shows, decided once from its URL fragment. */
export function routeFromHash(hash: string): Route {
  if (hash.startsWith("#/document/")) {
    const last = hash.slice(hash.lastIndexOf("/") + 1);
    // Leading digits as a base-10 integer; a segment that starts with anything else, a sign
    // included, names no document.
    const digits = /^\d+/.exec(last);
    const id = digits ? parseInt(digits[0], 10) : null;
    return { view: "document", id };
  }
  if (hash === "#/tray") return { view: "tray" };
  return { view: "main" };
}
