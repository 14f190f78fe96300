// The page's one place for the settings record: defaults, ranges, the two
// settings commands and how a loaded record is taken in and written back.
// Framework-free: the command port is injected, and the held values are a
// plain object that a page may wrap in its own reactive state.

import { bridgePort, type CommandPort } from "./bridge";
import { languagesForProvider, AUTO_LOCALE } from "./languages";
import { applyThemeMode } from "./theme";

/** Every key of the stored record, in the core's declaration order. */
export const SETTING_KEYS = [
  "deepgramApiKey",
  "openaiApiKey",
  "cartesiaApiKey",
  "cartesiaVoiceId",
  "elevenlabsApiKey",
  "elevenlabsVoiceId",
  "hermesBaseUrl",
  "hermesSecret",
  "replySecret",
  "realtimeSttProvider",
  "ttsProvider",
  "elevenlabsSttInputMode",
  "openaiSttInputMode",
  "deepgramSttInputMode",
  "conversationLocale",
  "themeMode",
  "vadStartLevel",
  "vadStopLevel",
  "microphoneInputVolume",
  "ttsOutputVolume",
  "speechEndDelayMs",
  "maxSpeechLengthMs",
  "speechEndRelativeLevel",
  "openaiRealtimeDelay",
  "openaiRealtimeChunkMs",
  "interruptStartLevel",
  "showSpeechTimeoutGauge",
  "showSpeechEndCountdown",
  "pauseOtherMediaOnSpeech",
  "sendNonSpeechSoundsToAgent",
  "echoGuardEnabled",
  "ttsPlaybackRate",
] as const;

export type SettingKey = (typeof SETTING_KEYS)[number];

/** The keys the conversation page writes: all but the theme, which only the settings page chooses. */
export const CONVERSATION_SETTING_KEYS: readonly SettingKey[] = SETTING_KEYS.filter((key) => key !== "themeMode");

export type SttProvider = "elevenlabs" | "deepgram" | "openai";
export type TtsProvider = "elevenlabs" | "cartesia";
export type SttInputMode = "realtime" | "captured";
export type ThemeMode = "system" | "light" | "dark";
export type OpenaiRealtimeDelay = "minimal" | "low" | "medium" | "high" | "xhigh";

/** The record as the core sends and stores it; an optional value that is not stored is null. */
export interface ProviderSettingsRecord {
  deepgramApiKey: string;
  openaiApiKey: string;
  cartesiaApiKey: string;
  cartesiaVoiceId: string;
  elevenlabsApiKey: string;
  elevenlabsVoiceId: string;
  hermesBaseUrl: string | null;
  hermesSecret: string;
  replySecret: string;
  realtimeSttProvider: string | null;
  ttsProvider: string | null;
  elevenlabsSttInputMode: string | null;
  openaiSttInputMode: string | null;
  deepgramSttInputMode: string | null;
  conversationLocale: string | null;
  themeMode: string | null;
  vadStartLevel: number | null;
  vadStopLevel: number | null;
  microphoneInputVolume: number | null;
  ttsOutputVolume: number | null;
  speechEndDelayMs: number | null;
  maxSpeechLengthMs: number | null;
  speechEndRelativeLevel: number | null;
  openaiRealtimeDelay: string | null;
  openaiRealtimeChunkMs: number | null;
  interruptStartLevel: number | null;
  showSpeechTimeoutGauge: boolean | null;
  showSpeechEndCountdown: boolean | null;
  pauseOtherMediaOnSpeech: boolean | null;
  sendNonSpeechSoundsToAgent: boolean | null;
  echoGuardEnabled: boolean | null;
  ttsPlaybackRate: number | null;
}

