// The Hermes tab: the agent's setup, the gateway's health, the model sign-in,
// the callback server and a developer test turn with its reply.
import { turnLocale } from "../../../shared/languages";
import { DEFAULT_HERMES_BASE_URL, createReplySecret, saveSettingValues } from "../../../shared/settings";
import { Debounce } from "./lifetime";
import { failureText, resultText } from "./format";
import type { SettingsPageController } from "./page";
import type { AgentSetupState, CallbackServerInfo, HermesReply, HermesTabState, ModelAuthState, TabId } from "./types";

export const HEALTH_CHECK_DELAY_MS = 350;
export const REPLY_POLL_MS = 500;
export const REPLY_WATCH_MS = 30_000;
export const CALLBACK_PORT = 8645;
export const MODEL_AUTH_PROVIDER = "openai-codex";

export function createHermesTabState(): HermesTabState {
  return {
    agentSetup: { state: "idle" },
    gatewayHealth: { state: "idle" },
    healthCheckSequence: 0,
    modelAuth: { state: "idle" },
    providerField: MODEL_AUTH_PROVIDER,
    modelField: "gpt-5.5",
    knownCallbackServer: null,
  };
}

interface AgentSetupStatus extends Omit<AgentSetupState, "state" | "message"> {
  message?: string | null;
}

interface ModelAuthStatus {
  configured?: boolean;
  needsAuth?: boolean;
  model?: string | null;
  provider?: string | null;
  message?: string | null;
  detail?: string | null;
}

interface HealthAnswer {
  url?: string;
  status?: number;
  responsePreview?: string;
}

