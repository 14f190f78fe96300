// The provider tabs' tests: each provider's transcription of a test capture,
// and its stream or speech probe, with the Test Text and Test Language fields.
import type { CommandPort } from "../../../shared/bridge";
import { deepgramLanguageCode, elevenlabsLanguageCode, openaiLanguageCode } from "../../../shared/languages";
import type { PageSettings } from "../../../shared/settings";
import type { TabOutputs } from "./outputs";
import type { TestCapture } from "./testCapture";
import type { TestInputState } from "./types";

export interface ProviderTestsPorts {
  core: CommandPort;
  /** The page's settings values: the keys and voices under test. */
  values(): PageSettings;
  outputs: Pick<TabOutputs, "run">;
  capture: Pick<TestCapture, "run">;
}

export class ProviderTests {
  constructor(
    private readonly state: TestInputState,
    private readonly ports: ProviderTestsPorts,
  ) {}

  private invoke(command: string, request: Record<string, unknown>): Promise<unknown> {
    return this.ports.core.invoke(command, { request });
  }

  transcribeWithElevenLabs(): Promise<unknown> {
    const values = this.ports.values();
    return this.ports.capture.run("elevenlabs", () =>
      this.invoke("transcribe_captured_audio_elevenlabs", {
        apiKey: values.elevenlabsApiKey,
        modelId: "scribe_v2",
        languageCode: elevenlabsLanguageCode(this.state.testLanguage),
      }),
    );
  }

  probeElevenLabsTts(): Promise<unknown> {
    const values = this.ports.values();
    return this.ports.outputs.run("elevenlabs", () =>
      this.invoke("test_elevenlabs_tts", {
        apiKey: values.elevenlabsApiKey,
        voiceId: values.elevenlabsVoiceId,
        text: this.state.testText,
        modelId: "eleven_flash_v2_5",
        outputFormat: "mp3_44100_128",
      }),
    );
  }

  probeDeepgramStream(): Promise<unknown> {
    return this.ports.outputs.run("deepgram", () =>
      this.invoke("test_deepgram_stream", {
        apiKey: this.ports.values().deepgramApiKey,
        languageCode: deepgramLanguageCode(this.state.testLanguage),
      }),
    );
  }

  transcribeWithDeepgram(): Promise<unknown> {
    return this.ports.capture.run("deepgram", () =>
      this.invoke("transcribe_captured_audio", {
        apiKey: this.ports.values().deepgramApiKey,
        languageCode: deepgramLanguageCode(this.state.testLanguage),
      }),
    );
  }

  transcribeWithOpenai(): Promise<unknown> {
    return this.ports.capture.run("openai", () =>
      this.invoke("transcribe_captured_audio_openai", {
        apiKey: this.ports.values().openaiApiKey,
        model: "gpt-4o-transcribe",
        languageCode: openaiLanguageCode(this.state.testLanguage),
      }),
    );
  }

  probeCartesiaTts(): Promise<unknown> {
    const values = this.ports.values();
    return this.ports.outputs.run("cartesia", () =>
      this.invoke("test_cartesia_tts", { apiKey: values.cartesiaApiKey, voiceId: values.cartesiaVoiceId, text: this.state.testText }),
    );
  }
}
