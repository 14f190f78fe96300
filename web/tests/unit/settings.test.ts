import { describe, expect, it, vi } from "vitest";
import {
  CONVERSATION_SETTING_KEYS,
  DEFAULT_ELEVENLABS_VOICE_ID,
  SETTING_KEYS,
  createReplySecret,
  createSettingsState,
  fullSaveSettings,
  loadIntoState,
  mergeSaveSettings,
  normalizeInterruptStartLevel,
  normalizeMaxSpeechLengthMs,
  normalizeMicrophoneInputVolume,
  normalizeOpenaiRealtimeChunkMs,
  normalizeOpenaiRealtimeDelay,
  normalizeSpeechEndDelayMs,
  normalizeSpeechEndRelativeLevel,
  normalizeSttInputMode,
  normalizeTtsOutputVolume,
  normalizeTtsPlaybackRate,
  normalizeVadStartLevel,
  normalizeVadStopLevel,
  offeredLocale,
  saveSettingValues,
  setSetting,
  writtenRecord,
  type ProviderSettingsRecord,
} from "../../shared/settings";
import { createFakePort } from "../harness/fakePort";

const NOT_FINITE = [null, undefined, Number.NaN, Number.POSITIVE_INFINITY, Number.NEGATIVE_INFINITY, "", "abc"];

describe("numeric normalisers", () => {
  const cases: Array<[string, (value: unknown) => number, number, Array<[unknown, number]>]> = [
    ["speech end delay", normalizeSpeechEndDelayMs, 2000, [[1400, 2000], [1300, 1300], [1500, 1500], [650, 700], [3500, 3000], [1450.5, 1450.5]]],
    ["max speech length", normalizeMaxSpeechLengthMs, 60000, [[10000, 30000], [200000, 120000], [45000.5, 45000.5]]],
    ["relative level", normalizeSpeechEndRelativeLevel, 0.45, [[0.1, 0.2], [0.9, 0.8], [0.33, 0.33]]],
    ["microphone volume", normalizeMicrophoneInputVolume, 70, [[72.5, 73], [72.4, 72], [5, 10], [200, 150], ["80", 80]]],
    ["playback rate", normalizeTtsPlaybackRate, 1, [[1.12, 1.1], [1.13, 1.15], [1.125, 1.15], [0.5, 0.7], [2, 1.5], [1.25, 1.25]]],
    ["output volume", normalizeTtsOutputVolume, 100, [[-3, 0], [201, 200], [99.5, 100]]],
    ["start level", normalizeVadStartLevel, 0.5, [[0.01, 0.05], [7, 5], [1.234, 1.234]]],
    ["chunk size", normalizeOpenaiRealtimeChunkMs, 2000, [[1250, 1300], [1049, 1000], [900, 1000], [3500, 3000], [2050, 2100]]],
  ];

  it.each(cases)("%s: finite values are rounded and held in range", (_name, normalize, _default, table) => {
    for (const [input, expected] of table) expect(normalize(input), `input ${String(input)}`).toBe(expected);
  });

  it.each(cases)("%s: values that are not finite numbers give the default", (_name, normalize, fallback) => {
    for (const input of NOT_FINITE) expect(normalize(input), `input ${String(input)}`).toBe(fallback);
  });
});

describe("levels held against the start level", () => {
  it.each([
    [0.9, 0.5, 0.41],
    [-1, 0.5, 0],
    [0.3, 0.05, 0.05],
    [0.2, 0.5, 0.2],
    [0.3, undefined, 0.3],
    [null, 0.1, 0.25], // a missing value takes the default without the bound
    [0.9, Number.NaN, 0.41], // a start level that is not a number counts as none given
  ])("stop level %s with start %s gives %s", (stop, start, expected) => {
    expect(normalizeVadStopLevel(stop, start)).toBeCloseTo(expected, 10);
  });

  it.each([
    [1.0, 2, 3],
    [20, 0.5, 12],
    [null, 2, 1.5],
    [2, 0.5, 2],
    [0.5, undefined, 0.75],
  ])("interrupt level %s with start %s gives %s", (level, start, expected) => {
    expect(normalizeInterruptStartLevel(level, start)).toBe(expected);
  });
});

describe("choice normalisers", () => {
  it.each([
    ["minimal", "minimal"],
    ["xhigh", "xhigh"],
    ["Low", "high"],
    ["MEDIUM", "high"],
    [null, "high"],
    [3, "high"],
  ])("OpenAI delay %s gives %s", (value, expected) => {
    expect(normalizeOpenaiRealtimeDelay(value)).toBe(expected);
  });

  it.each([
    ["elevenlabs", "captured", "captured"],
    ["elevenlabs", "Captured", "realtime"],
    ["openai", null, "realtime"],
    ["deepgram", "realtime", "captured"],
    ["deepgram", null, "captured"],
  ])("provider %s with mode %s gives %s", (provider, mode, expected) => {
    expect(normalizeSttInputMode(provider, mode)).toBe(expected);
  });

  it("keeps only locales the provider is offered", () => {
    expect(offeredLocale("openai", "ko-KR")).toBe("ko-KR");
    expect(offeredLocale("deepgram", "xx-XX")).toBe("auto");
  });
});

