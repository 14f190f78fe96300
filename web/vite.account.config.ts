import { defineConfig, mergeConfig } from "vite";
import { fileURLToPath } from "node:url";
import pageConfig, { apiBaseDefine, appVersionDefine } from "./vite.config";

// The page built as a build with an account service would be, for the e2e
// tests of the login gate and the issue report. The origin is answered by
// Playwright routes (tests/harness/accountService.ts) and never reached. Its
// version is not the package's, so the tests see which one the page shows.
export const ACCOUNT_TEST_API_BASE = "https://127.0.0.1:9";
export const ACCOUNT_TEST_APP_VERSION = "0.9.1";
export const ACCOUNT_TEST_DIST = fileURLToPath(new URL("./tests/.account-dist", import.meta.url));

export default mergeConfig(
  pageConfig,
  defineConfig({
    define: { ...apiBaseDefine(ACCOUNT_TEST_API_BASE), ...appVersionDefine(ACCOUNT_TEST_APP_VERSION) },
    build: { outDir: ACCOUNT_TEST_DIST, emptyOutDir: true },
  }),
);
