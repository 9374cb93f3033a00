import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const dist = join(ui, "dist");
export const standinDir = join(ui, "node_modules", ".cache", "standin");
export const shotsDir = resolve(ui, "..", "build", "ui-shots");
