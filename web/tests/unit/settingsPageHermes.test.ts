import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { AGENT_SETUP, createPageFixture, flush, mountPage, settingsRecord, type PageFixture } from "./settingsPageFixture";

beforeEach(() => useFakeClock());
afterEach(() => restoreClock());

const SERVER = { host: "127.0.0.1", port: 8645, healthUrl: "http://127.0.0.1:8645/health", replyUrl: "http://127.0.0.1:8645/reply" };

async function hermesTab(record = settingsRecord(), prepare?: (fixture: PageFixture) => void): Promise<PageFixture> {
  const fixture = createPageFixture({ record });
  prepare?.(fixture);
  await mountPage(fixture);
  fixture.page.selectTab("hermes");
  await vi.advanceTimersByTimeAsync(350);
  await flush();
  fixture.core.calls.length = 0;
  return fixture;
}

function reply(turnId: string, text: string) {
  return { kind: "final", turn_id: turnId, text, detail: null, code: null, message: null, usage: null };
}

describe("gateway health", () => {
  it("checks once, 350 ms after the last edit, and an older answer never overwrites a newer one", async () => {
    const { page, core, state } = await hermesTab();
    const checks = core.defer("test_hermes_health");
    page.setField("hermesBaseUrl", "http://127.0.0.1:9");
    await vi.advanceTimersByTimeAsync(350);
    for (const text of ["http://127.0.0.1:86", "http://127.0.0.1:864", " http://127.0.0.1:8644 "]) {
      page.setField("hermesBaseUrl", text);
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(250);
    expect(core.argsOf("test_hermes_health")).toEqual([{ request: { baseUrl: "http://127.0.0.1:9" } }, { request: { baseUrl: "http://127.0.0.1:8644" } }]);
    checks[1].resolve({ url: "http://127.0.0.1:8644/health", status: 200, accepted: true, responsePreview: "ok" });
    await flush();
    checks[0].reject("failed to reach Hermes health endpoint: connection refused");
    await flush();
    expect(state.hermes.gatewayHealth).toEqual({ state: "ok", status: 200, url: "http://127.0.0.1:8644/health", message: "Hermes is reachable" });
    expect(core.argsOf("get_callback_server_status")).toHaveLength(4);
  });

  it("words an unreachable gateway and another status", async () => {
    const { page, core, state } = await hermesTab();
    core.fail("test_hermes_health", "failed to reach Hermes health endpoint: refused");
    await page.hermes.checkGatewayHealth("http://127.0.0.1:1");
    expect(state.hermes.gatewayHealth).toEqual({ state: "error", message: "Hermes gateway is not running at http://127.0.0.1:1." });
    core.answer("test_hermes_health", { url: "http://127.0.0.1:8644/health", status: 502, accepted: false, responsePreview: "" });
    await page.hermes.checkGatewayHealth("http://127.0.0.1:8644");
    expect(state.hermes.gatewayHealth).toMatchObject({ state: "error", status: 502, message: "Hermes health check failed" });
  });

  it("schedules nothing while another tab is shown", async () => {
    const { page, core } = await hermesTab();
    page.selectTab("general");
    page.setField("hermesBaseUrl", "http://127.0.0.1:9");
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.argsOf("test_hermes_health")).toEqual([]);
  });
});

describe("base-URL adoption", () => {
  const detected = "http://127.0.0.1:8650";
  const cases = [
    { stored: "http://127.0.0.1:8644", persist: false, reachable: false, field: detected, saved: undefined },
    { stored: "", persist: false, reachable: false, field: detected, saved: undefined },
    { stored: "http://agent.local:9000", persist: false, reachable: true, field: "http://agent.local:9000", saved: undefined },
    { stored: "http://agent.local:9000", persist: true, reachable: false, field: "http://agent.local:9000", saved: undefined },
    { stored: "http://agent.local:9000", persist: true, reachable: true, field: detected, saved: detected },
    { stored: "http://127.0.0.1:8644", persist: true, reachable: false, field: detected, saved: detected },
  ];

  it.each(cases)("stored $stored, persist $persist, reachable $reachable: field $field", async ({ stored, persist, reachable, field, saved }) => {
    const fixture = await hermesTab(settingsRecord({ hermesBaseUrl: stored }));
    fixture.core.answer("detect_hermes_agent_setup", { ...AGENT_SETUP, baseUrl: detected, gatewayReachable: reachable });
    fixture.page.setField("hermesBaseUrl", stored);
    await fixture.page.hermes.detectAgentSetup({ persistBaseUrl: persist });
    expect(fixture.page.values.hermesBaseUrl).toBe(field);
    const saves = fixture.core.argsOf("save_provider_settings");
    expect(saves.map((args) => (args.settings as { hermesBaseUrl: string }).hermesBaseUrl)).toEqual(saved ? [saved] : []);
  });

  it("decides at mount only once the load has ended, so a stored address survives a fast detection", async () => {
    const fixture = createPageFixture({ record: settingsRecord({ hermesBaseUrl: "http://agent.local:9000" }) });
    const loads = fixture.core.defer("load_provider_settings");
    fixture.core.answer("detect_hermes_agent_setup", { ...AGENT_SETUP, baseUrl: "http://127.0.0.1:8650" });
    await fixture.page.mount();
    await flush();
    expect(fixture.state.hermes.agentSetup.state).toBe("checking");
    loads[0].resolve(settingsRecord({ hermesBaseUrl: "http://agent.local:9000" }));
    await flush();
    expect(fixture.page.values.hermesBaseUrl).toBe("http://agent.local:9000");
    expect(fixture.state.hermes.agentSetup.state).toBe("ok");
  });

  it("shows a failed detection on the setup card", async () => {
    const { page, core, state } = await hermesTab();
    core.fail("detect_hermes_agent_setup", "HOME is not set");
    await page.hermes.detectAgentSetup();
    expect(state.hermes.agentSetup).toEqual({ state: "error", message: "HOME is not set" });
  });
});

