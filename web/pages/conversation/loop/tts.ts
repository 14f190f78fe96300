// What is missing before a reply can be synthesised.
import type { PageSettings } from "../../../shared/settings";

export type TtsSettings = Pick<PageSettings, "ttsProvider" | "cartesiaApiKey" | "cartesiaVoiceId" | "elevenlabsApiKey" | "elevenlabsVoiceId">;

/** Empty when speech synthesis is configured, else the missing item as a sentence. */
export function ttsConfigProblem(settings: TtsSettings): string {
  const blank = (value: string) => value.trim() === "";
  if (settings.ttsProvider === "cartesia") {
    if (blank(settings.cartesiaApiKey)) return "Cartesia API key is missing. Add it in Settings to enable TTS.";
    if (blank(settings.cartesiaVoiceId)) return "Cartesia voice ID is missing. Add it in Settings to enable TTS.";
    return "";
  }
  if (blank(settings.elevenlabsApiKey)) return "ElevenLabs API key is missing. Add it in Settings to enable TTS.";
  if (blank(settings.elevenlabsVoiceId)) return "ElevenLabs voice ID is missing. Add it in Settings to enable TTS.";
  return "";
}
