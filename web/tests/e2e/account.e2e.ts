// The login gate, navigation, login-completion page and issue report in a
// page build that has an account service, answered by Playwright routes.
import { build } from "vite";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, WEB_DIR, type FakeCore, type Harness, type PageSession } from "../harness";
import { installAccountService, type AccountService } from "../harness/accountService";
import { ACCOUNT_TEST_API_BASE, ACCOUNT_TEST_APP_VERSION as VERSION, ACCOUNT_TEST_DIST } from "../../vite.account.config";

let harness: Harness;

beforeAll(async () => {
  await build({ configFile: join(WEB_DIR, "vite.account.config.ts"), logLevel: "error" });
  harness = await startHarness({ distDir: ACCOUNT_TEST_DIST });
}, 120_000);

afterAll(async () => {
  await harness?.close();
});

const SETTINGS = {
  deepgramApiKey: "", openaiApiKey: "", cartesiaApiKey: "", cartesiaVoiceId: "", elevenlabsApiKey: "", elevenlabsVoiceId: "",
  hermesBaseUrl: "http://127.0.0.1:8644", hermesSecret: "", replySecret: "reply-secret",
  realtimeSttProvider: "deepgram", ttsProvider: "cartesia", elevenlabsSttInputMode: null, openaiSttInputMode: null,
  deepgramSttInputMode: null, conversationLocale: "fr-FR", themeMode: "dark", vadStartLevel: null, vadStopLevel: null,
  microphoneInputVolume: null, ttsOutputVolume: null, speechEndDelayMs: null, maxSpeechLengthMs: null,
  speechEndRelativeLevel: null, openaiRealtimeDelay: null, openaiRealtimeChunkMs: null, interruptStartLevel: null,
  showSpeechTimeoutGauge: null, showSpeechEndCountdown: null, pauseOtherMediaOnSpeech: false,
  sendNonSpeechSoundsToAgent: null, echoGuardEnabled: null, ttsPlaybackRate: null,
};

const SIGNED_IN = { ok: true, authenticated: true, user: { id: "u1", email: "ada@example.com", name: "Ada", image: null }, plan: "free", features: [] };
const SIGNED_OUT = { ok: true, authenticated: false, user: null, plan: null, features: [] };
const BOTH_PROVIDERS = { ok: true, providers: { google: true, github: true } };

function coreAnswers(core: FakeCore, coreToken: string | null = null): void {
  core
    .handle("load_provider_settings", SETTINGS)
    .handle("save_provider_settings", null)
    .handle("detect_hermes_agent_setup", { baseUrl: "http://127.0.0.1:8644" })
    .handle("get_desktop_session_token", coreToken)
    .handle("set_desktop_session_token", null)
    .handle("clear_desktop_session_token", null)
    .handle("plugin:app|version", VERSION)
    .handle("plugin:updater|check", null);
}

interface Opened extends PageSession {
  service: AccountService;
}

async function open(
  path: string,
  arrange: (service: AccountService, core: FakeCore) => void,
  storage: { local?: Record<string, string>; session?: Record<string, string> } = {},
): Promise<Opened> {
  let service!: AccountService;
  const session = await harness.openPage({
    path,
    localAccess: false,
    beforeLoad: async (page, core) => {
      coreAnswers(core);
      service = await installAccountService(page.context(), ACCOUNT_TEST_API_BASE);
      arrange(service, core);
      await page.context().addCookies([{ name: "orvane_sid", value: "cookie-1", url: ACCOUNT_TEST_API_BASE, secure: true, sameSite: "None" }]);
      await page.addInitScript((entries) => {
        for (const [key, value] of Object.entries(entries.local ?? {})) localStorage.setItem(key, value);
        for (const [key, value] of Object.entries(entries.session ?? {})) sessionStorage.setItem(key, value);
      }, storage);
    },
  });
  return { ...session, service };
}

const nav = (session: PageSession) => session.page.locator('nav[aria-label="Primary"]');
const stageReady = (session: PageSession) => session.page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();

