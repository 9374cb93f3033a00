/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The native build embeds dist/ as it is: one page, one script, one style
// sheet and the two images from public/. The page is served at the root of
// the app's own scheme, so absolute "/assets/..." paths are right. Hashes use
// letters and digits only, as the embedding expects.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: {
        hashCharacters: "base36",
        entryFileNames: "assets/index-[hash:8].js",
        chunkFileNames: "assets/index-[hash:8].js",
        assetFileNames: "assets/index-[hash:8][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The suite shares the machine with native builds and other suites; a test that renders a
    // whole view can take several seconds then without anything being wrong.
    testTimeout: 20_000,
  },
});
