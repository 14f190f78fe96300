// The voice loop speaking replies and being interrupted, with fake timers, a
// fake player and a fake decoder.
import { describe, expect, it, vi } from "vitest";
import type { AudioOutputPort, GainPath, ReplyMedia } from "../../pages/conversation/loop/playback";
import { INTERRUPTED_STATUS, TTS_FAILED_STATUS, TTS_NOT_CONFIGURED_STATUS } from "../../pages/conversation/loop/VoiceLoop";
import { createFakeCore, settingsRecord, type FakeCore } from "./fakeCore";
import { fakeClockPerTest, armedLoop, holdLevel, settle, type LoopFixture } from "./loopFixture";
import { echoCapture, toPcm, voiceLike } from "./signals";

class FakeMedia implements ReplyMedia {
  volume = 1;
  currentTime = 0;
  released = false;
  playFailure: unknown = null;
  /** Set: play() waits, as it does while the element loads its source. */
  holdPlay = false;
  private refusePlay: ((error: unknown) => void) | null = null;
  private beginPlaying: (() => void) | null = null;
  private handlers: { ended: () => void; error: () => void } | null = null;
  constructor(readonly url: string, readonly playbackRate: number) {}
  async play(): Promise<void> {
    if (this.playFailure) throw this.playFailure;
    if (this.holdPlay) {
      await new Promise<void>((begin, refuse) => {
        this.beginPlaying = begin;
        this.refusePlay = refuse;
      });
    }
  }
  /** The held element has loaded its source: play() resolves. */
  startPlaying(): void {
    this.beginPlaying?.();
  }
  setHandlers(ended: () => void, error: () => void): void {
    this.handlers = { ended, error };
  }
  removeHandlers(): void {
    this.handlers = null;
  }
  release(): void {
    this.released = true;
  }
  end(): void {
    this.handlers?.ended();
  }
  fail(): void {
    this.handlers?.error();
  }
  /** A source the element cannot play: its error event, then play()'s rejection, as the media element orders them. */
  failToStart(error: unknown): void {
    this.fail();
    this.refusePlay?.(error);
  }
}

class FakeOutput implements AudioOutputPort {
  media: FakeMedia[] = [];
  urls: Array<[string, number[]]> = [];
  revoked: string[] = [];
  gains: number[] = [];
  disconnected = 0;
  nextPlayFailure: unknown = null;
  holdPlay = false;
  createObjectUrl(bytes: Uint8Array, contentType: string): string {
    this.urls.push([contentType, Array.from(bytes)]);
    return `blob:${this.urls.length}`;
  }
  revokeObjectUrl(url: string): void {
    this.revoked.push(url);
  }
  createMedia(url: string, playbackRate: number): ReplyMedia {
    const media = new FakeMedia(url, playbackRate);
    media.playFailure = this.nextPlayFailure;
    media.holdPlay = this.holdPlay;
    this.media.push(media);
    return media;
  }
  boost = async (_media: ReplyMedia, gain: number): Promise<GainPath> => {
    this.gains.push(gain);
    return { disconnect: () => void (this.disconnected += 1) };
  };
  get current(): FakeMedia {
    return this.media[this.media.length - 1];
  }
}

const REPLY_AUDIO = voiceLike(6, 140, 1);
const SYNTHESIZED = { contentType: "audio/mpeg", bytes: [73, 68, 51] };

interface Setup {
  fixture: LoopFixture;
  core: FakeCore;
  output: FakeOutput;
}

let fixture: LoopFixture | undefined;
fakeClockPerTest(() => {
  fixture?.dispose();
  fixture = undefined;
});

async function speakingLoop(settings: Record<string, unknown> = {}, decoded: Float32Array | null = REPLY_AUDIO): Promise<Setup> {
  const core = createFakeCore(settingsRecord(settings));
  core.answer("synthesize_elevenlabs_tts", SYNTHESIZED).answer("synthesize_cartesia_tts", { contentType: "", bytes: [82] });
  core.answer("get_captured_audio", { sampleRate: 16000, channels: 1, samples: [] });
  const output = new FakeOutput();
  const replyDecoder = { decode: vi.fn(async () => decoded) };
  fixture = await armedLoop(core, { audioOutput: output, replyDecoder });
  return { fixture, core, output };
}

