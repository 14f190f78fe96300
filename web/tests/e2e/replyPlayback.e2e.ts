// A spoken reply in the real browser: the fake core synthesises a short WAV
// file, the page plays it through a media element, and the loop listens again
// 1,200 ms after it has ended. The media element plays in real time; the
// page's timers (the barge-in monitor, the re-arm) run on Playwright's clock,
// which only the test moves.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type FakeCore, type Harness } from "../harness";
import { MIC_STATUS as STATUS, answerConversationStart } from "../harness/conversationCore";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const SETTINGS = {
  deepgramApiKey: "", openaiApiKey: "", cartesiaApiKey: "", cartesiaVoiceId: "", elevenlabsApiKey: "el-key",
  elevenlabsVoiceId: "voice-1", hermesBaseUrl: "http://127.0.0.1:8644", hermesSecret: "hermes-secret",
  replySecret: "reply-secret", realtimeSttProvider: "elevenlabs", ttsProvider: "elevenlabs",
  elevenlabsSttInputMode: "captured", openaiSttInputMode: null, deepgramSttInputMode: null, conversationLocale: "en-US",
  themeMode: null, vadStartLevel: 0.5, vadStopLevel: 0.25, microphoneInputVolume: null, ttsOutputVolume: 150,
  speechEndDelayMs: null, maxSpeechLengthMs: null, speechEndRelativeLevel: null, openaiRealtimeDelay: null,
  openaiRealtimeChunkMs: null, interruptStartLevel: null, showSpeechTimeoutGauge: null, showSpeechEndCountdown: null,
  pauseOtherMediaOnSpeech: false, sendNonSpeechSoundsToAgent: null, echoGuardEnabled: true, ttsPlaybackRate: null,
};
const TONE_MS = 700;
const LONG_TONE_MS = 30_000;

const tone = (i: number, amplitude: number) => Math.round(amplitude * Math.sin((2 * Math.PI * 440 * i) / 16_000));

/** A mono 16-bit WAV file of a 440 Hz tone, at 16 kHz unless another rate is given. */
function toneWav(ms: number, rate = 16_000): number[] {
  const samples = Math.round((rate * ms) / 1000);
  const data = Buffer.alloc(44 + samples * 2);
  data.write("RIFF", 0, "ascii");
  data.writeUInt32LE(36 + samples * 2, 4);
  data.write("WAVEfmt ", 8, "ascii");
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write("data", 36, "ascii");
  data.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) data.writeInt16LE(tone((i * 16_000) / rate, 8000), 44 + i * 2);
  return Array.from(data);
}

// Runs in the page before its scripts: notes what the media elements and the audio graph were asked to do.
function watchAudio(): void {
  const seen = { played: [] as Array<Record<string, unknown>>, gains: [] as number[], decoded: [] as Array<[number, number]> };
  (window as unknown as { __replyAudio: typeof seen }).__replyAudio = seen;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
    const entry: Record<string, unknown> = { rate: this.playbackRate, volume: this.volume, ended: false };
    seen.played.push(entry);
    (window as unknown as { __replyElement: HTMLMediaElement }).__replyElement = this;
    this.addEventListener("ended", () => (entry.ended = true));
    return play.call(this);
  };
  const connect = AudioNode.prototype.connect as (this: AudioNode, ...args: unknown[]) => unknown;
  AudioNode.prototype.connect = function (this: AudioNode, ...args: unknown[]) {
    if (this instanceof MediaElementAudioSourceNode && args[0] instanceof GainNode) seen.gains.push(args[0].gain.value);
    return connect.apply(this, args);
  } as typeof AudioNode.prototype.connect;
  const decode = BaseAudioContext.prototype.decodeAudioData as (this: BaseAudioContext, data: ArrayBuffer) => Promise<AudioBuffer>;
  BaseAudioContext.prototype.decodeAudioData = function (this: BaseAudioContext, data: ArrayBuffer) {
    return decode.call(this, data).then((buffer) => {
      seen.decoded.push([buffer.sampleRate, buffer.length]);
      return buffer;
    });
  } as typeof BaseAudioContext.prototype.decodeAudioData;
}

