import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { fileURLToPath } from "node:url";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { appVersionDefine } from "./vite.config";

// Test-only pages that mount one component each, for the e2e harness.
const root = fileURLToPath(new URL("./tests/fixtures", import.meta.url));
const pages = Object.fromEntries(
  readdirSync(root)
    .filter((name) => name.endsWith(".html"))
    .map((name) => [name.replace(/\.html$/, ""), join(root, name)]),
);

export default defineConfig({
  root,
  base: "/__fixtures/",
  publicDir: false,
  plugins: [svelte()],
  define: appVersionDefine(),
  build: {
    outDir: fileURLToPath(new URL("./tests/.fixtures-dist", import.meta.url)),
    emptyOutDir: true,
    rollupOptions: { input: pages },
  },
});
