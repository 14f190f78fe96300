import { defineConfig } from "vitest/config";

// Real-browser tests against the built dist/ (run `npm run build` first).
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.e2e.ts", "pages/**/*.e2e.ts"],
    environment: "node",
    // Outer bounds only: the tests wait for events and move the page's clock
    // themselves, and a loaded machine may take many times the usual while.
    testTimeout: 120_000,
    hookTimeout: 180_000,
    fileParallelism: false,
    globalSetup: ["tests/harness/globalSetup.ts"],
  },
});
