import { defineConfig } from "vitest/config";

// Real-browser tests against the built dist/ (run `npm run build` first).
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.e2e.ts", "pages/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    globalSetup: ["tests/harness/globalSetup.ts"],
  },
});
