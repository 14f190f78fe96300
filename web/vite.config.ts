import { defineConfig, type Plugin } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The public environment module and the build's version stamp, beside the hashed files.
function appStamp(): Plugin {
  return {
    name: "orvane-app-stamp",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "_app/env.js", source: "export const env={}" });
      this.emitFile({
        type: "asset",
        fileName: "_app/version.json",
        source: JSON.stringify({ version: String(Date.now()) }),
      });
    },
  };
}

// Served from the root of the core's own scheme (or 127.0.0.1 in tests), so
// every path is absolute from "/".
export default defineConfig({
  base: "/",
  plugins: [svelte(), appStamp()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "_app/immutable",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
});
