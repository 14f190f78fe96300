import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { TABS, type TabId } from "../../pages/settings/tabs/types";
import { createFakeAccount, createPageFixture, flush, mountPage, settingsRecord, type PageFixture } from "./settingsPageFixture";

beforeEach(() => useFakeClock());
afterEach(() => restoreClock());

const OFF = { listening: false, pushToTalkDown: false, sampleRate: null, channels: null, capturedSamples: 0 };

async function readyPage(record?: Record<string, unknown>): Promise<PageFixture> {
  const fixture = createPageFixture({ record });
  await mountPage(fixture);
  fixture.core.calls.length = 0;
  return fixture;
}

function savedRecord(fixture: PageFixture): Record<string, unknown> {
  const saves = fixture.core.argsOf("save_provider_settings");
  return saves[saves.length - 1].settings as Record<string, unknown>;
}

describe("access", () => {
  it("lets local access in without asking the account service", async () => {
    const fixture = createPageFixture();
    await mountPage(fixture);
    expect(fixture.state.readiness).toBe("ready");
    expect(fixture.account.access.get()).toBe("local");
    expect(fixture.core.commands()).toContain("load_provider_settings");
  });

  it("sends a user without local access or a session back to the login", async () => {
    const account = createFakeAccount({ local: false });
    const fixture = createPageFixture({ account });
    await mountPage(fixture);
    expect(fixture.state.readiness).toBe("checking");
    expect(account.access.get()).toBe("login");
    expect(fixture.navigations).toEqual(["/"]);
    expect(fixture.core.commands()).not.toContain("load_provider_settings");
  });

  it("lets a signed-in session in once it has loaded", async () => {
    const account = createFakeAccount({ local: false, loadSession: async () => ({ authenticated: true, user: { email: "a@b.c" } }) });
    const fixture = createPageFixture({ account });
    await mountPage(fixture);
    expect(fixture.state.readiness).toBe("ready");
    expect(account.access.get()).toBe("authenticated");
  });
});

describe("the busy set", () => {
  it("keeps a key busy until its last run ends, and one key's end never frees another", async () => {
    const { page, core } = await readyPage();
    const first = core.defer("list_input_devices");
    const stop = core.defer("stop_callback_server");
    const devicesA = page.listDevices();
    const devicesB = page.listDevices();
    const callback = page.runTabAction("callback", () => page.invoke("stop_callback_server"));
    await flush();
    expect(page.isBusy("devices")).toBe(true);
    expect(page.isBusy("callback")).toBe(true);

    core.answer("list_output_devices", []);
    first[0].resolve([]);
    await flush();
    expect(page.isBusy("devices")).toBe(true);
    stop[0].resolve(true);
    await callback;
    expect(page.isBusy("callback")).toBe(false);
    expect(page.isBusy("devices")).toBe(true);
    expect(page.anyBusy()).toBe(true);
    first[1].resolve([]);
    await Promise.all([devicesA, devicesB]);
    expect(page.anyBusy()).toBe(false);
  });

  it("keeps Save disabled for the whole load, even when a save ends first", async () => {
    const fixture = createPageFixture();
    const loads = fixture.core.defer("load_provider_settings");
    await fixture.page.mount();
    expect(fixture.page.isBusy("settings")).toBe(true);
    fixture.core.answer("load_provider_settings", settingsRecord());
    await fixture.page.savePageSettings();
    expect(fixture.page.isBusy("settings")).toBe(true);
    loads[0].resolve(settingsRecord());
    await flush();
    expect(fixture.page.isBusy("settings")).toBe(false);
  });
});