/** The values a page holds. Providers, locale and theme accept any text, as the store does. */
export interface PageSettings {
  deepgramApiKey: string;
  openaiApiKey: string;
  cartesiaApiKey: string;
  cartesiaVoiceId: string;
  elevenlabsApiKey: string;
  elevenlabsVoiceId: string;
  hermesBaseUrl: string;
  hermesSecret: string;
  replySecret: string;
  realtimeSttProvider: string;
  ttsProvider: string;
  elevenlabsSttInputMode: SttInputMode;
  openaiSttInputMode: SttInputMode;
  deepgramSttInputMode: SttInputMode;
  conversationLocale: string;
  themeMode: string;
  vadStartLevel: number;
  vadStopLevel: number;
  microphoneInputVolume: number;
  ttsOutputVolume: number;
  speechEndDelayMs: number;
  maxSpeechLengthMs: number;
  speechEndRelativeLevel: number;
  openaiRealtimeDelay: OpenaiRealtimeDelay;
  openaiRealtimeChunkMs: number;
  interruptStartLevel: number;
  showSpeechTimeoutGauge: boolean;
  showSpeechEndCountdown: boolean;
  pauseOtherMediaOnSpeech: boolean;
  sendNonSpeechSoundsToAgent: boolean;
  echoGuardEnabled: boolean;
  ttsPlaybackRate: number;
}

export const DEFAULT_ELEVENLABS_VOICE_ID = "21m00Tcm4TlvDq8ikWAM";
export const DEFAULT_HERMES_BASE_URL = "http://127.0.0.1:8644";
export const DEFAULT_STT_PROVIDER: SttProvider = "elevenlabs";
export const DEFAULT_TTS_PROVIDER: TtsProvider = "elevenlabs";
export const DEFAULT_STT_INPUT_MODE: SttInputMode = "realtime";
export const DEFAULT_CONVERSATION_LOCALE = "en-US";
export const DEFAULT_THEME_MODE: ThemeMode = "system";
export const DEFAULT_VAD_START_LEVEL = 0.5;
export const DEFAULT_VAD_STOP_LEVEL = 0.25;
export const DEFAULT_MICROPHONE_INPUT_VOLUME = 70;
export const DEFAULT_TTS_OUTPUT_VOLUME = 100;
export const DEFAULT_SPEECH_END_DELAY_MS = 2000;
export const DEFAULT_MAX_SPEECH_LENGTH_MS = 60000;
export const DEFAULT_SPEECH_END_RELATIVE_LEVEL = 0.45;
export const DEFAULT_OPENAI_REALTIME_DELAY: OpenaiRealtimeDelay = "high";
export const DEFAULT_OPENAI_REALTIME_CHUNK_MS = 2000;
export const DEFAULT_INTERRUPT_START_LEVEL = 1.5;
export const DEFAULT_TTS_PLAYBACK_RATE = 1;

export const DEFAULT_SETTINGS: Readonly<PageSettings> = Object.freeze({
  deepgramApiKey: "",
  openaiApiKey: "",
  cartesiaApiKey: "",
  cartesiaVoiceId: "",
  elevenlabsApiKey: "",
  elevenlabsVoiceId: DEFAULT_ELEVENLABS_VOICE_ID,
  hermesBaseUrl: DEFAULT_HERMES_BASE_URL,
  hermesSecret: "",
  replySecret: "",
  realtimeSttProvider: DEFAULT_STT_PROVIDER,
  ttsProvider: DEFAULT_TTS_PROVIDER,
  elevenlabsSttInputMode: DEFAULT_STT_INPUT_MODE,
  openaiSttInputMode: DEFAULT_STT_INPUT_MODE,
  deepgramSttInputMode: "captured",
  conversationLocale: DEFAULT_CONVERSATION_LOCALE,
  themeMode: DEFAULT_THEME_MODE,
  vadStartLevel: DEFAULT_VAD_START_LEVEL,
  vadStopLevel: DEFAULT_VAD_STOP_LEVEL,
  microphoneInputVolume: DEFAULT_MICROPHONE_INPUT_VOLUME,
  ttsOutputVolume: DEFAULT_TTS_OUTPUT_VOLUME,
  speechEndDelayMs: DEFAULT_SPEECH_END_DELAY_MS,
  maxSpeechLengthMs: DEFAULT_MAX_SPEECH_LENGTH_MS,
  speechEndRelativeLevel: DEFAULT_SPEECH_END_RELATIVE_LEVEL,
  openaiRealtimeDelay: DEFAULT_OPENAI_REALTIME_DELAY,
  openaiRealtimeChunkMs: DEFAULT_OPENAI_REALTIME_CHUNK_MS,
  interruptStartLevel: DEFAULT_INTERRUPT_START_LEVEL,
  showSpeechTimeoutGauge: true,
  showSpeechEndCountdown: true,
  pauseOtherMediaOnSpeech: true,
  sendNonSpeechSoundsToAgent: false,
  echoGuardEnabled: false,
  ttsPlaybackRate: DEFAULT_TTS_PLAYBACK_RATE,
});