describe("the login gate", () => {
  it("shows the login view on a first start; a Google login shows the stage, its token only in the core", async () => {
    const session = await open("/", (service) => {
      service
        .answer("GET", "/account/session", { status: 200, body: SIGNED_OUT })
        .answer("GET", "/account/providers", { status: 200, body: BOTH_PROVIDERS });
    });
    const { page, core, service } = session;
    const login = core.defer("start_google_desktop_login");
    const google = page.getByRole("button", { name: "Continue with Google" });
    const github = page.getByRole("button", { name: "Continue with GitHub" });
    await google.waitFor();
    expect(await nav(session).count()).toBe(0);
    expect(await page.locator("section.account-gate.login-gate h2").textContent()).toBe("Login");
    expect(await google.isEnabled()).toBe(true);
    expect(await github.isEnabled()).toBe(true);
    expect(await page.locator(".inline-status").count()).toBe(0);
    expect(service.callsTo("GET", "/account/session")[0].headers).toMatchObject({ cookie: "orvane_sid=cookie-1" });
    expect(service.callsTo("GET", "/account/session")[0].headers.authorization).toBeUndefined();
    const loadsBeforeLogin = core.callsOf("load_provider_settings").length;

    await google.click();
    const pending = await login.nextCall();
    const opening = page.getByRole("button", { name: "Opening Google..." });
    await opening.waitFor();
    expect(await opening.getAttribute("aria-busy")).toBe("true");
    expect(await opening.isDisabled()).toBe(true);
    expect(await github.isDisabled()).toBe(true);
    pending.resolve({ ...SIGNED_IN, token: "tok-google-1" });

    await stageReady(session);
    await nav(session).waitFor();
    expect(core.callsOf("set_desktop_session_token")).toEqual([{ token: "tok-google-1" }]);
    // The page-ready sequence ran once the gate let the user in.
    expect(core.callsOf("load_provider_settings").length).toBe(loadsBeforeLogin + 1);
    const elsewhere = core.calls.filter((call) => call.command !== "set_desktop_session_token");
    expect(JSON.stringify(elsewhere)).not.toContain("tok-google-1");
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
    expect(storage).not.toContain("tok-google-1");
    await core.waitForCall("plugin:updater|check", 2);
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("moves a legacy token from local storage to the core and signs in with it", async () => {
    const session = await open(
      "/",
      (service, core) => {
        core
          .handle("get_hermes_model_auth_status", { available: true, configured: true, needsAuth: false, model: "gpt-5.5", provider: "openai-codex", message: "openai-codex is ready with gpt-5.5.", detail: "" })
          .handle("test_hermes_health", { url: "http://127.0.0.1:8644/health", status: 200, accepted: true, responsePreview: "ok" })
          .handle("get_system_media_control_permission_status", { platform: "linux", available: false, granted: false, detail: "" });
        service.answer("GET", "/account/session", (call) =>
          call.headers.authorization === "Bearer legacy-tok" ? { status: 200, body: SIGNED_IN } : { status: 200, body: SIGNED_OUT },
        );
        service.answer("GET", "/account/providers", { status: 200, body: BOTH_PROVIDERS });
      },
      { local: { "heyorvane.desktopSessionToken": "legacy-tok" } },
    );
    await stageReady(session);
    expect(session.core.callsOf("set_desktop_session_token")).toEqual([{ token: "legacy-tok" }]);
    expect(await session.page.evaluate(() => localStorage.getItem("heyorvane.desktopSessionToken"))).toBeNull();
    await nav(session).waitFor();
    await session.close();
  });

  it("shows auth=error once, drops it from the address, and Try again runs the full check", async () => {
    const session = await open("/?auth=error", (service) => {
      service
        .answer("GET", "/account/session", { status: 200, body: SIGNED_IN })
        .answer("GET", "/account/providers", { status: 200, body: BOTH_PROVIDERS });
    });
    const { page, service } = session;
    await page.locator("p.error", { hasText: "Login was not completed. Please try again." }).waitFor();
    expect(new URL(page.url()).search).toBe("");
    expect(service.callsTo("GET", "/account/providers")).toEqual([]);
    // The layout read the session meanwhile, so the retry may admit from the store; either way the stage shows.
    await page.getByRole("button", { name: "Try again" }).click();
    await stageReady(session);
    await session.close();
  });

  it("shows a failed providers load with Try again, both buttons off and the not-configured line", async () => {
    const session = await open("/", (service) => {
      service
        .answer("GET", "/account/session", { status: 200, body: SIGNED_OUT })
        .answer("GET", "/account/providers", { status: 503, body: { ok: false, error: "Providers are down." } });
    });
    const { page, service } = session;
    await page.locator("p.error", { hasText: "Providers are down." }).waitFor();
    expect(await page.getByRole("button", { name: "Continue with Google" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Continue with GitHub" }).isDisabled()).toBe(true);
    expect(await page.locator(".inline-status").textContent()).toBe("Login providers are not configured on the server yet.");
    service.answer("GET", "/account/providers", { status: 200, body: { ok: true, providers: { google: true, github: false } } });
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("button", { name: "Continue with Google" }).and(page.locator(":enabled")).waitFor();
    expect(await page.getByRole("button", { name: "Continue with GitHub" }).isDisabled()).toBe(true);
    expect(await page.locator(".inline-status").count()).toBe(0);
    expect(await page.locator("p.error").count()).toBe(0);
    await session.close();
  });

  it("lets the local-access flag in without asking the account service", async () => {
    const session = await open("/", () => {}, { session: { "orvane.account.localAccess.v1": "true" } });
    await stageReady(session);
    await nav(session).waitFor();
    // The layout still reads the session in the background; the gate itself did not wait for it.
    expect(session.service.callsTo("GET", "/account/providers")).toEqual([]);
    await session.close();
  });
});

describe("the layout", () => {
  it("navigates with an overlay, marks the current tab, and leaves a Meta-click to the link", async () => {
    const session = await open("/", () => {}, { session: { "orvane.account.localAccess.v1": "true" } });
    const { page } = session;
    await stageReady(session);
    const tabs = page.locator('[role="tablist"][aria-label="Primary sections"]');
    expect(await tabs.locator("button.active").textContent()).toBe("Conversation");
    expect(await tabs.locator("button.active").getAttribute("aria-selected")).toBe("true");
    expect(await tabs.locator("button.active").isDisabled()).toBe(true);
    expect(await tabs.locator("a").getAttribute("aria-selected")).toBe("false");

    await page.evaluate(() => {
      (window as any).overlaySeen = false;
      new MutationObserver(() => {
        if (document.querySelector('.loading-backdrop[aria-label="Loading section"]')) (window as any).overlaySeen = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await tabs.locator("a", { hasText: "Settings" }).click();
    await page.waitForURL((url) => url.pathname === "/settings");
    await tabs.locator("button.active", { hasText: "Settings" }).waitFor();
    expect(await page.evaluate(() => (window as any).overlaySeen)).toBe(true);
    await page.locator(".loading-backdrop").waitFor({ state: "detached" });

    // A Meta-click is not taken over: the browser follows the link itself, loading a new document.
    await page.evaluate(() => ((window as any).sameDocument = true));
    await tabs.locator("a", { hasText: "Conversation" }).click({ modifiers: ["Meta"] });
    await page.waitForURL((url) => url.pathname === "/");
    await stageReady(session);
    expect(await page.evaluate(() => (window as any).sameDocument)).toBeUndefined();
    await session.close();
  });

  it("gives a clicked button its pressed look until 700 ms after the last click", async () => {
    const session = await harness.openPage({
      path: "/settings",
      beforeLoad: async (page, core) => {
        coreAnswers(core);
        await installAccountService(page.context(), ACCOUNT_TEST_API_BASE);
        await page.clock.install();
      },
    });
    const { page } = session;
    await page.locator(".settings-tabs button", { hasText: "Support" }).click();
    const button = page.getByRole("button", { name: "Submit report" });
    await button.waitFor();
    const pressed = () => button.evaluate((element) => element.classList.contains("pending-click"));
    // The page's time stands still between the steps, however long a click takes.
    await page.clock.pauseAt(Date.now() + 60_000);
    await button.click();
    expect(await pressed()).toBe(true);
    await page.clock.runFor(500);
    await button.click();
    await page.clock.runFor(500);
    expect(await pressed()).toBe(true);
    await page.clock.runFor(250);
    expect(await pressed()).toBe(false);
    await session.close();
  });
});

describe("the login-completion page", () => {
  it("shows a failed login from /account?error=x and goes back to the login view", async () => {
    const session = await open("/account?error=x", (service) => {
      service
        .answer("GET", "/account/session", { status: 200, body: SIGNED_OUT })
        .answer("GET", "/account/providers", { status: 200, body: BOTH_PROVIDERS });
    });
    const { page } = session;
    await page.locator("section.login-gate h2", { hasText: "Login failed" }).waitFor();
    expect(await page.locator("section.login-gate p").textContent()).toBe("Login was not completed. Please try again.");
    expect(await nav(session).count()).toBe(0);
    await page.getByRole("button", { name: "Back to login" }).click();
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/");
    await session.close();
  });

  it("completes a login from the session and goes to the conversation", async () => {
    const session = await open("/account", (service) => {
      service
        .answer("GET", "/account/session", { status: 200, body: SIGNED_IN })
        .answer("GET", "/account/providers", { status: 200, body: BOTH_PROVIDERS });
    });
    await stageReady(session);
    expect(new URL(session.page.url()).pathname).toBe("/");
    await nav(session).waitFor();
    await session.close();
  });
});

describe("the issue report", () => {
  it("posts the exact report without credentials and toasts its reference", async () => {
    const session = await open(
      "/settings",
      (service, core) => {
        core
          .handle("get_hermes_model_auth_status", { available: true, configured: true, needsAuth: false, model: "gpt-5.5", provider: "openai-codex", message: "openai-codex is ready with gpt-5.5.", detail: "" })
          .handle("test_hermes_health", { url: "http://127.0.0.1:8644/health", status: 200, accepted: true, responsePreview: "ok" })
          .handle("get_system_media_control_permission_status", { platform: "linux", available: false, granted: false, detail: "" })
          .handle("get_desktop_session_token", "core-tok");
        service.answer("GET", "/account/session", (call) =>
          call.headers.authorization === "Bearer core-tok" ? { status: 200, body: SIGNED_IN } : { status: 200, body: SIGNED_OUT },
        );
        service.answer("POST", "/issues", { status: 201, body: { ok: true, reference: "ORV-1001" } });
      },
    );
    const { page, core, service } = session;
    await service.waitForCall("GET", "/account/session");
    // With an account service the General tab shows the account, the update check and Log out.
    await page.locator(".account-card .headline", { hasText: "ada@example.com" }).waitFor();
    expect(await page.locator(".account-card .account-meta").innerText()).toMatch(/^Plan\s+Free$/);
    await page.locator(".update-card").getByRole("button", { name: "Check for updates" }).waitFor();
    // The version the page was built with, as the report below gives it.
    expect(await page.locator(".version-card .headline").textContent()).toBe(`Hey Orvane ${VERSION}`);
    const logOut = page.locator(".settings-tabs-footer").getByRole("button", { name: "Log out" });
    await logOut.waitFor();
    // "Log out" is a secondary button (dark theme: control fill and border), not one more tab.
    const look = (button: HTMLElement) => [getComputedStyle(button).backgroundColor, getComputedStyle(button).borderTopColor];
    expect(await logOut.evaluate(look)).toEqual(["rgb(42, 37, 33)", "rgb(59, 52, 46)"]);
    expect(await page.locator(".settings-tabs > button:not(.active)").first().evaluate(look)).toEqual(["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
    // The Hermes and Voice tabs run their checks; the report names what they found.
    await page.locator(".settings-tabs button", { hasText: "Hermes" }).click();
    await page.locator(".health-card", { hasText: "Healthy" }).waitFor();
    await page.locator(".settings-tabs button", { hasText: "Voice" }).click();
    await core.waitForCall("get_system_media_control_permission_status");
    await page.locator(".settings-tabs button", { hasText: "Support" }).click();
    const submit = page.getByRole("button", { name: "Submit report" });
    await submit.waitFor();
    // A signed-in user gives no follow-up address.
    await page.getByPlaceholder("Optional for follow-up").waitFor({ state: "detached" });

    await submit.click();
    await page.locator(".field-error", { hasText: "Enter a title with at least 4 characters." }).waitFor();
    expect(await page.locator(".field-error").allTextContents()).toEqual([
      "Enter a title with at least 4 characters.",
      "Describe the issue in at least 10 characters.",
    ]);
    expect(service.callsTo("POST", "/issues")).toEqual([]);

    await page.getByLabel("Category").selectOption("voice");
    await page.getByPlaceholder("Short summary of the problem").fill("  Replies cut off ");
    expect(await page.locator(".field-error").count()).toBe(1);
    await page.getByPlaceholder("What happened? What were you trying to do?").fill("The reply stops after two words.");
    await page.getByPlaceholder("What happened instead?").fill("It stops.");
    await submit.click();
    const call = await service.waitForCall("POST", "/issues");
    await page.locator("aside.settings-toast", { hasText: "Issue report submitted. Reference: ORV-1001" }).waitFor();

    const environment = await page.evaluate(() => ({ platform: navigator.platform, userAgent: navigator.userAgent }));
    expect(call.body).toBe(
      JSON.stringify({
        source: "desktop",
        category: "voice",
        email: "ada@example.com",
        title: "Replies cut off",
        description: "The reply stops after two words.",
        actualBehavior: "It stops.",
        appVersion: VERSION,
        releaseChannel: "beta",
        platform: environment.platform,
        osVersion: environment.userAgent,
        architecture: environment.platform,
        diagnosticsIncluded: true,
        diagnosticContext: {
          appVersion: VERSION,
          releaseChannel: "beta",
          platform: environment.platform,
          userAgent: environment.userAgent,
          accountState: "Signed in",
          signedIn: true,
          updateState: "up-to-date",
          updateCurrentVersion: VERSION,
          updateLatestVersion: null,
          realtimeSttProvider: "deepgram",
          ttsProvider: "cartesia",
          elevenlabsSttInputMode: "realtime",
          openaiSttInputMode: "realtime",
          deepgramSttInputMode: "captured",
          conversationLocale: "fr-FR",
          hermesHealthState: "ok",
          hermesModelAuthState: "ok",
          mediaControlPermission: { platform: "linux", available: false, granted: false },
        },
      }),
    );
    expect(call.headers["content-type"]).toBe("application/json");
    expect(call.headers.cookie).toBeUndefined();
    expect(call.headers.authorization).toBeUndefined();
    expect(await page.getByPlaceholder("Short summary of the problem").inputValue()).toBe("");
    expect(await page.getByLabel("Category").inputValue()).toBe("voice");
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("keeps a send and its form across a tab switch: still busy on return, then cleared by the answer", async () => {
    const session = await open(
      "/settings",
      (service) => {
        service.answer("GET", "/account/session", { status: 200, body: SIGNED_OUT });
        service.answer("POST", "/issues", { status: 200, body: { ok: true, reference: "ORV-2002" } });
      },
      { session: { "orvane.account.localAccess.v1": "true" } },
    );
    const { page, service } = session;
    // The post waits here until the test lets it through to the fake service.
    let release!: () => void;
    const held = new Promise<void>((done) => (release = done));
    await page.route(`${ACCOUNT_TEST_API_BASE}/issues`, async (route) => {
      await held;
      await route.fallback();
    });
    await page.locator(".settings-tabs button", { hasText: "Support" }).click();
    const tab = page.locator(".settings-content .support-tab");
    await tab.locator(".health-card strong", { hasText: "Send a private report to the Hey Orvane team" }).waitFor();
    expect(await tab.locator("label.compact-field").evaluateAll((labels) => labels.map((label) => label.firstChild?.textContent?.trim()))).toEqual([
      "Category", "Follow-up email", "Title", "Description", "Steps to reproduce", "Actual behavior", "Expected behavior",
    ]);
    expect(await tab.getByLabel(/^Include app version/).isChecked()).toBe(true);
    await page.getByPlaceholder("Short summary of the problem").fill("Replies cut off");
    await page.getByPlaceholder("What happened? What were you trying to do?").fill("The reply stops after two words.");
    await page.getByRole("button", { name: "Submit report" }).click();
    await page.getByRole("button", { name: "Submitting..." }).waitFor();

    await page.locator(".settings-tabs button", { hasText: "General" }).click();
    await page.locator(".settings-content h2", { hasText: "General" }).waitFor();
    await page.locator(".settings-tabs button", { hasText: "Support" }).click();
    const submitting = page.getByRole("button", { name: "Submitting..." });
    await submitting.waitFor();
    expect(await submitting.isDisabled()).toBe(true);
    expect(await page.getByPlaceholder("Short summary of the problem").inputValue()).toBe("Replies cut off");

    release();
    await page.locator("aside.settings-toast", { hasText: "Issue report submitted. Reference: ORV-2002" }).waitFor();
    await page.getByRole("button", { name: "Submit report" }).and(page.locator(":enabled")).waitFor();
    expect(await page.getByPlaceholder("Short summary of the problem").inputValue()).toBe("");
    expect(service.callsTo("POST", "/issues")).toHaveLength(1);
    expect(session.errors).toEqual([]);
    await session.close();
  });
});