describe("model sign-in", () => {
  const notSignedIn = { available: true, configured: false, needsAuth: true, model: "gpt-5.5", provider: "openai-codex", message: "openai-codex: not logged in" };
  const ready = { available: true, configured: true, needsAuth: false, model: "gpt-5.6", provider: "openai-codex", message: "openai-codex is ready with gpt-5.6." };

  it("runs no sign-in when the model is ready after set-model", async () => {
    const { page, core, state } = await hermesTab();
    core.answer("run_hermes_model_auth_action", "Hermes model set to openai-codex / gpt-5.5.").answer("get_hermes_model_auth_status", ready);
    await page.hermes.setUpModelAuth();
    expect(core.argsOf("run_hermes_model_auth_action").map((args) => (args.request as { action: string }).action)).toEqual(["set-model"]);
    expect(page.toast.get()).toEqual({ text: "Hermes model authentication is ready.", kind: "success" });
    expect(state.hermes.modelField).toBe("gpt-5.6");
  });

  it("signs in when needed and reports the state it ends in", async () => {
    const { page, core } = await hermesTab();
    const statuses = [notSignedIn, notSignedIn];
    core.answer("run_hermes_model_auth_action", "").answer("get_hermes_model_auth_status", () => statuses.shift());
    await page.hermes.setUpModelAuth();
    expect(core.argsOf("run_hermes_model_auth_action")).toEqual([
      { request: { action: "set-model", provider: "openai-codex", model: "gpt-5.5" } },
      { request: { action: "add-oauth", provider: "openai-codex", model: "gpt-5.5" } },
    ]);
    expect(page.toast.get()).toEqual({ text: "openai-codex: not logged in", kind: "error" });
    expect(page.isBusy("hermes-model-auth-setup")).toBe(false);
  });

  it("shows a failed action as an error toast, then reads the status again", async () => {
    const { page, core, state } = await hermesTab();
    state.hermes.modelField = "";
    core.fail("run_hermes_model_auth_action", "model is required");
    await page.hermes.setUpModelAuth();
    expect(page.toast.get()).toEqual({ text: "model is required", kind: "error" });
    expect(core.commands().at(-1)).toBe("get_hermes_model_auth_status");
  });

  it("reads a failed status as needing setup", async () => {
    const { page, core, state } = await hermesTab();
    core.fail("get_hermes_model_auth_status", "Hermes CLI was not found.");
    await page.hermes.refreshModelAuth();
    expect(state.hermes.modelAuth).toEqual({ state: "error", configured: false, needsAuth: true, message: "Hermes CLI was not found." });
  });
});

