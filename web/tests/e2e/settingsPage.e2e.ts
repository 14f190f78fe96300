import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type CoreArgs, type FakeCore, type Harness, type PageSession } from "../harness";
import type { Locator } from "playwright-core";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const SETTINGS = {
  deepgramApiKey: "dg-key", openaiApiKey: "", cartesiaApiKey: "", cartesiaVoiceId: "", elevenlabsApiKey: "el-key ",
  elevenlabsVoiceId: "voice-2", hermesBaseUrl: "http://127.0.0.1:8644", hermesSecret: "hermes-secret", replySecret: "reply-secret",
  realtimeSttProvider: "elevenlabs", ttsProvider: "elevenlabs", elevenlabsSttInputMode: "captured", openaiSttInputMode: null,
  deepgramSttInputMode: null, conversationLocale: "en-US", themeMode: "dark", vadStartLevel: 0.5, vadStopLevel: 0.25,
  microphoneInputVolume: 70, ttsOutputVolume: null, speechEndDelayMs: 2000, maxSpeechLengthMs: null,
  speechEndRelativeLevel: null, openaiRealtimeDelay: null, openaiRealtimeChunkMs: 1500, interruptStartLevel: null,
  showSpeechTimeoutGauge: null, showSpeechEndCountdown: null, pauseOtherMediaOnSpeech: false,
  sendNonSpeechSoundsToAgent: null, echoGuardEnabled: null, ttsPlaybackRate: null,
};
const OFF = { listening: false, pushToTalkDown: false, sampleRate: null, channels: null, capturedSamples: 0 };
const ON = { ...OFF, listening: true, sampleRate: 48000, channels: 1 };
const SERVER = { host: "127.0.0.1", port: 8645, healthUrl: "http://127.0.0.1:8645/health", replyUrl: "http://127.0.0.1:8645/reply" };
const SETUP = {
  cliAvailable: true, cliPath: "/home/user/.local/bin/hermes", baseUrl: "http://127.0.0.1:8644", gatewayReachable: true,
  gatewayStatus: 200, gatewayMessage: "Hermes gateway is reachable.", subscriptionConfigured: true, callbackConfigured: true,
  hermesSecretConfigured: true, replySecretConfigured: true, callbackUrl: "http://127.0.0.1:8645/reply",
  message: "Hermes Agent is ready for Hey Orvane.", detail: "/home/user/.hermes/webhook_subscriptions.json",
};

function coreAnswers(core: FakeCore): void {
  let micOn = false;
  core
    .handle("load_provider_settings", SETTINGS)
    .handle("save_provider_settings", null)
    .handle("plugin:app|version", "0.5.7")
    .fail("plugin:updater|check", "updates are not available in this build")
    .handle("set_system_input_volume", (args: CoreArgs) => ({ available: true, volumePercent: Math.min(100, (args.request as { volumePercent: number }).volumePercent), detail: "Using the sound server's input volume" }))
    .handle("get_system_input_volume", { available: true, volumePercent: 70, detail: "Using the sound server's input volume" })
    .handle("get_callback_server_status", null)
    .handle("start_callback_server", SERVER)
    .handle("detect_hermes_agent_setup", SETUP)
    .handle("get_hermes_model_auth_status", { available: true, configured: true, needsAuth: false, model: "gpt-5.5", provider: "openai-codex", message: "openai-codex is ready with gpt-5.5.", detail: "" })
    .handle("test_hermes_health", { url: "http://127.0.0.1:8644/health", status: 200, accepted: true, responsePreview: "ok" })
    .handle("get_system_media_control_permission_status", { platform: "linux", available: false, granted: false, detail: "system accessibility permission is required for media control" })
    .handle("get_recent_audio_level", { rms: 0 })
    .handle("start_listening", () => ((micOn = true), ON))
    .handle("stop_listening", () => ((micOn = false), OFF))
    .handle("push_to_talk", (args: CoreArgs) => ({ ...(micOn ? ON : OFF), sampleRate: null, channels: null, pushToTalkDown: args.down === true }))
    .handle("list_elevenlabs_voices", {
      voices: [
        { voiceId: "voice-1", name: "Aria <b>bold</b>", category: "premade", description: "calm", previewUrl: null },
        { voiceId: "voice-2", name: "Brian", category: "", description: "", previewUrl: null },
      ],
      totalCount: 2,
      hasMore: false,
    });
}

/** The settings page, ready; `clock` holds its time still for the test to move. */
async function openSettings(extra?: (core: FakeCore) => void, clock = false): Promise<PageSession> {
  const session = await harness.openPage({
    path: "/settings",
    clock,
    beforeLoad: async (page, core) => {
      coreAnswers(core);
      extra?.(core);
      await page.addInitScript(() => sessionStorage.setItem("orvane.account.localAccess.v1", "true"));
    },
  });
  await session.page.locator(".settings-shell").waitFor();
  await session.core.waitForCall("load_provider_settings");
  return session;
}

