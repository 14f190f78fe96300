// A fake core for the voice loop's tests: per-command answers (a value, an
// error string, or a deferred answer settled later), a call log, and events.
import type { CommandArgs, CommandPort, EventPort, Unlisten } from "../../shared/bridge";

type Answer = (args: CommandArgs) => unknown;

export interface Deferred<T = unknown> {
  resolve(value: T): void;
  reject(error: string): void;
}

export interface FakeCore extends CommandPort, EventPort {
  calls: Array<{ command: string; args: CommandArgs }>;
  answer(command: string, answer: Answer | unknown): FakeCore;
  fail(command: string, error: string): FakeCore;
  /** The next calls of the command wait until the test settles them. */
  defer(command: string): Deferred[];
  emit(event: string, payload: unknown): void;
  commands(): string[];
  argsOf(command: string): CommandArgs[];
  listenerCount(): number;
}

export function settingsRecord(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    deepgramApiKey: "", openaiApiKey: "", cartesiaApiKey: "", cartesiaVoiceId: "",
    elevenlabsApiKey: "el-key", elevenlabsVoiceId: "voice-1", hermesBaseUrl: "http://127.0.0.1:8644",
    hermesSecret: "hermes-secret", replySecret: "reply-secret", realtimeSttProvider: "elevenlabs",
    ttsProvider: "elevenlabs", elevenlabsSttInputMode: "captured", openaiSttInputMode: "realtime",
    deepgramSttInputMode: "captured", conversationLocale: "ko-KR", themeMode: "dark", vadStartLevel: 0.5,
    vadStopLevel: 0.25, microphoneInputVolume: null, ttsOutputVolume: 100, speechEndDelayMs: 2000,
    maxSpeechLengthMs: 60000, speechEndRelativeLevel: 0.45, openaiRealtimeDelay: "high",
    openaiRealtimeChunkMs: 2000, interruptStartLevel: 1.5, showSpeechTimeoutGauge: true,
    showSpeechEndCountdown: true, pauseOtherMediaOnSpeech: false, sendNonSpeechSoundsToAgent: false,
    echoGuardEnabled: false, ttsPlaybackRate: 1,
    ...overrides,
  };
}

const AUDIO_STATUS = { listening: true, pushToTalkDown: false, sampleRate: null, channels: null, capturedSamples: 0 };

/** A core that answers every command the loop sends with a plausible value. */
export function createFakeCore(settings: Record<string, unknown> = settingsRecord()): FakeCore {
  const answers = new Map<string, Answer>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let stored = settings;

  const core: FakeCore = {
    calls: [],
    answer(command, answer) {
      answers.set(command, typeof answer === "function" ? (answer as Answer) : () => answer);
      return core;
    },
    fail(command, error) {
      answers.set(command, () => {
        throw error;
      });
      return core;
    },
    defer(command) {
      const list: Deferred[] = [];
      answers.set(command, () =>
        new Promise((resolve, reject) => {
          list.push({ resolve, reject });
        }),
      );
      return list;
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    commands: () => core.calls.map((call) => call.command),
    argsOf: (command) => core.calls.filter((call) => call.command === command).map((call) => call.args),
    listenerCount: () => [...listeners.values()].reduce((sum, set) => sum + set.size, 0),
    async invoke<T>(command: string, args: CommandArgs = {}): Promise<T> {
      core.calls.push({ command, args: structuredClone(args) });
      const answer = answers.get(command);
      if (!answer) throw `fake core has no answer for ${command}`;
      return (await answer(args)) as T;
    },
    async listen(event, handler): Promise<Unlisten> {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const wrapped = (payload: unknown) => (handler as (p: unknown) => void)(payload);
      set.add(wrapped);
      return () => set.delete(wrapped);
    },
  };
  core
    .answer("load_provider_settings", () => structuredClone(stored))
    .answer("save_provider_settings", (args: CommandArgs) => {
      stored = structuredClone(args.settings as Record<string, unknown>);
      return null;
    })
    .answer("start_callback_server", {
      host: "127.0.0.1", port: 8645, healthUrl: "http://127.0.0.1:8645/health", replyUrl: "http://127.0.0.1:8645/reply",
    })
    .answer("start_listening", { ...AUDIO_STATUS, sampleRate: 48000, channels: 1 })
    .answer("stop_listening", { ...AUDIO_STATUS, listening: false })
    .answer("clear_captured_audio", AUDIO_STATUS)
    .answer("register_push_to_talk_shortcut", { shortcut: "CommandOrControl+Shift+Backslash", registered: true })
    .answer("get_recent_audio_level", { rms: 0 })
    .answer("push_to_talk", (args: CommandArgs) => ({ ...AUDIO_STATUS, pushToTalkDown: args.down === true }))
    .answer("pause_other_media", { platform: "macos", attempted: true, detail: "sent pause" })
    .answer("set_system_input_volume", { available: true, volumePercent: 70, detail: "Using macOS input volume" })
    .answer("clear_callback_replies", null)
    .answer("get_callback_replies", [])
    .answer("send_hermes_test_turn", { url: "http://127.0.0.1:8644/webhooks/orvane", status: 202, accepted: true, responsePreview: "accepted" })
    .answer("transcribe_captured_audio_elevenlabs", { transcript: "hello there friend", languageCode: "kor", audioBytes: 3200 })
    .answer("transcribe_captured_audio_openai", { transcript: "hello there friend", model: "gpt-4o-transcribe", audioBytes: 3200 })
    .answer("transcribe_captured_audio", { transcript: "hello there friend", confidence: 0.9, audioBytes: 3200 })
    .answer("transcribe_live_audio_elevenlabs", { transcript: "hello there friend", languageCode: "kor", audioBytes: 3200 })
    .answer("transcribe_live_audio_openai", { transcript: "hello there friend", model: "gpt-realtime-whisper", audioBytes: 3200 });
  return core;
}
