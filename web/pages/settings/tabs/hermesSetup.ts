// The Hermes tab: the agent's setup, the gateway's health, the model sign-in,
// the callback server and a developer test turn with its reply.
import { turnLocale } from "../../../shared/languages";
import { DEFAULT_HERMES_BASE_URL, createReplySecret, saveSettingValues } from "../../../shared/settings";
import { Debounce } from "./lifetime";
import { failureText, resultText } from "./format";
import type { HermesSetupHost } from "./tabHost";
import type { AgentSetupState, CallbackServerInfo, HermesReply, HermesSetupState, ModelAuthState, TabId } from "./types";

export const HEALTH_CHECK_DELAY_MS = 350;
export const REPLY_POLL_MS = 500;
export const REPLY_WATCH_MS = 30_000;
export const CALLBACK_PORT = 8645;
export const MODEL_AUTH_PROVIDER = "openai-codex";

export function createHermesSetupState(): HermesSetupState {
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

export class HermesSetup {
  private readonly healthWait: Debounce;

  constructor(
    private readonly host: HermesSetupHost,
    private readonly state: HermesSetupState,
  ) {
    this.healthWait = new Debounce(host.lifetime);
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
    if (this.host.showing("hermes")) this.scheduleHealthCheck();
  }

  private scheduleHealthCheck(): void {
    if (this.host.left) return;
    this.healthWait.clear();
    void this.refreshCallbackStatus();
    this.healthWait.schedule(HEALTH_CHECK_DELAY_MS, () => void this.checkGatewayHealth(this.host.values.hermesBaseUrl.trim()));
  }

  async checkGatewayHealth(baseUrl: string): Promise<void> {
    const state = this.state;
    const sequence = ++state.healthCheckSequence;
    state.gatewayHealth = { state: "checking", message: "Checking Hermes health" };
    const current = () => !this.host.left && sequence === state.healthCheckSequence;
    try {
      const answer = await this.host.invoke<HealthAnswer>("test_hermes_health", { request: { baseUrl } });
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
    const host = this.host;
    this.state.agentSetup = { state: "checking", message: "Detecting Hermes Agent setup" };
    try {
      const status = await host.invoke<AgentSetupStatus>("detect_hermes_agent_setup");
      await host.loadSettled();
      if (host.left) return;
      const detected = typeof status?.baseUrl === "string" ? status.baseUrl.trim() : "";
      const field = host.values.hermesBaseUrl.trim();
      const fieldIsDefault = field === "" || field === DEFAULT_HERMES_BASE_URL;
      if (detected && detected !== host.values.hermesBaseUrl && (fieldIsDefault || (persistBaseUrl && status.gatewayReachable === true))) {
        host.setField("hermesBaseUrl", detected);
        if (persistBaseUrl) await saveSettingValues({ hermesBaseUrl: detected }, { port: host.core });
        if (host.left) return;
      }
      this.state.agentSetup = {
        ...status,
        state: setupIsComplete(status) ? "ok" : "error",
        message: status.message || "Hermes Agent setup needs attention.",
      };
    } catch (reason) {
      if (host.left) return;
      this.state.agentSetup = { state: "error", message: failureText(reason) };
    }
  }

  async autoConfigureAgent(): Promise<void> {
    const host = this.host;
    if (host.left) return;
    const endBusy = host.beginBusy("hermes-auto-configure");
    host.clearSettingsToast();
    try {
      const replySecret = this.replySecretForAgent();
      // The core keeps a server started with this secret and replaces one with
      // another, so the agent's replies are always signed with the secret it is given.
      const server = await this.startCallbackServer(replySecret);
      if (host.left) return;
      const callbackUrl = server?.replyUrl;
      if (!callbackUrl) throw "Hermes callback URL is unavailable.";
      const outcome = await host.invoke<string>("auto_configure_hermes_agent", { request: { callbackUrl, replySecret } });
      if (host.left) return;
      await host.loadPageSettings();
      await this.detectAgentSetup({ persistBaseUrl: true });
      await this.checkGatewayHealth(host.values.hermesBaseUrl);
      host.showSettingsToast(resultText(outcome), "success");
    } catch (reason) {
      if (host.left) return;
      host.showSettingsToast(failureText(reason), "error");
      await this.detectAgentSetup();
    } finally {
      endBusy();
    }
  }

  private replySecretForAgent(): string {
    const held = this.host.values.replySecret.trim();
    if (held) return held;
    const fresh = createReplySecret(this.host.random);
    this.host.setField("replySecret", fresh);
    return fresh;
  }

  // -------------------------------------------------------------------------
  // Model sign-in.

  async refreshModelAuth(): Promise<ModelAuthState> {
    const state = this.state;
    state.modelAuth = { state: "checking", message: "Checking Hermes model authentication" };
    try {
      const status = await this.host.invoke<ModelAuthStatus>("get_hermes_model_auth_status");
      if (this.host.left) return state.modelAuth;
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
      if (this.host.left) return state.modelAuth;
      state.modelAuth = { state: "error", configured: false, needsAuth: true, message: failureText(reason) };
    }
    return state.modelAuth;
  }

  private modelAuthAction(action: string): Promise<string> {
    return this.host.invoke<string>("run_hermes_model_auth_action", {
      request: { action, provider: MODEL_AUTH_PROVIDER, model: this.state.modelField },
    });
  }

  async setUpModelAuth(): Promise<void> {
    const host = this.host;
    if (host.left) return;
    const endBusy = host.beginBusy("hermes-model-auth-setup");
    host.clearSettingsToast();
    try {
      await this.modelAuthAction("set-model");
      let auth = await this.refreshModelAuth();
      if (host.left) return;
      if (auth.configured !== true || auth.needsAuth === true) {
        await this.modelAuthAction("add-oauth");
        auth = await this.refreshModelAuth();
        if (host.left) return;
      }
      if (auth.configured === true && auth.needsAuth !== true) host.showSettingsToast("Hermes model authentication is ready.", "success");
      else host.showSettingsToast(auth.message ?? "Hermes model authentication needs setup.", "error");
    } catch (reason) {
      if (host.left) return;
      host.showSettingsToast(failureText(reason), "error");
      await this.refreshModelAuth();
    } finally {
      endBusy();
    }
  }

  async runModelAuthAction(action: string): Promise<void> {
    const host = this.host;
    if (host.left) return;
    const endBusy = host.beginBusy(`hermes-${action}`);
    host.clearSettingsToast();
    try {
      const text = await this.modelAuthAction(action);
      if (host.left) return;
      if (typeof text === "string" && text !== "") host.showSettingsToast(text, "success");
      await this.refreshModelAuth();
    } catch (reason) {
      host.showSettingsToast(failureText(reason), "error");
    } finally {
      endBusy();
    }
  }

  // -------------------------------------------------------------------------
  // The callback server.

  /** A failed status read is shown on the Device tab, where the audio and server diagnostics live. */
  async refreshCallbackStatus(): Promise<void> {
    try {
      const info = await this.host.invoke<CallbackServerInfo | null>("get_callback_server_status");
      if (!this.host.left) this.state.knownCallbackServer = info ?? null;
    } catch (reason) {
      this.host.setTabOutput("diagnostics", "", failureText(reason));
    }
  }

  private async startCallbackServer(replySecret: string): Promise<CallbackServerInfo | null> {
    const info = await this.host.invoke<CallbackServerInfo | null>("start_callback_server", { replySecret, preferredPort: CALLBACK_PORT });
    if (!this.host.left) this.state.knownCallbackServer = info ?? null;
    return info ?? null;
  }

  async ensureTabCallbackServer(): Promise<CallbackServerInfo | null> {
    await this.refreshCallbackStatus();
    if (this.state.knownCallbackServer) return this.state.knownCallbackServer;
    return this.startCallbackServer(this.host.values.replySecret);
  }

  async toggleCallbackServer(): Promise<void> {
    const host = this.host;
    await this.refreshCallbackStatus();
    if (host.left) return;
    if (this.state.knownCallbackServer) {
      await host.runTabAction("callback", () => host.invoke<boolean>("stop_callback_server"));
      if (!host.left) this.state.knownCallbackServer = null;
      return;
    }
    const info = await host.runTabAction("callback", () =>
      host.invoke<CallbackServerInfo>("start_callback_server", { replySecret: host.values.replySecret, preferredPort: CALLBACK_PORT }),
    );
    if (!host.left) this.state.knownCallbackServer = info ?? null;
  }

  // -------------------------------------------------------------------------
  // Test turn.

  async sendTestTurn(): Promise<void> {
    const host = this.host;
    if (host.left) return;
    const tab = host.activeTab;
    let server = this.state.knownCallbackServer;
    if (!server) {
      try {
        server = await this.ensureTabCallbackServer();
      } catch (reason) {
        host.setTabOutput(tab, "", failureText(reason));
        return;
      }
    }
    if (host.left) return;
    const turnId = `dev-${host.lifetime.now()}`;
    const values = host.values;
    await host.runTabAction("hermes", () =>
      host.invoke("send_hermes_test_turn", {
        request: {
          baseUrl: values.hermesBaseUrl,
          route: "orvane",
          secret: values.hermesSecret,
          text: host.testInput.text,
          chatId: "orvane-dev",
          turnId,
          locale: turnLocale(host.testInput.language),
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
    const host = this.host;
    const startedAt = host.lifetime.now();
    while (await host.lifetime.wait(REPLY_POLL_MS)) {
      let replies: HermesReply[];
      try {
        replies = (await host.invoke<HermesReply[]>("get_callback_replies")) ?? [];
      } catch (reason) {
        host.setTabOutput(tab, "", failureText(reason));
        return;
      }
      if (host.left) return;
      const answers = Array.isArray(replies) ? replies.filter((reply) => reply?.turn_id === turnId) : [];
      if (answers.length > 0) {
        host.setTabOutput(tab, JSON.stringify(answers[answers.length - 1], null, 2));
        return;
      }
      if (host.lifetime.now() - startedAt >= REPLY_WATCH_MS) return;
    }
  }
}