describe("Auto configure", () => {
  it("gives the agent the secret the callback server was started with, then reloads and detects", async () => {
    const { page, core } = await hermesTab(settingsRecord({ replySecret: " reply-secret " }), (fixture) =>
      fixture.core.answer("get_callback_server_status", SERVER),
    );
    core.answer("auto_configure_hermes_agent", "Configured Hermes callback delivery for Hey Orvane.");
    await page.hermes.autoConfigureAgent();
    expect(core.argsOf("start_callback_server")).toEqual([{ replySecret: "reply-secret", preferredPort: 8645 }]);
    expect(core.argsOf("auto_configure_hermes_agent")).toEqual([{ request: { callbackUrl: SERVER.replyUrl, replySecret: "reply-secret" } }]);
    const order = core.commands().filter((name) => ["auto_configure_hermes_agent", "load_provider_settings", "detect_hermes_agent_setup", "test_hermes_health"].includes(name));
    expect(order).toEqual(["auto_configure_hermes_agent", "load_provider_settings", "detect_hermes_agent_setup", "test_hermes_health"]);
    expect(page.toast.get()).toEqual({ text: "Configured Hermes callback delivery for Hey Orvane.", kind: "success" });
  });

  it("reports a failure and detects the setup again", async () => {
    const { page, core } = await hermesTab();
    core.fail("start_callback_server", "failed to bind callback server on 127.0.0.1:8645-8654");
    await page.hermes.autoConfigureAgent();
    expect(page.toast.get()).toEqual({ text: "failed to bind callback server on 127.0.0.1:8645-8654", kind: "error" });
    expect(core.argsOf("auto_configure_hermes_agent")).toEqual([]);
    expect(core.commands().at(-1)).toBe("detect_hermes_agent_setup");
    expect(page.isBusy("hermes-auto-configure")).toBe(false);
  });
});

describe("the callback server", () => {
  it("starts and stops through the card's button", async () => {
    const { page, core, state } = await hermesTab();
    await page.hermes.toggleCallbackServer();
    expect(state.hermes.knownCallbackServer).toEqual(SERVER);
    core.answer("get_callback_server_status", SERVER).answer("stop_callback_server", true);
    await page.hermes.toggleCallbackServer();
    expect(state.hermes.knownCallbackServer).toBeNull();
    expect(page.outputOf("hermes").result).toBe("true");
  });

  it("shows a failed status read on the Device tab only", async () => {
    const { page, core } = await hermesTab();
    core.fail("get_callback_server_status", "callback server state lock poisoned");
    await page.hermes.refreshCallbackStatus();
    expect(page.outputOf("diagnostics").error).toBe("callback server state lock poisoned");
    expect(page.outputOf("hermes")).toEqual({ result: "", error: "" });
  });
});

describe("the test turn", () => {
  it("sends the turn and shows the newest reply to it, even with 20 replies stored", async () => {
    const { page, core } = await hermesTab();
    const older = Array.from({ length: 20 }, (_, index) => reply(`voice-${index}`, `old ${index}`));
    let stored = older;
    core.answer("get_callback_replies", () => stored);
    page.state.testLanguage = "auto";
    await page.hermes.sendTestTurn();
    const request = core.argsOf("send_hermes_test_turn")[0].request as Record<string, unknown>;
    expect(request).toEqual({
      baseUrl: "http://127.0.0.1:8644", route: "orvane", secret: "hermes-secret", text: "say hello in English", chatId: "orvane-dev",
      turnId: `dev-${Date.now()}`, locale: "en-US", callbackUrl: SERVER.replyUrl,
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(JSON.parse(page.outputOf("hermes").result).status).toBe(202);
    stored = [...older.slice(2), reply("someone-else", "not mine"), reply(request.turnId as string, "first"), reply(request.turnId as string, "second")];
    await vi.advanceTimersByTimeAsync(500);
    expect(JSON.parse(page.outputOf("hermes").result)).toEqual(reply(request.turnId as string, "second"));
    const polls = core.argsOf("get_callback_replies").length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.argsOf("get_callback_replies")).toHaveLength(polls);
  });

  it("keeps watching after a refused send and gives up after 30 s", async () => {
    const { page, core } = await hermesTab(settingsRecord({ hermesSecret: "" }));
    core.fail("send_hermes_test_turn", "secret cannot be empty");
    await page.hermes.sendTestTurn();
    expect(page.outputOf("hermes").error).toBe("secret cannot be empty");
    await vi.advanceTimersByTimeAsync(30_000);
    const polls = core.argsOf("get_callback_replies").length;
    expect(polls).toBe(60);
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.argsOf("get_callback_replies")).toHaveLength(polls);
    expect(page.outputOf("hermes").error).toBe("secret cannot be empty");
  });

  it("stops watching when the page is left", async () => {
    const { page, core } = await hermesTab();
    await page.hermes.sendTestTurn();
    await vi.advanceTimersByTimeAsync(1000);
    page.dispose();
    const polls = core.argsOf("get_callback_replies").length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(core.argsOf("get_callback_replies")).toHaveLength(polls);
  });

  it("ends the watch with the error of a failed poll", async () => {
    const { page, core } = await hermesTab();
    core.fail("get_callback_replies", "callback replies lock poisoned");
    page.selectTab("developer");
    await page.hermes.sendTestTurn();
    await vi.advanceTimersByTimeAsync(1500);
    expect(page.outputOf("developer").error).toBe("callback replies lock poisoned");
    expect(core.argsOf("get_callback_replies")).toHaveLength(1);
  });
});