describe("createReplySecret", () => {
  it("writes 32 bytes as 64 lowercase hex digits, leading zeros kept", () => {
    const secret = createReplySecret((bytes) => bytes.map((_, index) => index));
    expect(secret).toBe(Array.from({ length: 32 }, (_, i) => i.toString(16).padStart(2, "0")).join(""));
    expect(secret.startsWith("000102")).toBe(true);
    expect(createReplySecret((bytes) => bytes.fill(0xab))).toBe("ab".repeat(32));
  });

  it("draws from the cryptographic source by default", () => {
    const secrets = new Set([createReplySecret(), createReplySecret()]);
    expect(secrets.size).toBe(2);
    for (const secret of secrets) expect(secret).toMatch(/^[0-9a-f]{64}$/);
  });
});

/** What the core returns without a settings file: empty texts, null for every optional value. */
function emptyRecord(): ProviderSettingsRecord {
  const record: Record<string, unknown> = {};
  for (const key of SETTING_KEYS) record[key] = null;
  for (const key of ["deepgramApiKey", "openaiApiKey", "cartesiaApiKey", "cartesiaVoiceId", "elevenlabsApiKey", "elevenlabsVoiceId", "hermesSecret", "replySecret"]) {
    record[key] = "";
  }
  return record as unknown as ProviderSettingsRecord;
}

function storedRecord(overrides: Partial<ProviderSettingsRecord> = {}): ProviderSettingsRecord {
  return {
    ...emptyRecord(),
    openaiApiKey: "sk-stored",
    elevenlabsVoiceId: "voice-stored",
    replySecret: "stored-secret",
    themeMode: "dark",
    vadStartLevel: 2,
    vadStopLevel: 1,
    speechEndDelayMs: 1400,
    ...overrides,
  };
}

function portWith(record: ProviderSettingsRecord) {
  return createFakePort()
    .handle("load_provider_settings", () => structuredClone(record))
    .handle("save_provider_settings", () => null);
}

