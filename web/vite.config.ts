import { defineConfig, type Plugin } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { readFileSync } from "node:fs";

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

// The account service's origin is a build setting of the core (ORVANE_API_BASE),
// handed to the page build through the environment; empty means no service.
export const apiBaseDefine = (value: string | undefined = process.env.ORVANE_API_BASE) => ({
  __ORVANE_API_BASE__: JSON.stringify(value ?? ""),
});

// The app's one version number is the core's (CMake's project version), handed
// to the page build as ORVANE_APP_VERSION; a build without it (vite run by
// hand, the module tests) takes package.json's, which is kept equal to it.
const packageVersion: string = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")).version;
export const appVersionDefine = (value: string | undefined = process.env.ORVANE_APP_VERSION) => ({
  __ORVANE_APP_VERSION__: JSON.stringify(value || packageVersion),
});

// Served from the root of the core's own scheme (or 127.0.0.1 in tests), so
// every path is absolute from "/".
export default defineConfig({
  base: "/",
  plugins: [svelte(), appStamp()],
  define: { ...apiBaseDefine(), ...appVersionDefine() },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "_app/immutable",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
});
