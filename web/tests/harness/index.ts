/*
 * Page test harness: the built page in headless Chromium with a fake core.
 *
 *   import { startHarness, type Harness } from "../harness";   // from web/tests/e2e or pages/**
 *
 *   let harness: Harness;
 *   beforeAll(async () => { harness = await startHarness(); });
 *   afterAll(() => harness.close());
 *
 *   const session = await harness.openPage({ path: "/settings", colorScheme: "dark", viewport: { width: 980, height: 800 } });
 *   session.core.handle("load_provider_settings", record);          // a fixed value
 *   session.core.handle("push_to_talk", (args) => ({ ...status }));  // computed from the arguments
 *   session.core.fail("start_listening", "no input device");         // rejects with this error string
 *   const login = session.core.defer("start_github_desktop_login");  // answered later by the test:
 *   (await login.nextCall()).resolve({ ok: true, token: "t" });      //   or .reject("Login timed out.")
 *   await session.core.emit("audio.level", { rms: 0.02 });           // to every listener of the event
 *   await session.core.waitForCall("save_provider_settings");        // the call log: core.calls, core.callsOf(name)
 *   expect(session.errors).toEqual([]);                              // uncaught page errors and console errors
 *   await session.close();
 *
 * Commands without a handler fail with "not implemented yet: <command>", as
 * the core answers for commands not built yet. Set the handlers before the
 * page calls them: pass `core` to openPage, or `beforeLoad`, to have them in
 * place before the page's scripts run. `bridge: false` opens the page in
 * preview mode (no window.__orvane). Pages get in past the login gate by the
 * local-access flag unless `localAccess: false`. `page.clock` (Playwright's
 * fake time) moves the page's timers and Date together; `clock: true` opens
 * the page with that time standing still, so that only the test moves it:
 *
 *   await session.advance(1_000);                  // page time, in steps, each core answer landing in between
 *   await session.advanceUntil(() => done(), 100); // the same until a condition holds (with an outer bound)
 *   await session.settle();                        // every core answer delivered and handled, no time passing
 *
 * A test never paces the page by wall-clock sleeps. The conversation
 * page's first-run guide starts closed to its launcher (its open card covers
 * part of the caption feed); `firstRunGuideStored: null` starts it as a first
 * visit does.
 *
 * Run with `npm run test:e2e` after `npm run build` (or with ORVANE_PAGE_DIST
 * set to another build output); e2e files are named
 * *.e2e.ts (under tests/e2e/ or beside a page under pages/). Components can be
 * tried in isolation on fixture pages under tests/fixtures/ (built into
 * tests/.fixtures-dist by the e2e set-up, served under /__fixtures/).
 */
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startStaticServer, type StaticServer } from "./staticServer";
import { FakeCore } from "./fakeCore";

export { FakeCore } from "./fakeCore";
export type { CoreArgs, CoreCall, CoreHandler, DeferredCommand, PendingCall } from "./fakeCore";

export const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
/** The built page; ORVANE_PAGE_DIST points the harness at another build tree's output. */
export const DIST_DIR = process.env.ORVANE_PAGE_DIST ?? join(WEB_DIR, "dist");
export const FIXTURES_DIST_DIR = join(WEB_DIR, "tests", ".fixtures-dist");
export const FIXTURES_PREFIX = "/__fixtures/";

const CHROMIUM = process.env.ORVANE_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface OpenPageOptions {
  /** Path on the page's origin, default "/". */
  path?: string;
  /** The fake core to attach; a new one by default. */
  core?: FakeCore;
  /** false: no window.__orvane, the page runs in preview mode. */
  bridge?: boolean;
  colorScheme?: "light" | "dark";
  viewport?: { width: number; height: number };
  /**
   * Sets the session-storage local-access flag before the page's scripts run, so
   * the login gate lets the page in without an account service. Default true;
   * tests of the gate itself pass false.
   */
  localAccess?: boolean;
  /** Runs after the bridge is installed and before navigation (handlers, page.clock.install, storage). */
  beforeLoad?: (page: Page, core: FakeCore) => Promise<void> | void;
  /**
   * Installs Playwright's clock standing still before the page loads: timers,
   * animation frames and Date move only by `advance` (or `page.clock`).
   */
  clock?: boolean;
  /**
   * The first-run guide's stored open flag at the first load, default "false";
   * null leaves it unset. What the page saves later is kept across reloads.
   */
  firstRunGuideStored?: string | null;
}

const FIRST_RUN_GUIDE_KEY = "orvane.firstRunGuide.open.v1";

function storeFirstRunGuide({ key, value }: { key: string; value: string }): void {
  if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
}

