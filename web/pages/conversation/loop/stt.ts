// Which speech-to-text command a turn uses, and the request record it sends.
import { deepgramLanguageCode, elevenlabsLanguageCode, openaiLanguageCode } from "../../../shared/languages";
import {
  normalizeOpenaiRealtimeChunkMs,
  normalizeOpenaiRealtimeDelay,
  normalizeSttInputMode,
  type PageSettings,
} from "../../../shared/settings";

export type SttSettings = Pick<
  PageSettings,
  | "realtimeSttProvider"
  | "elevenlabsSttInputMode"
  | "openaiSttInputMode"
  | "deepgramSttInputMode"
  | "conversationLocale"
  | "elevenlabsApiKey"
  | "openaiApiKey"
  | "deepgramApiKey"
  | "openaiRealtimeDelay"
  | "openaiRealtimeChunkMs"
>;

const PROVIDER_LABELS: Record<string, string> = {
  elevenlabs: "ElevenLabs",
  deepgram: "Deepgram",
  openai: "OpenAI",
  cartesia: "Cartesia",
};

export function providerLabel(provider: string): string {
  return PROVIDER_LABELS[provider] ?? provider;
}

export function isLiveCapable(provider: string): boolean {
  return provider === "openai" || provider === "elevenlabs";
}

export function inputModeOf(settings: SttSettings, provider: string): string {
  if (provider === "elevenlabs") return normalizeSttInputMode(provider, settings.elevenlabsSttInputMode);
  if (provider === "openai") return normalizeSttInputMode(provider, settings.openaiSttInputMode);
  return "captured";
}

/** Live transcription runs while the gate is open only for a live-capable provider in realtime mode. */
export function liveModeOf(settings: SttSettings): boolean {
  const provider = settings.realtimeSttProvider;
  return isLiveCapable(provider) && inputModeOf(settings, provider) === "realtime";
}

export function liveCommandFor(provider: string): string | null {
  if (provider === "elevenlabs") return "transcribe_live_audio_elevenlabs";
  if (provider === "openai") return "transcribe_live_audio_openai";
  return null;
}

export function capturedCommandFor(provider: string): string {
  if (provider === "elevenlabs") return "transcribe_captured_audio_elevenlabs";
  if (provider === "openai") return "transcribe_captured_audio_openai";
  return "transcribe_captured_audio";
}

/** The request record of a transcription command; a live turn id asks for the live-style record. */
export function buildSttRequest(settings: SttSettings, turnId: string | null): Record<string, unknown> {
  const provider = settings.realtimeSttProvider;
  const locale = settings.conversationLocale;
  if (provider === "elevenlabs") {
    return {
      apiKey: settings.elevenlabsApiKey,
      modelId: turnId ? "scribe_v2_realtime" : "scribe_v2",
      languageCode: elevenlabsLanguageCode(locale),
      turnId,
    };
  }
  if (provider === "openai") {
    return {
      apiKey: settings.openaiApiKey,
      model: inputModeOf(settings, provider) === "captured" ? "gpt-4o-transcribe" : "gpt-realtime-whisper",
      languageCode: openaiLanguageCode(locale),
      transcriptionDelay: normalizeOpenaiRealtimeDelay(settings.openaiRealtimeDelay),
      liveChunkMs: normalizeOpenaiRealtimeChunkMs(settings.openaiRealtimeChunkMs),
      turnId,
    };
  }
  return { apiKey: settings.deepgramApiKey, languageCode: deepgramLanguageCode(locale) };
}

export interface TranscriptResult {
  transcript?: string | null;
}

export function transcriptOf(result: unknown): string {
  const transcript = (result as TranscriptResult | null | undefined)?.transcript;
  return typeof transcript === "string" ? transcript.trim() : "";
}
