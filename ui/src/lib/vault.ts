/**
 * URL of a stored page image. The `vault` scheme decrypts it on the fly; the
 * whole path is one URI component, so every "/" becomes "%2F".
 */
export function vaultImageUrl(path: string): string {
  return "vault://localhost/" + encodeURIComponent(path);
}

/**
 * The page-image paths of a document. `file_path` holds a JSON array; rows
 * converted from the older store hold one plain path instead.
 */
export function pageImagePaths(filePath: string): string[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(filePath);
  } catch {
    return [filePath];
  }
  if (!Array.isArray(parsed)) return [filePath];
  return parsed.map((entry) => (typeof entry === "string" ? entry : ""));
}

/** The image of a page: its own entry, or the first when that is missing or empty. */
export function pageImagePath(paths: string[], page: number): string {
  const own = paths[page];
  return own ? own : (paths[0] ?? "");
}
