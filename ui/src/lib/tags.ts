/** A tag text split at "," into trimmed, non-empty tags, in order. */
export function splitTags(tag: string | null | undefined): string[] {
  if (!tag) return [];
  return tag
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

export function joinTags(tags: string[]): string {
  return tags.join(", ");
}

/** Whether a block's whole tag text marks it as a date. */
export function isDateTag(tag: string | null | undefined): boolean {
  if (!tag) return false;
  const lower = tag.toLowerCase();
  return lower.includes("date") || lower === "dob" || lower === "exp" || lower === "iss";
}
