// Builds the stand-in bridge as one classic script that the browser tests inject before the
// page's own. Run once before the suite (npm run browser), after `npm run build` made dist/.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { build } from "vite";
import { standinDir, ui } from "./paths.mjs";

if (!existsSync(join(ui, "dist", "index.html"))) throw new Error("dist/ is missing: run npm run build first");

await build({
  configFile: false,
  logLevel: "warn",
  build: {
    outDir: standinDir,
    emptyOutDir: true,
    minify: false,
    lib: {
      entry: join(ui, "src", "standin", "install.ts"),
      formats: ["iife"],
      name: "QuorvelStandin",
      fileName: () => "standin.js",
    },
  },
});
