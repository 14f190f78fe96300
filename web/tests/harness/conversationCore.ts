// The fake core's answers a conversation-page test needs to reach a ready
// stage, shared by the page tests of the conversation page.
import type { PageSession } from "./index";
import type { FakeCore } from "./fakeCore";

export const CONVERSATION_SETTINGS = {
  deepgramApiKey: "", openaiApiKey: "", cartesiaApiKey: "", cartesiaVoiceId: "", elevenlabsApiKey: "", elevenlabsVoiceId: "",
  hermesBaseUrl: "http://127.0.0.1:8644", hermesSecret: "hermes-secret", replySecret: "reply-secret",
  realtimeSttProvider: "elevenlabs", ttsProvider: "elevenlabs", elevenlabsSttInputMode: "captured", openaiSttInputMode: null,
  deepgramSttInputMode: null, conversationLocale: "en-US", themeMode: null, vadStartLevel: 0.5, vadStopLevel: 0.25,
  microphoneInputVolume: null, ttsOutputVolume: null, speechEndDelayMs: 700, maxSpeechLengthMs: null,
  speechEndRelativeLevel: null, openaiRealtimeDelay: null, openaiRealtimeChunkMs: null, interruptStartLevel: null,
  showSpeechTimeoutGauge: null, showSpeechEndCountdown: null, pauseOtherMediaOnSpeech: false,
  sendNonSpeechSoundsToAgent: null, echoGuardEnabled: null, ttsPlaybackRate: null,
};

export const MIC_STATUS = { listening: true, pushToTalkDown: false, sampleRate: null, channels: null, capturedSamples: 0 };

export interface ConversationStart {
  settings?: Record<string, unknown>;
  /** Fields of `start_listening`'s answer beside the 48 kHz mono stream. */
  listening?: Partial<typeof MIC_STATUS>;
}

/** Settings, callback server, microphone, shortcut and push-to-talk; returns the core for more handlers. */
export function answerConversationStart(core: FakeCore, start: ConversationStart = {}): FakeCore {
  return core
    .handle("load_provider_settings", start.settings ?? CONVERSATION_SETTINGS)
    .handle("save_provider_settings", null)
    .handle("start_callback_server", { host: "127.0.0.1", port: 8645, healthUrl: "http://127.0.0.1:8645/health", replyUrl: "http://127.0.0.1:8645/reply" })
    .handle("start_listening", { ...MIC_STATUS, sampleRate: 48000, channels: 1, ...start.listening })
    .handle("clear_captured_audio", MIC_STATUS)
    .handle("register_push_to_talk_shortcut", { shortcut: "CommandOrControl+Shift+Backslash", registered: true })
    .handle("get_recent_audio_level", { rms: 0 })
    .handle("push_to_talk", (args: Record<string, unknown>) => ({ ...MIC_STATUS, pushToTalkDown: args.down === true }));
}

/**
 * 600 ms of speech, then silence: what the armed loop hears of one spoken
 * turn. The level poll reads the same level as the events, so a poll answered
 * between two events cannot cut the speech short.
 */
export async function speakThenFallSilent(session: PageSession): Promise<void> {
  const { core } = session;
  core.handle("get_recent_audio_level", { rms: 0.03 });
  for (let step = 0; step < 6; step++) {
    await core.emit("audio.level", { rms: 0.03 });
    await session.advance(100);
  }
  core.handle("get_recent_audio_level", { rms: 0.0005 });
  await core.emit("audio.level", { rms: 0.0005 });
}