describe("reading a loaded record", () => {
  it("first start: defaults held and a new reply secret saved once over the loaded record", async () => {
    const port = portWith(emptyRecord());
    const state = createSettingsState();
    await loadIntoState(state, { port, random: (bytes) => bytes.fill(1) });

    expect(state.values).toMatchObject({
      vadStartLevel: 0.5,
      vadStopLevel: 0.25,
      interruptStartLevel: 1.5,
      microphoneInputVolume: 70,
      ttsOutputVolume: 100,
      ttsPlaybackRate: 1,
      speechEndDelayMs: 2000,
      maxSpeechLengthMs: 60000,
      speechEndRelativeLevel: 0.45,
      openaiRealtimeDelay: "high",
      openaiRealtimeChunkMs: 2000,
      elevenlabsVoiceId: DEFAULT_ELEVENLABS_VOICE_ID,
      deepgramSttInputMode: "captured",
      showSpeechTimeoutGauge: true,
      echoGuardEnabled: false,
      replySecret: "01".repeat(32),
    });
    expect(port.callsOf("load_provider_settings")).toHaveLength(1);
    expect(port.callsOf("save_provider_settings")).toEqual([{ settings: { ...emptyRecord(), replySecret: "01".repeat(32) } }]);
  });

  it("takes stored values through their rules and leaves a trimmed secret unsaved", async () => {
    const port = portWith(storedRecord({ replySecret: "  kept  ", interruptStartLevel: null, hermesBaseUrl: null }));
    const state = createSettingsState();
    state.values.hermesBaseUrl = "http://127.0.0.1:9000";
    await loadIntoState(state, { port });

    expect(state.values.replySecret).toBe("kept");
    expect(state.values.speechEndDelayMs).toBe(2000);
    expect(state.values.vadStopLevel).toBe(1);
    expect(state.values.interruptStartLevel).toBe(1.5); // missing: the default, below 1.5 x start
    expect(state.values.hermesBaseUrl).toBe("http://127.0.0.1:9000");
    expect(state.values.themeMode).toBe("system"); // only the settings page reads the theme
    expect(port.callsOf("save_provider_settings")).toHaveLength(0);
  });

  it("the settings page reads and applies the theme", async () => {
    const applied: string[] = [];
    const state = createSettingsState();
    await loadIntoState(state, { port: portWith(storedRecord()), readThemeMode: true, applyTheme: (mode) => applied.push(mode) });
    expect(state.values.themeMode).toBe("dark");
    expect(applied).toEqual(["dark"]);
  });

  it("runs the steps in order: secret save, theme, then the microphone step, awaited before the rest", async () => {
    const events: string[] = [];
    const port = createFakePort()
      .handle("load_provider_settings", () => storedRecord({ replySecret: " ", speechEndDelayMs: 1300, microphoneInputVolume: 80 }))
      .handle("save_provider_settings", () => void events.push("secret saved"));
    const state = createSettingsState();
    let finishVolume: () => void = () => {};
    const loading = loadIntoState(state, {
      port,
      readThemeMode: true,
      applyTheme: (mode) => void events.push(`theme ${mode}`),
      applyMicrophoneVolume: (volume) =>
        new Promise<void>((resolve) => {
          events.push(`volume ${volume}: stop ${state.values.vadStopLevel}, delay ${state.values.speechEndDelayMs}`);
          finishVolume = resolve;
        }),
    });
    await vi.waitFor(() => expect(events).toHaveLength(3), { timeout: 30_000 });
    await Promise.resolve();
    expect(state.values.speechEndDelayMs).toBe(2000); // not read while the volume is being applied
    finishVolume();
    await loading;
    expect(events).toEqual(["secret saved", "theme dark", "volume 80: stop 1, delay 2000"]);
    expect(state.values.speechEndDelayMs).toBe(1300);
  });

  it("microphone volume: a stored number is applied; none stored reads the system volume only where asked", async () => {
    const applied: number[] = [];
    const conversation = createSettingsState();
    await loadIntoState(conversation, { port: portWith(storedRecord({ microphoneInputVolume: 72.5 })), applyMicrophoneVolume: (v) => void applied.push(v) });
    expect(applied).toEqual([73]);

    const untouched = createSettingsState();
    untouched.values.microphoneInputVolume = 55;
    await loadIntoState(untouched, { port: portWith(storedRecord()), applyMicrophoneVolume: (v) => void applied.push(v) });
    expect(untouched.values.microphoneInputVolume).toBe(55);
    expect(applied).toEqual([73]);

    const settingsPage = createSettingsState();
    await loadIntoState(settingsPage, { port: portWith(storedRecord()), readSystemInputVolume: async () => 160 });
    expect(settingsPage.values.microphoneInputVolume).toBe(150);
  });

  it("a failed reply-secret save is reported after every later step has been read", async () => {
    const port = portWith(storedRecord({ replySecret: "   ", ttsOutputVolume: 150, echoGuardEnabled: true }));
    port.fail("save_provider_settings", "failed to write provider settings: disk full");
    const state = createSettingsState();

    await expect(loadIntoState(state, { port })).rejects.toBe("failed to write provider settings: disk full");
    expect(state.values.replySecret).toMatch(/^[0-9a-f]{64}$/);
    expect(state.values.ttsOutputVolume).toBe(150);
    expect(state.values.echoGuardEnabled).toBe(true);
    expect(state.values.openaiApiKey).toBe("sk-stored");
  });

  it("a failed load leaves the held values as they were", async () => {
    const port = createFakePort().fail("load_provider_settings", "failed to read provider settings: denied");
    const state = createSettingsState();
    state.values.openaiApiKey = "typed";
    await expect(loadIntoState(state, { port })).rejects.toBe("failed to read provider settings: denied");
    expect(state.values.openaiApiKey).toBe("typed");
    expect(state.known).toEqual({});
  });
});

