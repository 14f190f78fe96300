// Before the e2e files: check the page is built and build the fixture pages.
import { build } from "vite";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { DIST_DIR, WEB_DIR } from "./index";

export default async function setup(): Promise<void> {
  if (!existsSync(join(DIST_DIR, "index.html"))) throw new Error(`no built page in ${DIST_DIR}: run "npm run build" first`);
  await build({ configFile: join(WEB_DIR, "vite.fixtures.config.ts"), logLevel: "error" });
}