export interface PageSession {
  page: Page;
  context: BrowserContext;
  core: FakeCore;
  /** Uncaught errors and console errors of the page, in order. */
  errors: string[];
  url(path: string): string;
  /**
   * Waits until the page is quiet without moving its time: every core call
   * answered (deferred ones aside), the answers handled and no new call made.
   */
  settle(): Promise<void>;
  /** Moves the page's clock by `ms` in steps of `stepMs`, settling after each. */
  advance(ms: number, stepMs?: number): Promise<void>;
  /** Moves the page's clock in steps until `done` holds; fails past `limitMs` of page time. */
  advanceUntil(done: () => boolean | Promise<boolean>, stepMs?: number, limitMs?: number): Promise<number>;
  close(): Promise<void>;
}

/** The fixed moment a still clock starts from. */
export const CLOCK_START = Date.UTC(2026, 0, 15, 9, 30, 0);
const SETTLE_LIMIT_MS = 15_000;

/** One turn of the page's event loop, by a message port (a still clock does not hold it back). */
function pageTurn(page: Page): Promise<void> {
  return page.evaluate(
    () =>
      new Promise<void>((done) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done();
        channel.port2.postMessage(null);
      }),
  );
}

async function settlePage(page: Page, core: FakeCore): Promise<void> {
  const deadline = Date.now() + SETTLE_LIMIT_MS;
  for (;;) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const overdue = new Promise<never>((_, fail) => {
      timer = setTimeout(() => fail(new Error("the fake core is still answering a call")), Math.max(0, deadline - Date.now()));
    });
    try {
      await Promise.race([core.idle(), overdue]);
    } finally {
      clearTimeout(timer);
    }
    const calls = core.calls.length;
    await pageTurn(page);
    await pageTurn(page);
    if (core.calls.length === calls) return;
    if (Date.now() > deadline) throw new Error("the page kept calling the core without coming to rest");
  }
}

export interface Harness {
  origin: string;
  browser: Browser;
  openPage(options?: OpenPageOptions): Promise<PageSession>;
  close(): Promise<void>;
}

export interface HarnessOptions {
  /** Another page build to serve, such as one made with an account service's origin. */
  distDir?: string;
}

/** Starts the static server over dist/ (and the fixtures) and one headless Chromium. */
export async function startHarness(options: HarnessOptions = {}): Promise<Harness> {
  const distDir = options.distDir ?? DIST_DIR;
  if (!existsSync(join(distDir, "index.html"))) throw new Error(`no built page in ${distDir}: run "npm run build" first`);
  const mounts: Record<string, string> = { "/": distDir };
  if (existsSync(FIXTURES_DIST_DIR)) mounts[FIXTURES_PREFIX] = FIXTURES_DIST_DIR;
  const server: StaticServer = await startStaticServer(mounts);
  let browser: Browser;
  try {
    // Without a user data dir of ours, every launch gets a fresh temporary profile.
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  } catch (error) {
    await server.close();
    throw error;
  }
  const sessions = new Set<PageSession>();

  const openPage = async (options: OpenPageOptions = {}): Promise<PageSession> => {
    const context = await browser.newContext({
      colorScheme: options.colorScheme ?? "light",
      viewport: options.viewport ?? { width: 980, height: 800 },
    });
    const core = options.core ?? new FakeCore();
    if (options.bridge !== false) await core.attach(context);
    if (options.localAccess !== false) {
      await context.addInitScript(() => sessionStorage.setItem("orvane.account.localAccess.v1", "true"));
    }
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(error.message));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    const session: PageSession = {
      page,
      context,
      core,
      errors,
      url: (path) => new URL(path, server.origin).href,
      settle: () => settlePage(page, core),
      advance: async (ms, stepMs = 50) => {
        for (let passed = 0; passed < ms; passed += stepMs) {
          await page.clock.runFor(Math.min(stepMs, ms - passed));
          await settlePage(page, core);
        }
      },
      advanceUntil: async (done, stepMs = 50, limitMs = 60_000) => {
        let passed = 0;
        await settlePage(page, core);
        while (!(await done())) {
          if (passed >= limitMs) throw new Error(`still waiting after ${limitMs} ms of page time`);
          await page.clock.runFor(stepMs);
          passed += stepMs;
          await settlePage(page, core);
        }
        return passed;
      },
      close: async () => {
        sessions.delete(session);
        await context.close();
      },
    };
    sessions.add(session);
    if (options.clock) {
      await page.clock.install({ time: CLOCK_START });
      await page.clock.pauseAt(CLOCK_START + 1_000);
    }
    const guideStored = options.firstRunGuideStored === undefined ? "false" : options.firstRunGuideStored;
    if (guideStored !== null) await context.addInitScript(storeFirstRunGuide, { key: FIRST_RUN_GUIDE_KEY, value: guideStored });
    await options.beforeLoad?.(page, core);
    await page.goto(session.url(options.path ?? "/"));
    return session;
  };

  return {
    origin: server.origin,
    browser,
    openPage,
    close: async () => {
      for (const session of [...sessions]) await session.close();
      await browser.close();
      await server.close();
    },
  };
}
