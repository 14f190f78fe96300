import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { appVersionDefine } from "./vite.config";

// Module tests: no browser. The page's e2e tests have their own config.
export default defineConfig({
  plugins: [svelte()],
  define: appVersionDefine(),
  test: {
    include: ["tests/unit/**/*.test.ts", "shared/**/*.test.ts", "pages/**/*.test.ts", "tests/voice/**/*.test.ts"],
    environment: "node",
    // Outer bounds only: the tests drive fake clocks, so a loaded machine
    // makes them slower, never wrong.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