describe("save", () => {
  const keys = { openaiApiKey: "sk", deepgramApiKey: "dg", cartesiaApiKey: "ca", cartesiaVoiceId: "cv", elevenlabsApiKey: "el", elevenlabsVoiceId: "ev" };
  const none = { openaiApiKey: " ", deepgramApiKey: "", cartesiaApiKey: "", cartesiaVoiceId: "", elevenlabsApiKey: "", elevenlabsVoiceId: "" };
  const cases: Array<{ tab: TabId; held: Record<string, string>; stt: string; tts: string }> = [
    { tab: "openai", held: keys, stt: "openai", tts: "cartesia" },
    { tab: "openai", held: none, stt: "elevenlabs", tts: "cartesia" },
    { tab: "deepgram", held: keys, stt: "deepgram", tts: "cartesia" },
    { tab: "elevenlabs", held: keys, stt: "elevenlabs", tts: "elevenlabs" },
    { tab: "elevenlabs", held: { ...keys, elevenlabsVoiceId: " " }, stt: "elevenlabs", tts: "cartesia" },
    { tab: "cartesia", held: { ...keys, cartesiaVoiceId: "" }, stt: "elevenlabs", tts: "cartesia" },
    { tab: "cartesia", held: keys, stt: "elevenlabs", tts: "cartesia" },
    { tab: "diagnostics", held: keys, stt: "elevenlabs", tts: "cartesia" },
    { tab: "support", held: keys, stt: "elevenlabs", tts: "cartesia" },
    { tab: "developer", held: keys, stt: "elevenlabs", tts: "cartesia" },
  ];

  it.each(cases)("on the $tab tab switches providers by the keys held ($stt, $tts)", async ({ tab, held, stt, tts }) => {
    const fixture = await readyPage(settingsRecord({ realtimeSttProvider: "elevenlabs", ttsProvider: "cartesia" }));
    const { page } = fixture;
    page.selectTab(tab);
    for (const [key, value] of Object.entries(held)) page.setField(key as keyof typeof keys, value);
    await page.savePageSettings();
    const saved = savedRecord(fixture);
    expect([saved.realtimeSttProvider, saved.ttsProvider]).toEqual([stt, tts]);
    expect(page.toast.get()).toEqual({ text: TABS.find((info) => info.id === tab)!.savedMessage, kind: "success" });
    expect(fixture.core.commands()).toEqual(["save_provider_settings"]);
  });

  it("writes all 32 values normalised but keeps the held ones as typed", async () => {
    const fixture = await readyPage(settingsRecord({ openaiRealtimeChunkMs: 1500 }));
    const { page } = fixture;
    page.selectTab("voice");
    page.setField("vadStartLevel", 9);
    await page.savePageSettings();
    const saved = savedRecord(fixture);
    expect(Object.keys(saved)).toHaveLength(32);
    expect(saved.vadStartLevel).toBe(5);
    expect(saved.openaiRealtimeChunkMs).toBe(1500);
    expect(page.values.vadStartLevel).toBe(9);
    expect(fixture.themes.at(-1)).toBe("dark");
  });

  it("after a failed load writes only what the page read or changed over a fresh load", async () => {
    const fixture = createPageFixture();
    const stored = settingsRecord({ elevenlabsApiKey: "stored-key", microphoneInputVolume: 42, replySecret: "stored-secret" });
    fixture.core.fail("load_provider_settings", "settings file is unreadable");
    await mountPage(fixture);
    expect(fixture.page.outputOf("general").error).toBe("settings file is unreadable");
    fixture.core.answer("load_provider_settings", stored);
    fixture.page.selectTab("openai");
    fixture.page.setField("openaiApiKey", "sk-new");
    await fixture.page.savePageSettings();
    expect(savedRecord(fixture)).toEqual({ ...stored, openaiApiKey: "sk-new", realtimeSttProvider: "openai" });
  });

  it("sends nothing when the merge save's load fails, and shows that error", async () => {
    const fixture = createPageFixture();
    fixture.core.fail("load_provider_settings", "settings file is unreadable");
    await mountPage(fixture);
    fixture.core.fail("load_provider_settings", "still unreadable");
    await fixture.page.savePageSettings();
    expect(fixture.core.argsOf("save_provider_settings")).toEqual([]);
    expect(fixture.page.toast.get()).toEqual({ text: "still unreadable", kind: "error" });
  });

  it("shows a failed save as an error toast and keeps the values", async () => {
    const fixture = await readyPage();
    fixture.core.fail("save_provider_settings", "failed to write settings file: disk full");
    fixture.page.setField("openaiApiKey", "sk");
    await fixture.page.savePageSettings();
    expect(fixture.page.toast.get()).toEqual({ text: "failed to write settings file: disk full", kind: "error" });
    expect(fixture.page.values.openaiApiKey).toBe("sk");
    expect(fixture.page.isBusy("settings")).toBe(false);
  });

  it("shows a toast for 3,200 ms, and a second one for a full 3,200 ms again", async () => {
    const { page } = await readyPage();
    page.showSettingsToast("one", "success");
    await vi.advanceTimersByTimeAsync(3000);
    page.showSettingsToast("two", "error");
    await vi.advanceTimersByTimeAsync(3199);
    expect(page.toast.get().text).toBe("two");
    await vi.advanceTimersByTimeAsync(1);
    expect(page.toast.get().text).toBe("");
  });
});

