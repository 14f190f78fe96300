// A settings page controller over a fake core, a fake account port and fake timers.
import { vi } from "vitest";
import { writable } from "../../shared/store";
import { globalTimers } from "../../shared/timers";
import type { AccessState, AccountSession, SettingsAccountPort, UpdateStatus } from "../../pages/settings/tabs/accountPort";
import { SettingsPageController, createSettingsPageState } from "../../pages/settings/tabs/page";
import type { SettingsPageState } from "../../pages/settings/tabs/types";
import { createFakeCore, settingsRecord, type FakeCore } from "../voice/fakeCore";

export { settingsRecord };

export const AGENT_SETUP = {
  cliAvailable: true, cliPath: "/home/user/.local/bin/hermes", baseUrl: "http://127.0.0.1:8644", gatewayReachable: true,
  gatewayStatus: 200, gatewayMessage: "Hermes gateway is reachable.", subscriptionConfigured: true, callbackConfigured: true,
  hermesSecretConfigured: true, replySecretConfigured: true, callbackUrl: "http://127.0.0.1:8645/reply",
  message: "Hermes Agent is ready for Hey Orvane.", detail: "/home/user/.hermes/webhook_subscriptions.json",
};

export const READY_MODEL_AUTH = {
  available: true, configured: true, needsAuth: false, model: "gpt-5.5", provider: "openai-codex",
  message: "openai-codex is ready with gpt-5.5.", detail: "",
};

export interface FakeAccount extends SettingsAccountPort {
  logOut: ReturnType<typeof vi.fn> & (() => Promise<void>);
  resetAccountAccess: ReturnType<typeof vi.fn> & (() => void);
}

export function createFakeAccount(
  options: { local?: boolean; access?: AccessState; session?: AccountSession | null; loadSession?: () => Promise<AccountSession> } = {},
): FakeAccount {
  const access = writable<AccessState>(options.access ?? "checking");
  const session = writable<AccountSession | null>(options.session ?? null);
  const updateStatus = writable<UpdateStatus>({
    state: "idle", currentVersion: "", latestVersion: "", message: "Updates have not been checked yet.", detail: "",
    downloaded: 0, contentLength: 0, update: null,
  });
  return {
    access,
    session,
    updateStatus,
    isLocalAccess: () => options.local ?? true,
    loadAccountSession: options.loadSession ?? (async () => Promise.reject("offline")),
    logOut: vi.fn(async () => {}),
    resetAccountAccess: vi.fn(() => access.set("login")),
    checkForUpdates: async () => null,
    installUpdate: async () => {},
    updateProgressText: () => "",
  };
}

export interface PageFixture<A extends SettingsAccountPort = FakeAccount> {
  core: FakeCore;
  account: A;
  state: SettingsPageState;
  page: SettingsPageController;
  navigations: string[];
  themes: string[];
}

export function createPageFixture<A extends SettingsAccountPort = FakeAccount>(
  options: { record?: Record<string, unknown>; account?: A; core?: FakeCore } = {},
): PageFixture<A> {
  const core = options.core ?? createFakeCore(options.record ?? settingsRecord());
  core
    .answer("get_callback_server_status", null)
    .answer("detect_hermes_agent_setup", AGENT_SETUP)
    .answer("get_hermes_model_auth_status", READY_MODEL_AUTH)
    .answer("get_system_input_volume", { available: true, volumePercent: 64, detail: "Using the sound server's input volume" })
    .answer("test_hermes_health", { url: "http://127.0.0.1:8644/health", status: 200, accepted: true, responsePreview: "ok" })
    .answer("get_system_media_control_permission_status", { platform: "linux", available: false, granted: false, detail: "" });
  const account = (options.account ?? createFakeAccount()) as A;
  const navigations: string[] = [];
  const themes: string[] = [];
  const state = createSettingsPageState();
  const page = new SettingsPageController(state, {
    core,
    account,
    navigate: (path) => navigations.push(path),
    timers: globalTimers,
    applyTheme: (mode) => themes.push(mode),
    random: (bytes) => bytes.fill(0xab),
    nextFrame: (callback) => callback(),
  });
  return { core, account, state, page, navigations, themes };
}

/** Lets every settled promise run its continuations, without moving the clock. */
export async function flush(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
  for (let round = 0; round < 20; round += 1) await Promise.resolve();
}

/** Mounts the page and lets the mount's load and checks finish. */
export async function mountPage(fixture: PageFixture<SettingsAccountPort>): Promise<void> {
  await fixture.page.mount();
  await flush();
}

export const FRESH_SECRET = "ab".repeat(32);