describe("saving", () => {
  it("a full save sends all 32 keys in order through their writing rules", async () => {
    const port = portWith(emptyRecord());
    const state = createSettingsState();
    Object.assign(state.values, { replySecret: "  s  ", vadStartLevel: 8, vadStopLevel: 7, interruptStartLevel: 30, speechEndDelayMs: 1400, ttsPlaybackRate: 1.13 });
    await fullSaveSettings(state, { port });

    const [{ settings }] = port.callsOf("save_provider_settings") as Array<{ settings: ProviderSettingsRecord }>;
    expect(Object.keys(settings)).toEqual([...SETTING_KEYS]);
    expect(settings).toMatchObject({
      replySecret: "s",
      vadStartLevel: 5,
      vadStopLevel: 6.56, // against the start level as held, not the clamped one
      interruptStartLevel: 12,
      speechEndDelayMs: 2000,
      ttsPlaybackRate: 1.15,
    });
    expect(port.callsOf("load_provider_settings")).toHaveLength(0);
    expect(state.values.vadStartLevel).toBe(8); // held values stay as entered
  });

  it("the conversation page's merge save keeps the stored theme and unknown keys' values", async () => {
    const port = portWith(storedRecord());
    const state = createSettingsState();
    await loadIntoState(state, { port });
    port.handle("load_provider_settings", () => storedRecord({ themeMode: "light", openaiApiKey: "sk-newer" }));
    setSetting(state, "openaiApiKey", "sk-page");

    await mergeSaveSettings(state, CONVERSATION_SETTING_KEYS, { port });
    const saves = port.callsOf("save_provider_settings") as Array<{ settings: ProviderSettingsRecord }>;
    expect(saves).toHaveLength(1);
    expect(saves[0].settings.themeMode).toBe("light");
    expect(saves[0].settings.openaiApiKey).toBe("sk-page");
    expect(saves[0].settings.speechEndDelayMs).toBe(2000);
  });

  // The keychain's own failures (a keyring that is locked, gone or hung) are
  // no answer about the reply secret: a new one saved then would overwrite
  // the stored one once the keyring opens, and the agent's replies fail.
  it.each([
    "failed to read provider secrets from Secret Service: the keyring is locked: its unlock prompt was dismissed or could not be shown",
    "failed to read provider secrets from Secret Service: no Secret Service is running: nobody owns the name",
    "failed to read provider secrets from Secret Service: the Secret Service did not answer within 5 s",
  ])("a load that fails makes no reply secret and saves nothing: %s", async (error) => {
    const port = createFakePort().fail("load_provider_settings", error).handle("save_provider_settings", () => null);
    const state = createSettingsState();
    await expect(loadIntoState(state, { port, random: (bytes) => bytes.fill(7) })).rejects.toBe(error);
    await expect(mergeSaveSettings(state, CONVERSATION_SETTING_KEYS, { port, random: (bytes) => bytes.fill(7) })).rejects.toBe(error);
    expect(port.callsOf("save_provider_settings")).toHaveLength(0);
    expect(state.values.replySecret).toBe("");
    expect(state.known.replySecret).toBeUndefined();
  });

  it.each([
    ["no record", null],
    ["a record without the reply secret's text", { ...storedRecord(), replySecret: null } as unknown as ProviderSettingsRecord],
  ])("%s makes no reply secret and saves nothing", async (_name, record) => {
    const port = createFakePort()
      .handle("load_provider_settings", () => record)
      .handle("save_provider_settings", () => null);
    const state = createSettingsState();
    await loadIntoState(state, { port, random: (bytes) => bytes.fill(7) });
    expect(port.callsOf("save_provider_settings")).toHaveLength(0);
    expect(state.values.replySecret).toBe("");
  });

  it("a merge save whose load fails sends nothing", async () => {
    const port = createFakePort().fail("load_provider_settings", "failed to read provider settings: gone").handle("save_provider_settings", () => null);
    await expect(mergeSaveSettings(createSettingsState(), CONVERSATION_SETTING_KEYS, { port })).rejects.toBe("failed to read provider settings: gone");
    await expect(saveSettingValues({ hermesBaseUrl: "http://127.0.0.1:9" }, { port })).rejects.toBe("failed to read provider settings: gone");
    expect(port.callsOf("save_provider_settings")).toHaveLength(0);
  });

  it("after a failed first load, a merge save writes no defaults over the store and keeps its reply secret", async () => {
    const stored = storedRecord({ microphoneInputVolume: 90 });
    const port = portWith(stored);
    const state = createSettingsState();
    await mergeSaveSettings(state, CONVERSATION_SETTING_KEYS, { port });

    const [{ settings }] = port.callsOf("save_provider_settings") as Array<{ settings: ProviderSettingsRecord }>;
    expect(settings).toEqual(stored);
    expect(state.values.replySecret).toBe("stored-secret");
  });

  it("a microphone volume never stored stays unset in merge saves", async () => {
    const port = portWith(storedRecord());
    const state = createSettingsState();
    await loadIntoState(state, { port });
    await mergeSaveSettings(state, CONVERSATION_SETTING_KEYS, { port });
    const [{ settings }] = port.callsOf("save_provider_settings") as Array<{ settings: ProviderSettingsRecord }>;
    expect(settings.microphoneInputVolume).toBeNull();
  });

  it("a merge save makes and holds a reply secret when neither page nor store has one", async () => {
    const port = portWith(emptyRecord());
    const state = createSettingsState();
    await mergeSaveSettings(state, ["replySecret"], { port, random: (bytes) => bytes.fill(0x0f) });
    expect(state.values.replySecret).toBe("0f".repeat(32));
    const [{ settings }] = port.callsOf("save_provider_settings") as Array<{ settings: ProviderSettingsRecord }>;
    expect(settings.replySecret).toBe("0f".repeat(32));
  });

  it("writtenRecord keeps an empty voice id as held", () => {
    const state = createSettingsState();
    state.values.elevenlabsVoiceId = "";
    expect(writtenRecord(state.values).elevenlabsVoiceId).toBe("");
  });
});