function coreAnswers(core: FakeCore): void {
  answerConversationStart(core, { settings: SETTINGS })
    .handle("get_captured_audio", { sampleRate: 16000, channels: 1, samples: [] })
    .handle("synthesize_elevenlabs_tts", { contentType: "audio/wav", bytes: toneWav(TONE_MS) });
}

describe("a spoken reply", () => {
  it("plays the synthesised WAV in the browser and re-arms 1,200 ms after it ends", async () => {
    const session = await harness.openPage({
      path: "/",
      clock: true,
      beforeLoad: async (page, core) => {
        coreAnswers(core);
        await page.addInitScript(watchAudio);
      },
    });
    const { page, core } = session;
    const gate: Array<{ down: unknown }> = [];
    core.handle("push_to_talk", (args: Record<string, unknown>) => {
      gate.push({ down: args.down });
      return { ...STATUS, pushToTalkDown: args.down === true };
    });
    await page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();

    await core.emit("agent.reply", { kind: "final", turn_id: null, text: "A short answer", detail: null, code: null, message: null, usage: null });
    const request = (await core.waitForCall("synthesize_elevenlabs_tts")).request as Record<string, unknown>;
    expect(request).toMatchObject({ text: "A short answer", modelId: "eleven_flash_v2_5", outputFormat: "mp3_44100_128" });
    await page.locator(".voice-state strong", { hasText: "Speaking" }).waitFor();
    // While it plays the barge-in gate is open and its monitor reads the capture.
    await session.advanceUntil(() => core.callsOf("get_captured_audio").length > 0, 100, 2_000);

    // The reply plays to its end in real time; meanwhile the page's time stands still.
    await page.locator(".voice-state strong", { hasText: "Speaking" }).waitFor({ state: "detached" });
    await session.settle();
    const closed = gate.length;
    expect(gate.at(-1)?.down).toBe(false);
    const waited = await session.advanceUntil(() => gate.length > closed, 100, 3_000);
    expect(gate[closed].down).toBe(true);
    expect(waited).toBeGreaterThanOrEqual(1_200);
    expect(waited).toBeLessThanOrEqual(1_300);
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();

    // Played to its end at full element volume through a gain of 1.5, and decoded at 16 kHz for the echo guard.
    const seen = await page.evaluate(() => (window as unknown as { __replyAudio: unknown }).__replyAudio);
    expect(seen).toEqual({ played: [{ rate: 1, volume: 1, ended: true }], gains: [1.5], decoded: [[16_000, (16_000 * TONE_MS) / 1000]] });
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("says so when the synthesised bytes are not audio, and listens again 1,200 ms later", async () => {
    const session = await harness.openPage({
      path: "/",
      clock: true,
      beforeLoad: async (page, core) => {
        coreAnswers(core);
        await page.addInitScript(watchAudio);
        core.handle("synthesize_elevenlabs_tts", { contentType: "audio/mpeg", bytes: Array.from(Buffer.from("<html>rate limited</html>")) });
      },
    });
    const { page, core } = session;
    await page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    // The HTML standard fires the element's error event before play() rejects, and so does the
    // desktop window's engine; Chromium delivers the rejection first, so here it is held back
    // until the error event has been handled.
    await page.evaluate(() => {
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
        const element = this;
        let failed = element.error !== null;
        let rejectLate: (() => void) | null = null;
        element.addEventListener("error", () => {
          failed = true;
          rejectLate?.();
        });
        return play.call(element).catch(
          (error: DOMException) =>
            new Promise<void>((_, reject) => {
              if (failed || error.name !== "NotSupportedError") reject(error);
              else rejectLate = () => reject(error);
            }),
        );
      };
    });
    const pushes = () => core.callsOf("push_to_talk").length;
    await core.emit("agent.reply", { kind: "final", turn_id: null, text: "A short answer", detail: null, code: null, message: null, usage: null });
    const toast = page.locator("aside.settings-toast.error");
    await toast.waitFor();
    expect(await toast.textContent()).toMatch(/^Audio playback failed: \S/);
    expect(await page.locator(".voice-state strong").textContent()).not.toBe("Speaking");

    await session.settle();
    const closed = pushes();
    const waited = await session.advanceUntil(() => pushes() > closed, 100, 3_000);
    expect(core.callsOf("push_to_talk").at(-1)?.down).toBe(true);
    expect(waited).toBeGreaterThanOrEqual(1_200);
    expect(waited).toBeLessThanOrEqual(1_300);
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    await session.close();
  });

  it("is interrupted by a user who talks over it, and not by its own sound coming back", async () => {
    let hearing: "echo" | "voice" = "echo";
    let seed = 7;
    const noise = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * 2 - 1;
    // Both at about level 4: above the barge-in threshold of 3, below the never-echo level of 5.4.
    const captured = () =>
      Array.from({ length: 10_400 }, (_, i) => (hearing === "echo" ? tone(i + 57, 1850) : Math.round(2400 * noise())));
    const session = await harness.openPage({
      path: "/",
      clock: true,
      beforeLoad: async (page, core) => {
        coreAnswers(core);
        await page.addInitScript(watchAudio);
        // Long enough that the reply is still playing however slowly the machine runs the steps below
        // (at 8 kHz, to keep the file small; the page decodes it to 16 kHz for the echo guard).
        core.handle("synthesize_elevenlabs_tts", { contentType: "audio/wav", bytes: toneWav(LONG_TONE_MS, 8_000) });
        core.handle("get_captured_audio", () => ({ sampleRate: 16000, channels: 1, samples: captured() }));
      },
    });
    const { page, core } = session;
    await page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    await core.emit("agent.reply", { kind: "final", turn_id: null, text: "A long answer", detail: null, code: null, message: null, usage: null });
    await page.locator(".voice-state strong", { hasText: "Speaking" }).waitFor();
    // Before 730 ms of playback the guard has too little of the reply to compare with.
    await page.waitForFunction(() => ((window as unknown as { __replyElement?: HTMLMediaElement }).__replyElement?.currentTime ?? 0) > 1);
    const speaking = async () => (await page.locator(".voice-state strong").textContent()) === "Speaking";
    /** Loud input for this long of the page's time, or until the reply stops. */
    const loudFor = async (ms: number) => {
      core.handle("get_recent_audio_level", { rms: 0.042 });
      for (let passed = 0; passed < ms && (await speaking()); passed += 100) {
        await core.emit("audio.level", { rms: 0.042 });
        await session.advance(100);
      }
    };

    const clearsBefore = core.callsOf("clear_captured_audio").length;
    await loudFor(1_500);
    expect(await speaking()).toBe(true);
    expect(core.callsOf("clear_captured_audio").length).toBeGreaterThan(clearsBefore);
    const pushesBefore = core.callsOf("push_to_talk").length;

    hearing = "voice";
    await loudFor(4_000);
    await page.locator(".voice-state strong", { hasText: "Speaking" }).waitFor({ state: "detached" });
    core.handle("get_recent_audio_level", { rms: 0 });
    await session.advanceUntil(() => core.callsOf("push_to_talk").length >= pushesBefore + 2, 50, 2_000);
    expect(core.callsOf("push_to_talk").slice(pushesBefore).map((args) => args.down)).toEqual([false, true]);
    // Stopped by the user's voice, not played out.
    const seen = await page.evaluate(() => (window as unknown as { __replyAudio: { played: Array<{ ended: boolean }> } }).__replyAudio);
    expect(seen.played.map((entry) => entry.ended)).toEqual([false]);
    expect(session.errors).toEqual([]);
    await session.close();
  });
});