const reply = (text: string) => ({ kind: "final", turn_id: null, text, detail: null, code: null, message: null, usage: null });

async function replyArrives({ fixture }: Setup, text = "Here is the plan for today"): Promise<void> {
  await fixture.loop.handleReply(reply(text), text);
  await settle();
}

/** A capture whose newest 0.5 s has this level (in page units). */
function captureAt(level: number): number[] {
  const amplitude = Math.round((level / 100) * 32768);
  return Array.from({ length: 8000 }, (_, i) => (i % 2 ? amplitude : -amplitude));
}

/** The microphone at this level, in the level events and in the captured audio alike. */
async function talk(setup: Setup, level: number, ms: number): Promise<void> {
  setup.core.answer("get_captured_audio", { sampleRate: 16000, channels: 1, samples: captureAt(level) });
  await holdLevel(setup.fixture, level, ms);
}

const pushes = (core: FakeCore) => core.argsOf("push_to_talk").map((args) => args.down);

describe("speaking a reply", () => {
  it("synthesises, plays at the set rate, listens for barge-in, and re-arms 1,200 ms after the end", async () => {
    const setup = await speakingLoop({ ttsPlaybackRate: 1.23 });
    const { core, output } = setup;
    await replyArrives(setup);
    expect(core.argsOf("synthesize_elevenlabs_tts")).toEqual([
      { request: { apiKey: "el-key", voiceId: "voice-1", text: "Here is the plan for today", modelId: "eleven_flash_v2_5", outputFormat: "mp3_44100_128" } },
    ]);
    expect(output.urls).toEqual([["audio/mpeg", [73, 68, 51]]]);
    expect(output.current).toMatchObject({ url: "blob:1", playbackRate: 1.25, volume: 1 });
    const { state } = setup.fixture.loop;
    expect(state).toMatchObject({ replying: true, bargeInOpen: true, gateOpen: true, gateState: "interrupt listening" });
    expect(pushes(core)).toEqual([true, false, true]);

    output.current.end();
    await settle();
    expect(state).toMatchObject({ replying: false, bargeInOpen: false, gateOpen: false });
    expect(output.current.released).toBe(true);
    expect(output.revoked).toEqual(["blob:1"]);
    expect(state.lastPlaybackEndAt).toBe(Date.now());
    await settle(1199);
    expect(pushes(core)).toEqual([true, false, true, false]);
    await settle(1);
    expect(pushes(core)).toEqual([true, false, true, false, true]);
    expect(state.gateState).toBe("armed");
  });

  it("asks Cartesia for a WAV file when it is the provider, and plays an unnamed type as MP3", async () => {
    const setup = await speakingLoop({ ttsProvider: "cartesia", cartesiaApiKey: "ca-key", cartesiaVoiceId: "ca-voice" });
    await replyArrives(setup, "Hi");
    expect(setup.core.argsOf("synthesize_cartesia_tts")).toEqual([
      { request: { apiKey: "ca-key", voiceId: "ca-voice", text: "Hi", modelId: "sonic-3", outputFormat: "wav" } },
    ]);
    expect(setup.output.urls).toEqual([["audio/mpeg", [82]]]);
  });

  it.each([
    [{ ttsProvider: "cartesia", cartesiaApiKey: " ", cartesiaVoiceId: "v" }, "Cartesia API key is missing. Add it in Settings to enable TTS."],
    [{ ttsProvider: "cartesia", cartesiaApiKey: "k", cartesiaVoiceId: "" }, "Cartesia voice ID is missing. Add it in Settings to enable TTS."],
    [{ elevenlabsApiKey: "\t" }, "ElevenLabs API key is missing. Add it in Settings to enable TTS."],
    [{ ttsProvider: "other", elevenlabsApiKey: "k", elevenlabsVoiceId: "  " }, "ElevenLabs voice ID is missing. Add it in Settings to enable TTS."],
  ])("skips playback when synthesis is not configured (%j)", async (settings, problem) => {
    const setup = await speakingLoop(settings);
    await replyArrives(setup);
    expect(setup.fixture.statuses).toContain(TTS_NOT_CONFIGURED_STATUS);
    expect(setup.fixture.toasts).toEqual([problem]);
    expect(setup.core.commands().filter((command) => command.startsWith("synthesize"))).toEqual([]);
    expect(setup.fixture.loop.state.gateOpen).toBe(false);
    await settle(1200);
    expect(setup.fixture.loop.state.gateOpen).toBe(true);
  });

  it("reports a failed synthesis and re-arms", async () => {
    const setup = await speakingLoop();
    setup.core.fail("synthesize_elevenlabs_tts", "ElevenLabs TTS failed with status 401: bad key");
    await replyArrives(setup);
    expect(setup.fixture.statuses).toContain(TTS_FAILED_STATUS);
    expect(setup.fixture.toasts).toEqual(["TTS failed: ElevenLabs TTS failed with status 401: bad key"]);
    expect(setup.output.media).toEqual([]);
    await settle(1200);
    expect(setup.fixture.loop.state.gateState).toBe("armed");
  });

  it.each([
    [150, 1, [1.5]],
    [40, 0.4, []],
  ])("plays volume %s at element volume %s with gains %j", async (ttsOutputVolume, volume, gains) => {
    const setup = await speakingLoop({ ttsOutputVolume });
    await replyArrives(setup);
    expect(setup.output.current.volume).toBe(volume);
    expect(setup.output.gains).toEqual(gains);
    setup.output.current.end();
    await settle();
    expect(setup.output.disconnected).toBe(gains.length);
  });

  it("shows a muted reply without speaking it and arms at once; muting during playback stops it", async () => {
    const setup = await speakingLoop();
    const { loop } = setup.fixture;
    await replyArrives(setup);
    await loop.toggleMute();
    expect(setup.output.current.released).toBe(true);
    expect(loop.state).toMatchObject({ replying: false, gateOpen: false });
    await settle(1200);
    expect(loop.state.gateState).toBe("armed");
    await replyArrives(setup, "Second reply");
    expect(setup.core.argsOf("synthesize_elevenlabs_tts")).toHaveLength(1);
    expect(loop.state.entries.at(-1)).toMatchObject({ role: "assistant", text: "Second reply" });
    expect(loop.state).toMatchObject({ gateOpen: true, gateState: "armed" });
  });

  it("asks for the synthesis while the gate is closing, and plays only once it has closed", async () => {
    const setup = await speakingLoop();
    const { core, output } = setup;
    const closing = core.defer("push_to_talk");
    void setup.fixture.loop.handleReply(reply("Here is the plan for today"), "Here is the plan for today");
    await settle();
    expect(pushes(core)).toEqual([true, false]);
    expect(core.argsOf("synthesize_elevenlabs_tts")).toHaveLength(1);
    expect(output.media).toEqual([]);
    closing[0].resolve({ recording: false });
    await settle();
    expect(output.current).toMatchObject({ url: "blob:1" });
    expect(setup.fixture.loop.state.replying).toBe(true);
  });

  type Ending = "plays" | "synthesis fails" | "cannot start" | "muted";
  it.each<Ending>(["plays", "synthesis fails", "cannot start", "muted"])(
    "holds the presence picture still from the reply's arrival until it %s",
    async (ending) => {
      const setup = await speakingLoop();
      const { loop } = setup.fixture;
      const synthesis = setup.core.defer("synthesize_elevenlabs_tts");
      setup.output.holdPlay = true;
      void loop.handleReply(reply("Here is the plan for today"), "Here is the plan for today");
      // At once: no frame drawn after the reply came waits in its way.
      expect(loop.state.replyStarting).toBe(true);
      await settle();
      expect(loop.state.replyStarting).toBe(true);
      if (ending === "synthesis fails") synthesis[0].reject("provider down");
      else if (ending === "muted") await loop.toggleMute();
      else synthesis[0].resolve(SYNTHESIZED);
      await settle();
      if (ending === "plays" || ending === "cannot start") {
        expect(loop.state).toMatchObject({ replying: true, replyStarting: true });
        if (ending === "plays") setup.output.current.startPlaying();
        else setup.output.current.failToStart(new DOMException("no source", "NotSupportedError"));
        await settle();
      }
      expect(loop.state.replyStarting).toBe(false);
      expect(loop.state.replying).toBe(ending === "plays");
    },
  );

  it("keeps the picture held while a newer reply starts after an earlier one played", async () => {
    const setup = await speakingLoop();
    const { loop } = setup.fixture;
    const synthesis = setup.core.defer("synthesize_elevenlabs_tts");
    void loop.handleReply(reply("First"), "First");
    await settle();
    void loop.handleReply(reply("Second"), "Second");
    await settle();
    synthesis[0].resolve(SYNTHESIZED);
    await settle();
    expect(loop.state.replyStarting).toBe(true);
    synthesis[1].resolve(SYNTHESIZED);
    await settle();
    expect(loop.state.replyStarting).toBe(false);
    expect(setup.output.current.released).toBe(false);
  });

  it("does not play a reply that was muted while it was being synthesised", async () => {
    const setup = await speakingLoop();
    const { loop } = setup.fixture;
    const synthesis = setup.core.defer("synthesize_elevenlabs_tts");
    void loop.handleReply(reply("Slow answer"), "Slow answer");
    await settle();
    await loop.toggleMute();
    synthesis[0].resolve(SYNTHESIZED);
    await settle();
    expect(setup.output.media).toEqual([]);
    expect(loop.state).toMatchObject({ replying: false, muted: true });
    await settle(1200);
    expect(loop.state.gateState).toBe("armed");
  });

  type Start = "plays" | "refused" | "loading";
  const unsupported = new DOMException("Failed to load because no supported source was found.", "NotSupportedError");
  it.each<[string, Start, ((output: FakeOutput) => void) | null, string[]]>([
    ["an element that fails while playing", "plays", (output) => output.current.fail(), []],
    ["playback that cannot start", "refused", null, ["Audio playback failed: play() refused"]],
    [
      "an element that cannot play its source",
      "loading",
      (output) => output.current.failToStart(unsupported),
      ["Audio playback failed: Failed to load because no supported source was found."],
    ],
  ])("cleans up after %s and re-arms after 1,200 ms", async (_name, start, act, toasts) => {
    const setup = await speakingLoop();
    if (start === "refused") setup.output.nextPlayFailure = new DOMException("play() refused", "NotAllowedError");
    setup.output.holdPlay = start === "loading";
    // Not awaited: the reply is handled once play() has settled, and a loading element's play() waits.
    void setup.fixture.loop.handleReply(reply("Here is the plan for today"), "Here is the plan for today");
    await settle();
    expect(setup.fixture.loop.state.replying).toBe(start !== "refused");
    act?.(setup.output);
    await settle();
    const { state } = setup.fixture.loop;
    expect(state).toMatchObject({ replying: false, bargeInOpen: false, gateOpen: false });
    expect(setup.output.current.released).toBe(true);
    expect(setup.output.revoked).toEqual(["blob:1"]);
    expect(setup.fixture.toasts).toEqual(toasts);
    await settle(1200);
    expect(state.gateState).toBe("armed");
  });

  it("stops a reply that is still being decoded when Silence comes first", async () => {
    const setup = await speakingLoop();
    let finishDecoding: (audio: Float32Array) => void = () => {};
    const decoder = { decode: () => new Promise<Float32Array>((done) => (finishDecoding = done)) };
    (setup.fixture.loop as unknown as { ports: { replyDecoder: unknown } }).ports.replyDecoder = decoder;
    void setup.fixture.loop.handleReply(reply("Long answer"), "Long answer");
    await settle();
    await setup.fixture.loop.toggleSpeakMode();
    finishDecoding(REPLY_AUDIO);
    await settle();
    expect(setup.output.media).toEqual([]);
    expect(setup.output.revoked).toEqual(["blob:1"]);
    expect(setup.fixture.loop.state).toMatchObject({ replying: false, gateState: "silenced" });
  });
});