export function defaultSettings(): PageSettings {
  return { ...DEFAULT_SETTINGS };
}

// ---------------------------------------------------------------------------
// Normalisers: never refuse a value, always give one to hold and send.

/** A finite number from a number or a numeric text, else NaN (absent, null, blank, NaN, infinities). */
function asFiniteNumber(value: unknown): number {
  let number = Number.NaN;
  if (typeof value === "number") number = value;
  else if (typeof value === "string" && value.trim() !== "") number = Number(value);
  return Number.isFinite(number) ? number : Number.NaN;
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** Half goes up; dividing by the step's inverse keeps 1.1 and 1.15 exact enough to compare. */
function roundToStep(value: number, step: number): number {
  const inverse = 1 / step;
  return Number.isInteger(inverse) ? Math.round(value * inverse) / inverse : Math.round(value / step) * step;
}

function numberOr(value: unknown, fallback: number, shape: (finite: number) => number): number {
  const number = asFiniteNumber(value);
  return Number.isNaN(number) ? fallback : shape(number);
}

function startLevelOrDefault(startLevel: unknown): number {
  const number = asFiniteNumber(startLevel);
  return Number.isNaN(number) ? DEFAULT_VAD_START_LEVEL : number;
}

/** A stored 1400 is an old default and reads as 2000, so 1400 itself cannot be kept. */
export function normalizeSpeechEndDelayMs(value: unknown): number {
  return numberOr(value, DEFAULT_SPEECH_END_DELAY_MS, (n) => (n === 1400 ? DEFAULT_SPEECH_END_DELAY_MS : clamp(n, 700, 3000)));
}

export function normalizeMaxSpeechLengthMs(value: unknown): number {
  return numberOr(value, DEFAULT_MAX_SPEECH_LENGTH_MS, (n) => clamp(n, 30000, 120000));
}

export function normalizeSpeechEndRelativeLevel(value: unknown): number {
  return numberOr(value, DEFAULT_SPEECH_END_RELATIVE_LEVEL, (n) => clamp(n, 0.2, 0.8));
}

export function normalizeMicrophoneInputVolume(value: unknown): number {
  return numberOr(value, DEFAULT_MICROPHONE_INPUT_VOLUME, (n) => clamp(Math.round(n), 10, 150));
}

export function normalizeTtsPlaybackRate(value: unknown): number {
  return numberOr(value, DEFAULT_TTS_PLAYBACK_RATE, (n) => clamp(roundToStep(n, 0.05), 0.7, 1.5));
}

export function normalizeTtsOutputVolume(value: unknown): number {
  return numberOr(value, DEFAULT_TTS_OUTPUT_VOLUME, (n) => clamp(Math.round(n), 0, 200));
}

export function normalizeVadStartLevel(value: unknown): number {
  return numberOr(value, DEFAULT_VAD_START_LEVEL, (n) => clamp(n, 0.05, 5));
}

/** Kept below the start level so that silence can be told from speech. */
export function normalizeVadStopLevel(value: unknown, startLevel: unknown = DEFAULT_VAD_START_LEVEL): number {
  const start = startLevelOrDefault(startLevel);
  return numberOr(value, DEFAULT_VAD_STOP_LEVEL, (n) => Math.min(Math.max(0.05, start * 0.82), Math.max(0, n)));
}

/** Kept well above the start level so that a spoken reply's echo does not interrupt it. */
export function normalizeInterruptStartLevel(value: unknown, startLevel: unknown = DEFAULT_VAD_START_LEVEL): number {
  const start = startLevelOrDefault(startLevel);
  return numberOr(value, DEFAULT_INTERRUPT_START_LEVEL, (n) => Math.min(12, Math.max(start * 1.5, n)));
}

export function normalizeOpenaiRealtimeChunkMs(value: unknown): number {
  return numberOr(value, DEFAULT_OPENAI_REALTIME_CHUNK_MS, (n) => clamp(roundToStep(n, 100), 1000, 3000));
}

const OPENAI_REALTIME_DELAYS: readonly OpenaiRealtimeDelay[] = ["minimal", "low", "medium", "high", "xhigh"];

export function normalizeOpenaiRealtimeDelay(value: unknown): OpenaiRealtimeDelay {
  return OPENAI_REALTIME_DELAYS.find((delay) => delay === value) ?? DEFAULT_OPENAI_REALTIME_DELAY;
}

/** Deepgram only takes captured turns. */
export function normalizeSttInputMode(provider: unknown, mode: unknown): SttInputMode {
  if (provider === "deepgram") return "captured";
  return mode === "realtime" || mode === "captured" ? mode : DEFAULT_STT_INPUT_MODE;
}

/** The settings page offers only the table's locales for its provider; anything else becomes "auto". */
export function offeredLocale(provider: string, locale: string): string {
  return languagesForProvider(provider).some((row) => row.locale === locale) ? locale : AUTO_LOCALE;
}

// ---------------------------------------------------------------------------
// Reply secret.

export type RandomFill = (bytes: Uint8Array<ArrayBuffer>) => Uint8Array;

const cryptoFill: RandomFill = (bytes) => globalThis.crypto.getRandomValues(bytes);

/** 32 random bytes as 64 lowercase hex digits. */
export function createReplySecret(fill: RandomFill = cryptoFill): string {
  const bytes = fill(new Uint8Array(32));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// ---------------------------------------------------------------------------
// The held values and what the page knows of the store.

/**
 * A page's copy of the settings. `known` marks the keys the page has read from
 * a load or changed itself: a merge save sends only those, so a page whose load
 * failed (or stopped part-way) never writes its defaults over the stored record.
 */
export interface SettingsState {
  values: PageSettings;
  known: Partial<Record<SettingKey, boolean>>;
}

export function createSettingsState(values: PageSettings = defaultSettings()): SettingsState {
  return { values, known: {} };
}

/** A change made by the page (a field, a generated secret): held and written by the next merge save. */
export function setSetting<K extends SettingKey>(state: SettingsState, key: K, value: PageSettings[K]): void {
  state.values[key] = value;
  state.known[key] = true;
}

// ---------------------------------------------------------------------------
// The two commands.

export async function loadSettings(port: CommandPort = bridgePort): Promise<ProviderSettingsRecord> {
  return port.invoke<ProviderSettingsRecord>("load_provider_settings", {});
}

/** The core replaces the stored record whole, so the record must be complete. */
export async function saveSettings(record: ProviderSettingsRecord, port: CommandPort = bridgePort): Promise<void> {
  await port.invoke<null>("save_provider_settings", { settings: record });
}

// ---------------------------------------------------------------------------
// Reading a loaded record.

export interface ReadOptions {
  port?: CommandPort;
  /** Settings page only: takes `themeMode` in and applies it at once. */
  readThemeMode?: boolean;
  applyTheme?: (mode: string) => void;
  /** A stored microphone volume, normalised; awaited before the read goes on. */
  applyMicrophoneVolume?: (volumePercent: number) => Promise<void> | void;
  /** Settings page only: asked when no microphone volume is stored; a number is held. */
  readSystemInputVolume?: () => Promise<unknown> | unknown;
  random?: RandomFill;
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

function booleanOr(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

function isStoredNumber(value: unknown): boolean {
  return typeof value === "number" && Number.isFinite(value);
}

/**
 * Takes a loaded record into the held state, step by step in the fixed order.
 * A blank reply secret is replaced and saved at once; only a load that
 * answered reaches here (a failed one throws and changes nothing). A failing step (that
 * save, or a page hook) does not stop the later steps; its error is thrown
 * once every step has run, so the page holds everything it could read.
 */
export async function readLoadedSettings(
  record: Partial<ProviderSettingsRecord> | null | undefined,
  state: SettingsState,
  options: ReadOptions = {},
): Promise<void> {
  const stored = (record ?? {}) as Partial<Record<SettingKey, unknown>>;
  const { values, known } = state;
  const port = options.port ?? bridgePort;
  let firstFailure: { reason: unknown } | undefined;
  const remember = (reason: unknown) => {
    firstFailure ??= { reason };
  };
  const take = <K extends SettingKey>(key: K, value: PageSettings[K]) => {
    values[key] = value;
    known[key] = true;
  };

  for (const key of ["deepgramApiKey", "openaiApiKey", "cartesiaApiKey", "cartesiaVoiceId", "elevenlabsApiKey"] as const) {
    take(key, textOr(stored[key], ""));
  }
  take("elevenlabsVoiceId", textOr(stored.elevenlabsVoiceId, "") || DEFAULT_ELEVENLABS_VOICE_ID);
  take("hermesBaseUrl", textOr(stored.hermesBaseUrl, values.hermesBaseUrl));
  take("hermesSecret", textOr(stored.hermesSecret, ""));

  // Only a record that says its reply secret is empty (the keychain holds
  // none) gets a new one; a record without that text says nothing of the
  // store, and a save would overwrite a secret the agent still signs with.
  const replySecret = textOr(stored.replySecret, "").trim();
  if (replySecret) {
    take("replySecret", replySecret);
  } else if (typeof stored.replySecret === "string") {
    const fresh = createReplySecret(options.random);
    take("replySecret", fresh);
    try {
      await saveSettings({ ...(stored as ProviderSettingsRecord), replySecret: fresh }, port);
    } catch (reason) {
      remember(reason);
    }
  }

  take("realtimeSttProvider", textOr(stored.realtimeSttProvider, values.realtimeSttProvider));
  take("ttsProvider", textOr(stored.ttsProvider, values.ttsProvider));
  take("elevenlabsSttInputMode", normalizeSttInputMode("elevenlabs", stored.elevenlabsSttInputMode));
  take("openaiSttInputMode", normalizeSttInputMode("openai", stored.openaiSttInputMode));
  take("deepgramSttInputMode", normalizeSttInputMode("deepgram", stored.deepgramSttInputMode));
  take("conversationLocale", textOr(stored.conversationLocale, values.conversationLocale));
  take("ttsPlaybackRate", normalizeTtsPlaybackRate(stored.ttsPlaybackRate));
  take("ttsOutputVolume", normalizeTtsOutputVolume(stored.ttsOutputVolume));

  if (options.readThemeMode) {
    take("themeMode", textOr(stored.themeMode, values.themeMode));
    (options.applyTheme ?? applyThemeMode)(values.themeMode);
  }

  take("vadStartLevel", normalizeVadStartLevel(stored.vadStartLevel));
  take("vadStopLevel", normalizeVadStopLevel(stored.vadStopLevel, values.vadStartLevel));

  try {
    await readMicrophoneVolume(stored.microphoneInputVolume, state, options);
  } catch (reason) {
    remember(reason);
  }

  take("speechEndDelayMs", normalizeSpeechEndDelayMs(stored.speechEndDelayMs));
  take("maxSpeechLengthMs", normalizeMaxSpeechLengthMs(stored.maxSpeechLengthMs));
  take("speechEndRelativeLevel", normalizeSpeechEndRelativeLevel(stored.speechEndRelativeLevel));
  take("openaiRealtimeDelay", normalizeOpenaiRealtimeDelay(stored.openaiRealtimeDelay));
  take("openaiRealtimeChunkMs", normalizeOpenaiRealtimeChunkMs(stored.openaiRealtimeChunkMs));
  take("interruptStartLevel", normalizeInterruptStartLevel(stored.interruptStartLevel, values.vadStartLevel));
  take("showSpeechTimeoutGauge", booleanOr(stored.showSpeechTimeoutGauge, true));
  take("showSpeechEndCountdown", booleanOr(stored.showSpeechEndCountdown, true));
  take("pauseOtherMediaOnSpeech", booleanOr(stored.pauseOtherMediaOnSpeech, true));
  take("sendNonSpeechSoundsToAgent", booleanOr(stored.sendNonSpeechSoundsToAgent, false));
  take("echoGuardEnabled", booleanOr(stored.echoGuardEnabled, false));

  if (firstFailure) throw firstFailure.reason;
}

/**
 * A volume that was never stored stays unknown: a later merge save then keeps
 * the store's null, and no system volume is set to a value the user never chose.
 */
async function readMicrophoneVolume(storedVolume: unknown, state: SettingsState, options: ReadOptions): Promise<void> {
  if (isStoredNumber(storedVolume)) {
    const volume = normalizeMicrophoneInputVolume(storedVolume);
    state.values.microphoneInputVolume = volume;
    state.known.microphoneInputVolume = true;
    await options.applyMicrophoneVolume?.(volume);
    return;
  }
  if (!options.readSystemInputVolume) return;
  const systemVolume = await options.readSystemInputVolume();
  if (isStoredNumber(systemVolume)) state.values.microphoneInputVolume = normalizeMicrophoneInputVolume(systemVolume);
}

/** `loadSettings` then `readLoadedSettings`; a failed load leaves the held values as they were. */
export async function loadIntoState(state: SettingsState, options: ReadOptions = {}): Promise<ProviderSettingsRecord> {
  const record = await loadSettings(options.port ?? bridgePort);
  await readLoadedSettings(record, state, options);
  return record;
}

// ---------------------------------------------------------------------------
// Writing.

/** The value a save sends for one key. Levels are written against the start level as held. */
export function writtenValue<K extends SettingKey>(values: PageSettings, key: K): ProviderSettingsRecord[K] {
  return writeRule(values, key) as ProviderSettingsRecord[K];
}

function writeRule(values: PageSettings, key: SettingKey): ProviderSettingsRecord[SettingKey] {
  switch (key) {
    case "replySecret":
      return values.replySecret.trim();
    case "elevenlabsSttInputMode":
      return normalizeSttInputMode("elevenlabs", values.elevenlabsSttInputMode);
    case "openaiSttInputMode":
      return normalizeSttInputMode("openai", values.openaiSttInputMode);
    case "deepgramSttInputMode":
      return normalizeSttInputMode("deepgram", values.deepgramSttInputMode);
    case "vadStartLevel":
      return normalizeVadStartLevel(values.vadStartLevel);
    case "vadStopLevel":
      return normalizeVadStopLevel(values.vadStopLevel, values.vadStartLevel);
    case "interruptStartLevel":
      return normalizeInterruptStartLevel(values.interruptStartLevel, values.vadStartLevel);
    case "microphoneInputVolume":
      return normalizeMicrophoneInputVolume(values.microphoneInputVolume);
    case "ttsOutputVolume":
      return normalizeTtsOutputVolume(values.ttsOutputVolume);
    case "speechEndDelayMs":
      return normalizeSpeechEndDelayMs(values.speechEndDelayMs);
    case "maxSpeechLengthMs":
      return normalizeMaxSpeechLengthMs(values.maxSpeechLengthMs);
    case "speechEndRelativeLevel":
      return normalizeSpeechEndRelativeLevel(values.speechEndRelativeLevel);
    case "openaiRealtimeDelay":
      return normalizeOpenaiRealtimeDelay(values.openaiRealtimeDelay);
    case "openaiRealtimeChunkMs":
      return normalizeOpenaiRealtimeChunkMs(values.openaiRealtimeChunkMs);
    case "ttsPlaybackRate":
      return normalizeTtsPlaybackRate(values.ttsPlaybackRate);
    default:
      return values[key];
  }
}

/** All 32 keys through their writing rules. */
export function writtenRecord(values: PageSettings): ProviderSettingsRecord {
  const record = {} as Record<SettingKey, unknown>;
  for (const key of SETTING_KEYS) record[key] = writeRule(values, key);
  return record as unknown as ProviderSettingsRecord;
}

/** The held secret trimmed, or a new one (held and marked changed) when that is blank. */
export function ensureReplySecret(state: SettingsState, random?: RandomFill): string {
  const trimmed = state.values.replySecret.trim();
  if (trimmed) {
    if (trimmed !== state.values.replySecret) state.values.replySecret = trimmed;
    return trimmed;
  }
  const fresh = createReplySecret(random);
  setSetting(state, "replySecret", fresh);
  return fresh;
}

export interface SaveOptions {
  port?: CommandPort;
  random?: RandomFill;
}

/** The settings page's Save: every held value, without loading first. */
export async function fullSaveSettings(state: SettingsState, options: SaveOptions = {}): Promise<void> {
  ensureReplySecret(state, options.random);
  await saveSettings(writtenRecord(state.values), options.port ?? bridgePort);
  for (const key of SETTING_KEYS) state.known[key] = true;
}

/**
 * A save of part of the record: loads afresh and lays the page's values of
 * `keys` over it, each only when the page has read or changed it. A failed
 * load sends nothing and fails with the load's error. When `keys` includes the
 * reply secret and the page has none of its own, it adopts the stored one
 * rather than replacing it, and makes a new one only when the store has none.
 */
export async function mergeSaveSettings(
  state: SettingsState,
  keys: readonly SettingKey[],
  options: SaveOptions = {},
): Promise<void> {
  const port = options.port ?? bridgePort;
  const fresh = await loadSettings(port);
  if (keys.includes("replySecret")) settleReplySecret(state, fresh, options.random);
  const overlay: Partial<Record<SettingKey, unknown>> = {};
  for (const key of keys) {
    if (state.known[key]) overlay[key] = writeRule(state.values, key);
  }
  await saveSettings({ ...fresh, ...overlay } as ProviderSettingsRecord, port);
}

function settleReplySecret(state: SettingsState, fresh: ProviderSettingsRecord, random?: RandomFill): void {
  const storedSecret = textOr(fresh.replySecret, "").trim();
  if (!state.known.replySecret && !state.values.replySecret.trim() && storedSecret) {
    setSetting(state, "replySecret", storedSecret);
    return;
  }
  ensureReplySecret(state, random);
}

/** A save of explicit values only (the adopted agent address): fresh load, overlay, save. */
export async function saveSettingValues(
  overlay: Partial<ProviderSettingsRecord>,
  options: { port?: CommandPort } = {},
): Promise<void> {
  const port = options.port ?? bridgePort;
  const fresh = await loadSettings(port);
  await saveSettings({ ...fresh, ...overlay }, port);
}