function setupIsComplete(status: AgentSetupStatus): boolean {
  return (
    status.cliAvailable === true &&
    status.subscriptionConfigured === true &&
    status.callbackConfigured === true &&
    status.hermesSecretConfigured === true &&
    status.replySecretConfigured === true
  );
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

export class HermesTab {
  private readonly healthWait: Debounce;

  constructor(private readonly page: SettingsPageController) {
    this.healthWait = new Debounce(page.lifetime);
  }

  private get state(): HermesTabState {
    return this.page.state.hermes;
  }

  // -------------------------------------------------------------------------
  // The health schedule.

  tabEntered(): void {
    this.scheduleHealthCheck();
  }

  tabLeft(): void {
    this.healthWait.clear();
  }

  baseUrlChanged(): void {
    if (this.page.state.readiness === "ready" && this.page.state.activeTab === "hermes") this.scheduleHealthCheck();
  }

  private scheduleHealthCheck(): void {
    if (this.page.left) return;
    this.healthWait.clear();
    void this.refreshCallbackStatus();
    this.healthWait.schedule(HEALTH_CHECK_DELAY_MS, () => void this.checkGatewayHealth(this.page.values.hermesBaseUrl.trim()));
  }

  async checkGatewayHealth(baseUrl: string): Promise<void> {
    const state = this.state;
    const sequence = ++state.healthCheckSequence;
    state.gatewayHealth = { state: "checking", message: "Checking Hermes health" };
    const current = () => !this.page.left && sequence === state.healthCheckSequence;
    try {
      const answer = await this.page.invoke<HealthAnswer>("test_hermes_health", { request: { baseUrl } });
      if (!current()) return;
      const healthy = answer?.status === 200;
      state.gatewayHealth = {
        state: healthy ? "ok" : "error",
        status: answer?.status,
        url: answer?.url,
        message: healthy ? "Hermes is reachable" : answer?.responsePreview || "Hermes health check failed",
      };
    } catch {
      if (!current()) return;
      state.gatewayHealth = { state: "error", message: `Hermes gateway is not running at ${baseUrl}.` };
    }
  }

  // -------------------------------------------------------------------------
  // Agent setup.

  /**
   * Adopts a detected gateway address only over the default one or an empty
   * field, so a stored address of the user's own is never replaced; right
   * after Auto configure a reachable detected gateway wins as well.
   */
  async detectAgentSetup({ persistBaseUrl = false } = {}): Promise<void> {
    const page = this.page;
    this.state.agentSetup = { state: "checking", message: "Detecting Hermes Agent setup" };
    try {
      const status = await page.invoke<AgentSetupStatus>("detect_hermes_agent_setup");
      await page.loadSettled();
      if (page.left) return;
      const detected = typeof status?.baseUrl === "string" ? status.baseUrl.trim() : "";
      const field = page.values.hermesBaseUrl.trim();
      const fieldIsDefault = field === "" || field === DEFAULT_HERMES_BASE_URL;
      if (detected && detected !== page.values.hermesBaseUrl && (fieldIsDefault || (persistBaseUrl && status.gatewayReachable === true))) {
        page.setField("hermesBaseUrl", detected);
        if (persistBaseUrl) await saveSettingValues({ hermesBaseUrl: detected }, { port: page.core });
        if (page.left) return;
      }
      this.state.agentSetup = {
        ...status,
        state: setupIsComplete(status) ? "ok" : "error",
        message: status.message || "Hermes Agent setup needs attention.",
      };
    } catch (reason) {
      if (page.left) return;
      this.state.agentSetup = { state: "error", message: failureText(reason) };
    }
  }

  async autoConfigureAgent(): Promise<void> {
    const page = this.page;
    if (page.left) return;
    const endBusy = page.beginBusy("hermes-auto-configure");
    page.clearSettingsToast();
    try {
      const replySecret = this.replySecretForAgent();
      // The core keeps a server started with this secret and replaces one with
      // another, so the agent's replies are always signed with the secret it is given.
      const server = await this.startCallbackServer(replySecret);
      if (page.left) return;
      const callbackUrl = server?.replyUrl;
      if (!callbackUrl) throw "Hermes callback URL is unavailable.";
      const outcome = await page.invoke<string>("auto_configure_hermes_agent", { request: { callbackUrl, replySecret } });
      if (page.left) return;
      await page.loadPageSettings();
      await this.detectAgentSetup({ persistBaseUrl: true });
      await this.checkGatewayHealth(page.values.hermesBaseUrl);
      page.showSettingsToast(resultText(outcome), "success");
    } catch (reason) {
      if (page.left) return;
      page.showSettingsToast(failureText(reason), "error");
      await this.detectAgentSetup();
    } finally {
      endBusy();
    }
  }

  private replySecretForAgent(): string {
    const held = this.page.values.replySecret.trim();
    if (held) return held;
    const fresh = createReplySecret(this.page.random);
    this.page.setField("replySecret", fresh);
    return fresh;
  }

  // -------------------------------------------------------------------------
  // Model sign-in.

  async refreshModelAuth(): Promise<ModelAuthState> {
    const state = this.state;
    state.modelAuth = { state: "checking", message: "Checking Hermes model authentication" };
    try {
      const status = await this.page.invoke<ModelAuthStatus>("get_hermes_model_auth_status");
      if (this.page.left) return state.modelAuth;
      state.modelAuth = {
        state: status?.configured === true ? "ok" : "error",
        configured: status?.configured === true,
        needsAuth: status?.needsAuth === true,
        model: textOrNull(status?.model),
        provider: textOrNull(status?.provider),
        message: status?.message || "Hermes model authentication needs setup.",
        detail: typeof status?.detail === "string" ? status.detail : "",
      };
      state.providerField = MODEL_AUTH_PROVIDER;
      if (typeof status?.model === "string" && status.model !== "") state.modelField = status.model;
    } catch (reason) {
      if (this.page.left) return state.modelAuth;
      state.modelAuth = { state: "error", configured: false, needsAuth: true, message: failureText(reason) };
    }
    return state.modelAuth;
  }

  private modelAuthAction(action: string): Promise<string> {
    return this.page.invoke<string>("run_hermes_model_auth_action", {
      request: { action, provider: MODEL_AUTH_PROVIDER, model: this.state.modelField },
    });
  }

  async setUpModelAuth(): Promise<void> {
    const page = this.page;
    if (page.left) return;
    const endBusy = page.beginBusy("hermes-model-auth-setup");
    page.clearSettingsToast();
    try {
      await this.modelAuthAction("set-model");
      let auth = await this.refreshModelAuth();
      if (page.left) return;
      if (auth.configured !== true || auth.needsAuth === true) {
        await this.modelAuthAction("add-oauth");
        auth = await this.refreshModelAuth();
        if (page.left) return;
      }
      if (auth.configured === true && auth.needsAuth !== true) page.showSettingsToast("Hermes model authentication is ready.", "success");
      else page.showSettingsToast(auth.message ?? "Hermes model authentication needs setup.", "error");
    } catch (reason) {
      if (page.left) return;
      page.showSettingsToast(failureText(reason), "error");
      await this.refreshModelAuth();
    } finally {
      endBusy();
    }
  }

  async runModelAuthAction(action: string): Promise<void> {
    const page = this.page;
    if (page.left) return;
    const endBusy = page.beginBusy(`hermes-${action}`);
    page.clearSettingsToast();
    try {
      const text = await this.modelAuthAction(action);
      if (page.left) return;
      if (typeof text === "string" && text !== "") page.showSettingsToast(text, "success");
      await this.refreshModelAuth();
    } catch (reason) {
      page.showSettingsToast(failureText(reason), "error");
    } finally {
      endBusy();
    }
  }

  // -------------------------------------------------------------------------
  // The callback server.

  /** A failed status read is shown on the Device tab, where the audio and server diagnostics live. */
  async refreshCallbackStatus(): Promise<void> {
    try {
      const info = await this.page.invoke<CallbackServerInfo | null>("get_callback_server_status");
      if (!this.page.left) this.state.knownCallbackServer = info ?? null;
    } catch (reason) {
      this.page.setTabOutput("diagnostics", "", failureText(reason));
    }
  }

  private async startCallbackServer(replySecret: string): Promise<CallbackServerInfo | null> {
    const info = await this.page.invoke<CallbackServerInfo | null>("start_callback_server", { replySecret, preferredPort: CALLBACK_PORT });
    if (!this.page.left) this.state.knownCallbackServer = info ?? null;
    return info ?? null;
  }

  async ensureTabCallbackServer(): Promise<CallbackServerInfo | null> {
    await this.refreshCallbackStatus();
    if (this.state.knownCallbackServer) return this.state.knownCallbackServer;
    return this.startCallbackServer(this.page.values.replySecret);
  }

  async toggleCallbackServer(): Promise<void> {
    const page = this.page;
    await this.refreshCallbackStatus();
    if (page.left) return;
    if (this.state.knownCallbackServer) {
      await page.runTabAction("callback", () => page.invoke<boolean>("stop_callback_server"));
      if (!page.left) this.state.knownCallbackServer = null;
      return;
    }
    const info = await page.runTabAction("callback", () =>
      page.invoke<CallbackServerInfo>("start_callback_server", { replySecret: page.values.replySecret, preferredPort: CALLBACK_PORT }),
    );
    if (!page.left) this.state.knownCallbackServer = info ?? null;
  }

  // -------------------------------------------------------------------------
  // Test turn.

  async sendTestTurn(): Promise<void> {
    const page = this.page;
    if (page.left) return;
    const tab = page.state.activeTab;
    let server = this.state.knownCallbackServer;
    if (!server) {
      try {
        server = await this.ensureTabCallbackServer();
      } catch (reason) {
        page.setTabOutput(tab, "", failureText(reason));
        return;
      }
    }
    if (page.left) return;
    const turnId = `dev-${page.lifetime.now()}`;
    const values = page.values;
    await page.runTabAction("hermes", () =>
      page.invoke("send_hermes_test_turn", {
        request: {
          baseUrl: values.hermesBaseUrl,
          route: "orvane",
          secret: values.hermesSecret,
          text: page.state.testText,
          chatId: "orvane-dev",
          turnId,
          locale: turnLocale(page.state.testLanguage),
          callbackUrl: server?.replyUrl,
        },
      }),
    );
    void this.watchForTestReply(turnId, tab);
  }

  /**
   * Polls the stored replies until one answers this turn, and shows the newest
   * such reply. Matching by turn id, not by the list's length, finds the reply
   * even when the store is full (it keeps the newest 20).
   */
  async watchForTestReply(turnId: string, tab: TabId): Promise<void> {
    const page = this.page;
    const startedAt = page.lifetime.now();
    while (await page.lifetime.wait(REPLY_POLL_MS)) {
      let replies: HermesReply[];
      try {
        replies = (await page.invoke<HermesReply[]>("get_callback_replies")) ?? [];
      } catch (reason) {
        page.setTabOutput(tab, "", failureText(reason));
        return;
      }
      if (page.left) return;
      const answers = Array.isArray(replies) ? replies.filter((reply) => reply?.turn_id === turnId) : [];
      if (answers.length > 0) {
        page.setTabOutput(tab, JSON.stringify(answers[answers.length - 1], null, 2));
        return;
      }
      if (page.lifetime.now() - startedAt >= REPLY_WATCH_MS) return;
    }
  }
}