describe("barge-in", () => {
  it.each([
    [{}, 3],
    [{ interruptStartLevel: 12 }, 12],
    [{ vadStartLevel: 2, interruptStartLevel: 3 }, 4],
  ])("takes %j as a threshold of %s", async (settings, threshold) => {
    const setup = await speakingLoop(settings);
    expect(setup.fixture.loop.bargeInThreshold).toBe(threshold);
  });

  it("interrupts after 650 ms of loud input", async () => {
    const setup = await speakingLoop();
    await replyArrives(setup);
    await talk(setup, 5, 640);
    expect(setup.fixture.loop.state.replying).toBe(true);
    await talk(setup, 5, 40);
    expect(setup.fixture.loop.state).toMatchObject({ replying: false, interruptedReplies: 0 });
    expect(setup.output.current.released).toBe(true);
  });

  it("does not interrupt on 600 ms of loud input followed by 1,400 ms of quiet, nor count it later", async () => {
    const setup = await speakingLoop();
    await replyArrives(setup);
    await talk(setup, 5, 600);
    await talk(setup, 0.2, 1400);
    expect(setup.fixture.loop.state).toMatchObject({ replying: true, loudSince: null });
    await talk(setup, 5, 600);
    expect(setup.fixture.loop.state.replying).toBe(true);
  });

  it("stops playback, closes the gate, waits 260 ms, clears the capture and reopens without live transcription", async () => {
    const setup = await speakingLoop({ elevenlabsSttInputMode: "realtime" });
    await replyArrives(setup);
    const { core } = setup;
    const before = core.calls.length;
    setup.fixture.loop.interrupt();
    await settle();
    const commands = () => core.calls.slice(before).map((call) => call.command).filter((c) => c !== "get_recent_audio_level" && c !== "get_captured_audio");
    expect(commands()).toEqual(["push_to_talk"]);
    await settle(259);
    expect(commands()).toEqual(["push_to_talk"]);
    await settle(1);
    expect(commands()).toEqual(["push_to_talk", "clear_captured_audio", "clear_captured_audio", "push_to_talk"]);
    expect(core.argsOf("push_to_talk").slice(-2).map((args) => args.down)).toEqual([false, true]);
    expect(core.calls.slice(before).map((call) => call.command)).not.toContain("transcribe_live_audio_elevenlabs");
    expect(setup.fixture.loop.state).toMatchObject({
      statusText: INTERRUPTED_STATUS,
      gateState: "interrupted - listening",
      interrupted: true,
      interruptedAt: Date.now(),
      gateOpen: true,
      bargeInOpen: false,
    });
  });

  it("leaves the gate closed when Silence comes during the 260 ms", async () => {
    const setup = await speakingLoop();
    await replyArrives(setup);
    void setup.fixture.loop.interrupt();
    await settle(100);
    await setup.fixture.loop.toggleSpeakMode();
    await settle(1000);
    expect(setup.fixture.loop.state).toMatchObject({ gateOpen: false, gateState: "silenced", interrupted: false });
    expect(pushes(setup.core).at(-1)).toBe(false);
  });

  it("passes over the awaited reply after a barge-in, but never an inline reply after a barge-in during playback", async () => {
    const setup = await speakingLoop();
    const { loop } = setup.fixture;
    await replyArrives(setup);
    await talk(setup, 5, 700);
    await settle(300);
    expect(loop.state.interrupted).toBe(true);
    setup.core.answer("send_hermes_test_turn", { url: "u", status: 200, accepted: true, responsePreview: "Sure, the next answer" });
    await loop.sendTurn("and tomorrow?", "typed");
    await settle();
    expect(setup.core.argsOf("synthesize_elevenlabs_tts").map((args) => (args.request as { text: string }).text)).toEqual([
      "Here is the plan for today",
      "Sure, the next answer",
    ]);
    expect(loop.state.replying).toBe(true);
  });

  it("passes over, once, a reply that was still awaited when the user interrupted", async () => {
    const setup = await speakingLoop();
    const { loop } = setup.fixture;
    await loop.sendTurn("what now?", "typed");
    await settle();
    expect(loop.state.awaitingReply).toBe(true);
    await talk(setup, 5, 700);
    await settle(300);
    expect(loop.state).toMatchObject({ interrupted: true, interruptedReplies: 1, awaitingReply: false });
    await replyArrives(setup, "the old answer");
    expect(setup.fixture.statuses).toContain("Ignored interrupted reply: the old answer");
    expect(setup.core.argsOf("synthesize_elevenlabs_tts")).toEqual([]);
  });

  it("skips monitor ticks while a capture read is still pending", async () => {
    const setup = await speakingLoop();
    const reads = setup.core.defer("get_captured_audio");
    await replyArrives(setup);
    await settle(550);
    expect(reads).toHaveLength(1);
    reads[0].resolve({ sampleRate: 16000, channels: 1, samples: captureAt(0.1) });
    await settle(100);
    expect(reads).toHaveLength(2);
  });

  it("closes the barge-in gate after 700 ms of quiet capture following loud input", async () => {
    const setup = await speakingLoop();
    await replyArrives(setup);
    await talk(setup, 5, 300);
    await talk(setup, 0.2, 760);
    expect(setup.fixture.loop.state).toMatchObject({ replying: true, bargeInOpen: false, gateOpen: false });
  });
});