describe("runTabAction and events", () => {
  it("writes the outcome to the tab where the action started", async () => {
    const { page, core } = await readyPage();
    const probe = core.defer("test_cartesia_tts");
    page.selectTab("cartesia");
    const running = page.probeCartesiaTts();
    page.selectTab("general");
    probe[0].resolve({ url: "https://api.cartesia.ai/tts/bytes", status: 401, receivedBytes: 12 });
    await running;
    expect(JSON.parse(page.outputOf("cartesia").result)).toEqual({ url: "https://api.cartesia.ai/tts/bytes", status: 401, receivedBytes: 12 });
    expect(page.outputOf("general")).toEqual({ result: "", error: "" });
    expect(core.argsOf("test_cartesia_tts")[0]).toEqual({ request: { apiKey: "", voiceId: "", text: "say hello in English" } });
  });

  it("routes agent replies to the Hermes slot and session errors to the shown tab", async () => {
    const { page, core } = await readyPage();
    page.selectTab("voice");
    core.emit("agent.reply", { kind: "final", turn_id: "t1", text: "hi" });
    core.emit("session.error", { kind: "error", message: "boom" });
    core.emit("audio.level", { rms: 0.0123 });
    expect(page.outputOf("hermes").result).toBe(JSON.stringify({ kind: "final", turn_id: "t1", text: "hi" }, null, 2));
    expect(page.outputOf("voice").error).toBe('{"kind":"error","message":"boom"}');
    expect([page.state.meterLevel, page.state.meterPeak]).toEqual([1.23, 1.23]);
    page.dispose();
    expect(core.listenerCount()).toBe(0);
  });
});