async function openTab(session: PageSession, label: string): Promise<void> {
  await session.page.locator(".settings-tabs button", { hasText: label }).first().click();
  await session.page.locator(".settings-content h2", { hasText: label }).waitFor();
}

const nonLevelCalls = (core: FakeCore) => core.calls.map((call) => call.command).filter((name) => name !== "get_recent_audio_level");

describe("the settings page", () => {
  it("renders every tab with its fields, and keys only in password fields", async () => {
    const session = await openSettings();
    const { page, core } = session;
    const tabs = await page.locator(".settings-tabs > button strong").allTextContents();
    expect(tabs).toEqual(["General", "Hermes", "Voice", "ElevenLabs", "Deepgram", "OpenAI", "Cartesia", "Device", "Support", "Developer"]);
    await page.locator(".account-card", { hasText: "Local access" }).waitFor();
    await page.locator(".update-card", { hasText: "Updates are not available in this build." }).waitFor();
    expect(await page.locator("html").getAttribute("data-theme")).toBe("dark");

    await openTab(session, "Hermes");
    await page.locator(".health-card", { hasText: "Hermes Agent ready" }).waitFor();
    await page.locator(".health-card", { hasText: "Healthy" }).waitFor();
    await page.locator(".health-card", { hasText: "Model auth ready · Managed" }).waitFor();
    await page.locator(".health-card", { hasText: "Synced" }).waitFor();

    await openTab(session, "Voice");
    await page.locator('.calibration-meter[aria-label="Voice level meter"]').waitFor();
    await core.waitForCall("get_system_media_control_permission_status");
    expect(await page.locator(".media-permission-card").count()).toBe(0);
    expect(await page.locator(".field-hint", { hasText: "70%" }).count()).toBe(1);

    await openTab(session, "ElevenLabs");
    await page.locator('[role="combobox"] input#elevenlabs-voice-input').waitFor();
    await openTab(session, "OpenAI");
    expect(await page.locator("select").nth(2).inputValue()).toBe("high");
    expect(await page.locator(".compact-field", { hasText: "Live chunk size" }).locator(".field-hint").count()).toBe(0);
    for (const label of ["ElevenLabs", "Deepgram", "OpenAI", "Cartesia"]) {
      await openTab(session, label);
      const key = page.locator(".compact-field", { hasText: "API key" }).locator("input");
      expect(await key.getAttribute("type")).toBe("password");
      expect(await page.locator("button", { hasText: /show|reveal/i }).count()).toBe(0);
    }
    expect(await page.locator("body").innerText()).not.toContain("dg-key");

    await openTab(session, "Device");
    core.handle("list_input_devices", [{ id: "in-1", name: "USB <i>Mic</i>", isDefault: true }]).handle("list_output_devices", []);
    await page.getByRole("button", { name: "List devices" }).click();
    await page.locator(".settings-content pre", { hasText: "USB <i>Mic</i>" }).waitFor();
    expect(await page.locator(".settings-content pre i").count()).toBe(0);

    await openTab(session, "Support");
    await openTab(session, "Developer");
    await page.getByRole("button", { name: "Mic ON" }).click();
    await page.getByRole("button", { name: "Mic OFF" }).waitFor();
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("shows the media permission card only when the core offers the permission", async () => {
    const session = await openSettings((core) =>
      core.handle("get_system_media_control_permission_status", { platform: "fake", available: true, granted: false, detail: "permission is required" }),
    );
    await openTab(session, "Voice");
    const card = session.page.locator(".media-permission-card");
    await card.locator("strong", { hasText: "Needs permission" }).waitFor();
    expect(await card.locator("button").allTextContents()).toEqual(["Grant", "Reset Grant"]);
    await session.close();
  });

  it("saves on a provider tab with that tab's switch and message", async () => {
    const session = await openSettings();
    const { page, core } = session;
    await openTab(session, "OpenAI");
    await page.locator(".compact-field", { hasText: "API key" }).locator("input").fill("sk-test");
    await page.getByRole("button", { name: "Save settings" }).click();
    const saved = (await core.waitForCall("save_provider_settings")).settings as Record<string, unknown>;
    expect(saved).toMatchObject({ openaiApiKey: "sk-test", realtimeSttProvider: "openai", ttsProvider: "elevenlabs", openaiRealtimeChunkMs: 1500 });
    expect(Object.keys(saved)).toHaveLength(32);
    await page.locator("aside.settings-toast", { hasText: "OpenAI provider settings saved." }).waitFor();
    await openTab(session, "Cartesia");
    await page.locator(".compact-field", { hasText: "API key" }).locator("input").fill("ca-key");
    await page.getByRole("button", { name: "Save settings" }).click();
    const second = (await core.waitForCall("save_provider_settings", 2)).settings as Record<string, unknown>;
    expect(second).toMatchObject({ cartesiaApiKey: "ca-key", ttsProvider: "elevenlabs", realtimeSttProvider: "openai" });
    await page.locator("aside.settings-toast", { hasText: "Cartesia provider settings saved." }).waitFor();
    await session.close();
  });

  it("records and transcribes a test capture with the microphone it starts and stops", async () => {
    const session = await openSettings(
      (core) => core.handle("transcribe_captured_audio_elevenlabs", { transcript: "hello <b>there</b>", languageCode: "eng", audioBytes: 96000 }),
      true,
    );
    const { page, core } = session;
    await openTab(session, "ElevenLabs");
    await page.getByRole("button", { name: "Transcribe capture" }).click();
    await page.locator(".settings-content pre", { hasText: "Recording a 3-second test capture. Speak now." }).waitFor();
    await core.waitForCall("push_to_talk");
    // The capture lasts 3,000 ms of the page's time: not a moment less.
    await session.advance(2_900, 100);
    expect(core.callsOf("push_to_talk").map((args) => args.down)).toEqual([true]);
    await session.advanceUntil(() => core.callsOf("stop_listening").length > 0, 100, 1_000);
    await page.locator(".settings-content pre", { hasText: "hello <b>there</b>" }).waitFor();
    const captureSteps = nonLevelCalls(core).filter((name) => /listening|push_to_talk|transcribe/.test(name));
    expect(captureSteps).toEqual(["start_listening", "push_to_talk", "push_to_talk", "transcribe_captured_audio_elevenlabs", "stop_listening"]);
    expect(core.callsOf("transcribe_captured_audio_elevenlabs")[0]).toEqual({ request: { apiKey: "el-key ", modelId: "scribe_v2", languageCode: "eng" } });
    await session.close();
  });

  it("picks a listed voice by keys and shows voice names as text", async () => {
    const session = await openSettings();
    const { page, core } = session;
    await openTab(session, "ElevenLabs");
    await core.waitForCall("list_elevenlabs_voices");
    const field = page.locator("#elevenlabs-voice-input");
    await field.focus();
    await page.locator(".autocomplete-option", { hasText: "Aria <b>bold</b>" }).waitFor();
    expect(await page.locator(".autocomplete-menu b").count()).toBe(0);
    await field.press("ArrowDown");
    await field.press("ArrowDown");
    await field.press("ArrowDown");
    expect(await page.locator(".autocomplete-option.active strong").textContent()).toBe("Brian");
    await field.press("ArrowUp");
    await field.press("Enter");
    await page.locator(".selected-value strong", { hasText: "Aria <b>bold</b>" }).waitFor();
    expect(await page.locator(".selected-value").innerText()).toContain("voice-1");
    expect(await page.locator(".autocomplete-menu").count()).toBe(0);
    await page.getByRole("button", { name: "Save settings" }).click();
    expect(((await core.waitForCall("save_provider_settings")).settings as Record<string, unknown>).elevenlabsVoiceId).toBe("voice-1");
    await session.close();
  });

  it.each([
    ["Enter", (field: Locator) => field.press("Enter")],
    ["the pointer", (field: Locator) => field.page().locator(".autocomplete-option", { hasText: "Enter voice ID directly" }).click()],
  ])("moves the focus to the Voice ID field when direct entry is chosen by %s", async (_how, choose) => {
    const session = await openSettings();
    const { page, core } = session;
    await openTab(session, "ElevenLabs");
    await core.waitForCall("list_elevenlabs_voices");
    const field = page.locator("#elevenlabs-voice-input");
    await field.focus();
    await page.locator(".autocomplete-option.active", { hasText: "Enter voice ID directly" }).waitFor();
    await choose(field);
    await page.waitForFunction(() => document.activeElement?.classList.contains("custom-voice-id-field") === true);
    expect(await field.getAttribute("readonly")).not.toBeNull();
    // What is typed next goes on the held voice ID.
    await page.keyboard.type("-b");
    expect(await page.locator(".custom-voice-id-field").inputValue()).toBe("voice-2-b");
    await session.close();
  });

  it("keeps the voice menu closed after a choice, asking for the list again only when the search text was emptied", async () => {
    const session = await openSettings(undefined, true);
    const { page, core } = session;
    const lists = () => core.callsOf("list_elevenlabs_voices").map((args) => (args.request as { search: string }).search);
    const menu = page.locator("#elevenlabs-voice-options");
    const combobox = page.locator('[role="combobox"]');
    await openTab(session, "ElevenLabs");
    await session.advanceUntil(() => lists().length === 1, 50, 1_000);
    const field = page.locator("#elevenlabs-voice-input");

    await field.focus();
    await page.locator(".autocomplete-option", { hasText: "Brian" }).click();
    await page.locator(".selected-value strong", { hasText: "Brian" }).waitFor();
    await session.advance(1_000, 100);
    expect(await menu.count()).toBe(0);
    expect(await combobox.getAttribute("aria-expanded")).toBe("false");
    expect(lists()).toEqual([""]);

    await field.fill("ari");
    await session.advanceUntil(() => lists().length === 2, 50, 1_000);
    await page.locator(".autocomplete-option", { hasText: "Aria <b>bold</b>" }).click();
    await page.locator(".selected-value strong", { hasText: "Aria <b>bold</b>" }).waitFor();
    expect(await field.inputValue()).toBe("");
    await session.advance(1_000, 100);
    expect(lists()).toEqual(["", "ari", ""]);
    expect(await menu.count()).toBe(0);
    expect(await combobox.getAttribute("aria-expanded")).toBe("false");
    expect(await field.evaluate((input) => input === document.activeElement)).toBe(true);
    await session.close();
  });

  it("calibrates from scripted levels and fills the three fields", async () => {
    // The room while the page measures it, then the voice: the page's own clock decides when each ends.
    const session = await openSettings((core) => core.handle("get_recent_audio_level", { rms: 0.0036 }), true);
    const { page, core } = session;
    const status = () => page.locator(".calibration-stats").innerText();
    await openTab(session, "Voice");
    await page.getByRole("button", { name: "Auto calibrate" }).click();
    await page.locator(".calibration-stats", { hasText: "Measuring room noise" }).waitFor();
    await session.advanceUntil(async () => (await status()).includes("Measuring voice"), 100, 3_000);
    core.handle("get_recent_audio_level", { rms: 0.05 });
    await session.advanceUntil(async () => (await status()).includes("Calibration applied · input 70%"), 100, 6_000);
    const field = (label: string) => page.locator(".compact-field", { hasText: label }).locator("input").inputValue();
    expect([await field("Voice trigger"), await field("Silence trigger"), await field("Interrupt trigger")]).toEqual(["1.9", "0.8", "4"]);
    await core.waitForCall("stop_listening");
    expect(await page.locator(".calibration-header strong").textContent()).toBe("Mic off");
    await session.close();
  });

  it("sends a test turn and shows its reply", async () => {
    let turnId = "";
    const session = await openSettings((core) =>
      core
        .handle("send_hermes_test_turn", (args: CoreArgs) => {
          turnId = (args.request as { turnId: string }).turnId;
          return { url: "http://127.0.0.1:8644/webhooks/orvane", status: 202, accepted: true, responsePreview: "accepted" };
        })
        .handle("get_callback_replies", () =>
          turnId ? [{ kind: "final", turn_id: turnId, text: "Hello from <em>Hermes</em>", detail: null, code: null, message: null, usage: null }] : [],
        ),
    );
    const { page, core } = session;
    await openTab(session, "Hermes");
    await page.getByRole("button", { name: "Send turn" }).click();
    const request = (await core.waitForCall("send_hermes_test_turn")).request as Record<string, unknown>;
    expect(request).toMatchObject({ baseUrl: "http://127.0.0.1:8644", route: "orvane", secret: "hermes-secret", chatId: "orvane-dev", locale: "en-US", callbackUrl: SERVER.replyUrl });
    await page.locator(".settings-content pre", { hasText: "Hello from <em>Hermes</em>" }).waitFor();
    expect(await page.locator(".settings-content pre em").count()).toBe(0);
    await session.close();
  });

  it("leaving mid-capture lets go of push-to-talk, stops the microphone it started and transcribes nothing", async () => {
    const session = await openSettings((core) => core.handle("transcribe_captured_audio", { transcript: "late", confidence: 1, audioBytes: 1 }), true);
    const { page, core } = session;
    await openTab(session, "Deepgram");
    await page.getByRole("button", { name: "Transcribe capture" }).click();
    await core.waitForCall("push_to_talk");
    await page.evaluate(() => {
      history.pushState(null, "", "/");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await core.waitForCall("stop_listening");
    // Past the end of the 3-second capture in the page's time: nothing of it is left to run.
    await session.advance(3_500, 100);
    expect(core.callsOf("push_to_talk").map((args) => args.down)).toEqual([true, false]);
    expect(core.callsOf("transcribe_captured_audio")).toEqual([]);
    await session.close();
  });
});