describe("the speaker-echo guard in the loop", () => {
  async function echoLoop(): Promise<Setup> {
    const setup = await speakingLoop({ echoGuardEnabled: true });
    await replyArrives(setup);
    setup.output.current.currentTime = 4;
    return setup;
  }

  /** Loud level events with this capture behind them, for the given time. */
  async function hear(setup: Setup, samples: number[], level: number, ms: number): Promise<void> {
    setup.core.answer("get_captured_audio", { sampleRate: 16000, channels: 1, samples });
    await holdLevel(setup.fixture, level, ms);
  }

  it("recognises the reply's own sound and keeps playing", async () => {
    const setup = await echoLoop();
    const capture = echoCapture(REPLY_AUDIO, 4, 0.2);
    await hear(setup, capture, 5, 1000);
    const { state } = setup.fixture.loop;
    expect(state.replying).toBe(true);
    expect(state.lastEchoAt).toBeGreaterThan(0);
    expect(setup.fixture.statuses.some((text) => /^Ignored speaker echo \(0\.9\d*|1\)\.$/.test(text))).toBe(true);
  });

  it("lets a user who talks over the reply interrupt it", async () => {
    const setup = await echoLoop();
    const voice = toPcm(voiceLike(1, 230, 3), 0.4);
    await hear(setup, voice, 5, 1000);
    expect(setup.fixture.loop.state.replying).toBe(false);
    expect(setup.fixture.statuses.some((text) => text.startsWith("Ignored speaker echo"))).toBe(false);
  });

  it("holds level updates off for 900 ms after an echo verdict", async () => {
    const setup = await echoLoop();
    await hear(setup, echoCapture(REPLY_AUDIO, 4, 0.2), 5, 800);
    const { state } = setup.fixture.loop;
    expect(state.lastEchoAt).toBeGreaterThan(0);
    const monitor = setup.fixture.loop as unknown as { stopBargeInMonitor(): void };
    monitor.stopBargeInMonitor();
    const reads = setup.core.argsOf("get_captured_audio").length;
    const sinceEcho = Date.now() - state.lastEchoAt;
    await holdLevel(setup.fixture, 5, 880 - sinceEcho);
    expect(setup.core.argsOf("get_captured_audio")).toHaveLength(reads);
    await holdLevel(setup.fixture, 5, 200);
    expect(setup.core.argsOf("get_captured_audio").length).toBeGreaterThan(reads);
  });
});