describe("runTestCapture", () => {
  it("with the microphone off starts it, records 3 s, transcribes and stops it", async () => {
    const { page, core } = await readyPage();
    page.selectTab("openai");
    const running = page.transcribeWithOpenai();
    await flush();
    expect(page.outputOf("openai").result).toBe("Recording a 3-second test capture. Speak now.");
    expect(core.commands()).toEqual(["start_listening", "push_to_talk"]);
    await vi.advanceTimersByTimeAsync(3000);
    await running;
    expect(core.commands().filter((name) => name !== "get_recent_audio_level")).toEqual([
      "start_listening", "push_to_talk", "push_to_talk", "transcribe_captured_audio_openai", "stop_listening",
    ]);
    expect(core.argsOf("push_to_talk")).toEqual([{ down: true, seedPreRoll: false }, { down: false, seedPreRoll: false }]);
    expect(core.argsOf("transcribe_captured_audio_openai")[0]).toEqual({ request: { apiKey: "", model: "gpt-4o-transcribe", languageCode: "en" } });
    expect(JSON.parse(page.outputOf("openai").result).transcript).toBe("hello there friend");
    expect(page.micListening()).toBe(false);
  });

  it("with the microphone on leaves it on", async () => {
    const { page, core } = await readyPage();
    await page.toggleMicrophone();
    core.calls.length = 0;
    const running = page.transcribeWithDeepgram();
    await vi.advanceTimersByTimeAsync(3000);
    await running;
    expect(core.commands().filter((name) => name !== "get_recent_audio_level")).toEqual(["push_to_talk", "push_to_talk", "transcribe_captured_audio"]);
    expect(page.micListening()).toBe(true);
  });

  it("shows a failure, replaces an old error with the next step, and still stops its microphone", async () => {
    const { page, core } = await readyPage();
    page.selectTab("elevenlabs");
    page.setTabOutput("elevenlabs", "", "an older error");
    core.fail("transcribe_captured_audio_elevenlabs", "no captured audio is available");
    const running = page.transcribeWithElevenLabs();
    await flush();
    expect(page.outputOf("elevenlabs")).toEqual({ result: "Recording a 3-second test capture. Speak now.", error: "" });
    await vi.advanceTimersByTimeAsync(3000);
    await running;
    expect(page.outputOf("elevenlabs")).toEqual({ result: "", error: "no captured audio is available" });
    expect(core.commands().at(-1)).toBe("stop_listening");
    expect(page.isBusy("elevenlabs")).toBe(false);
  });

  it("ends at once when the page is left: push-to-talk up, microphone stopped, no transcription", async () => {
    const { page, core } = await readyPage();
    const running = page.transcribeWithElevenLabs();
    await vi.advanceTimersByTimeAsync(1000);
    page.dispose();
    await running;
    expect(core.commands().filter((name) => name !== "get_recent_audio_level")).toEqual([
      "start_listening", "push_to_talk", "push_to_talk", "stop_listening",
    ]);
    expect(core.argsOf("push_to_talk").at(-1)).toEqual({ down: false, seedPreRoll: false });
    const calls = core.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.calls).toHaveLength(calls);
  });

  it("runs one microphone action at a time", async () => {
    const { page, core } = await readyPage();
    const capture = page.transcribeWithOpenai();
    await flush();
    expect(page.micActionRunning()).toBe(true);
    await page.toggleMicrophone();
    await page.transcribeWithDeepgram();
    await page.voiceTab.calibrate();
    expect(core.argsOf("start_listening")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3000);
    await capture;
    expect(page.micActionRunning()).toBe(false);
  });
});

describe("the microphone toggle and level poll", () => {
  it("polls the level every 120 ms while the page's microphone runs, and keeps the peak", async () => {
    const { page, core } = await readyPage();
    const levels = [0.01, 0.05, 0.02];
    core.answer("get_recent_audio_level", () => ({ rms: levels.shift() ?? 0 }));
    await page.toggleMicrophone();
    await vi.advanceTimersByTimeAsync(360);
    expect([page.state.meterLevel, page.state.meterPeak]).toEqual([2, 5]);
    await page.toggleMicrophone();
    const polled = core.argsOf("get_recent_audio_level").length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.argsOf("get_recent_audio_level")).toHaveLength(polled);
    expect(page.state.micStatus).toEqual({ ...OFF, listening: false });
  });

  it("holds no status after a failed start and shows the error", async () => {
    const { page, core } = await readyPage();
    page.selectTab("developer");
    core.fail("start_listening", "no default input device found");
    await page.toggleMicrophone();
    expect(page.state.micStatus).toBeNull();
    expect(page.outputOf("developer").error).toBe("no default input device found");
  });
});

describe("log out", () => {
  it("resets the access and goes to the conversation page", async () => {
    const fixture = await readyPage();
    await fixture.page.logOutOfAccount();
    expect(fixture.account.resetAccountAccess).toHaveBeenCalledOnce();
    expect(fixture.navigations).toEqual(["/"]);
  });

  it("stays on the page with an error toast when the log-out fails", async () => {
    const fixture = await readyPage();
    fixture.account.logOut.mockRejectedValueOnce("Unable to log out.");
    await fixture.page.logOutOfAccount();
    expect(fixture.page.toast.get()).toEqual({ text: "Unable to log out.", kind: "error" });
    expect(fixture.account.resetAccountAccess).not.toHaveBeenCalled();
    expect(fixture.navigations).toEqual([]);
    expect(fixture.page.isBusy("logout")).toBe(false);
  });
});
