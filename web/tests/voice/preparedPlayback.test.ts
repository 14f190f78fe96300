// A reply through the page's own audio output, whose element starts loading
// while the reply is decoded: the element that plays is the one prepared, at
// the reply's rate with the pitch kept and boosted above 100 %; a reply
// stopped while it is being decoded lets the prepared element go unplayed,
// and a barge-in stops the prepared element that plays.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createBrowserAudioOutput } from "../../pages/conversation/loop/playback";
import { INTERRUPTED_STATUS } from "../../pages/conversation/loop/VoiceLoop";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { createFakeCore, settingsRecord } from "./fakeCore";
import { armedLoop, holdLevel, settle, type LoopFixture } from "./loopFixture";

class FakeElement {
  static made: FakeElement[] = [];
  volume = 1;
  currentTime = 0;
  preload = "";
  src = "";
  playbackRate = 1;
  defaultPlaybackRate = 1;
  preservesPitch = false;
  webkitPreservesPitch = false;
  onended: (() => void) | null = null;
  onerror: (() => void) | null = null;
  played = false;
  released = false;
  constructor() {
    FakeElement.made.push(this);
  }
  play() {
    this.played = true;
    return Promise.resolve();
  }
  pause() {}
  removeAttribute(name: string) {
    if (name === "src") this.src = "";
  }
  load() {
    this.released = true;
  }
}

function fakeScope() {
  const graph: string[] = [];
  let urls = 0;
  class FakeContext {
    state = "running";
    destination = { name: "destination" };
    resume = async () => {};
    createGain() {
      return { gain: { value: 1 }, connect: (target: { name: string }) => graph.push(`gain -> ${target.name}`), name: "gain" };
    }
    createMediaElementSource(element: FakeElement) {
      return {
        connect: (target: { name: string; gain?: { value: number } }) =>
          graph.push(`${element.src} -> ${target.name}${target.gain ? ` ${target.gain.value}` : ""}`),
        disconnect: () => graph.push(`disconnect ${element.src}`),
      };
    }
  }
  return {
    graph,
    scope: {
      Audio: FakeElement,
      AudioContext: FakeContext,
      Blob: class {
        constructor(readonly parts: unknown[], readonly options: { type: string }) {}
      },
      URL: { createObjectURL: () => `blob:${(urls += 1)}`, revokeObjectURL: (url: string) => graph.push(`revoke ${url}`) },
    },
  };
}

const reply = (text: string) => ({ kind: "final", turn_id: null, text, detail: null, code: null, message: null, usage: null });

let fixture: LoopFixture | undefined;
beforeEach(() => {
  useFakeClock();
  FakeElement.made = [];
});
afterEach(() => {
  fixture?.dispose();
  fixture = undefined;
  restoreClock();
});

async function loopWithOutput(settings: Record<string, unknown>, decode: () => Promise<Float32Array | null>) {
  const core = createFakeCore(settingsRecord(settings));
  core.answer("synthesize_elevenlabs_tts", { contentType: "audio/mpeg", bytes: new Uint8Array([73, 68, 51]) });
  core.answer("get_captured_audio", { sampleRate: 16000, channels: 1, samples: [] });
  const { scope, graph } = fakeScope();
  fixture = await armedLoop(core, { audioOutput: createBrowserAudioOutput(scope), replyDecoder: { decode } });
  // The chat's start warmed the media framework up on a silent clip of its own.
  expect(FakeElement.made.map((element) => [element.played, element.src === "blob:1"])).toEqual([[false, true]]);
  FakeElement.made = [];
  graph.length = 0;
  return { fixture, graph };
}

describe("a reply through the prepared element", () => {
  it.each([
    [{ ttsOutputVolume: 150, ttsPlaybackRate: 1 }, 1, 1, ["blob:2 -> gain 1.5"]],
    [{ ttsOutputVolume: 80, ttsPlaybackRate: 1.25 }, 1.25, 0.8, []],
  ])("with %j plays the element it prepared before the decode ended", async (settings, rate, volume, boost) => {
    let decoded: (audio: Float32Array) => void = () => {};
    const { fixture, graph } = await loopWithOutput(settings, () => new Promise((done) => (decoded = done)));
    void fixture.loop.handleReply(reply("Here is the plan"), "Here is the plan");
    await settle();
    // Still decoding: the element already has the reply's address and rate, and nothing plays.
    expect(FakeElement.made).toHaveLength(1);
    const [element] = FakeElement.made;
    expect(element).toMatchObject({ src: "blob:2", playbackRate: rate, defaultPlaybackRate: rate, preservesPitch: true, played: false });
    decoded(new Float32Array(16_000));
    await settle();
    expect(FakeElement.made).toHaveLength(1);
    expect(element).toMatchObject({ played: true, volume, playbackRate: rate, preservesPitch: true });
    expect(graph.filter((line) => line.includes("->") && !line.startsWith("gain"))).toEqual(boost);
    expect(fixture.loop.state.replying).toBe(true);

    element.onended!();
    await settle();
    expect(element.released).toBe(true);
    expect(fixture.loop.state.replying).toBe(false);
  });

  it("lets the prepared element go unplayed when Silence comes while the reply is decoded", async () => {
    let decoded: (audio: Float32Array) => void = () => {};
    const { fixture, graph } = await loopWithOutput({}, () => new Promise((done) => (decoded = done)));
    void fixture.loop.handleReply(reply("Here is the plan"), "Here is the plan");
    await settle();
    expect(FakeElement.made).toHaveLength(1);
    await fixture.loop.toggleSpeakMode();
    decoded(new Float32Array(16_000));
    await settle();
    expect(FakeElement.made.map((element) => [element.played, element.released])).toEqual([[false, true]]);
    expect(graph).toContain("revoke blob:2");
    expect(fixture.loop.state).toMatchObject({ replying: false, gateState: "silenced" });
  });

  it("lets a playing prepared element go when the user talks over it", async () => {
    const { fixture } = await loopWithOutput({ echoGuardEnabled: false }, async () => new Float32Array(16_000));
    await fixture.loop.handleReply(reply("Here is the plan"), "Here is the plan");
    await settle();
    const [element] = FakeElement.made;
    expect(element.played).toBe(true);
    // Loud in the level events and in the captured audio alike.
    const amplitude = Math.round(0.05 * 32768);
    fixture.core.answer("get_captured_audio", { sampleRate: 16000, channels: 1, samples: Array.from({ length: 8000 }, (_, i) => (i % 2 ? amplitude : -amplitude)) });
    await holdLevel(fixture, 5, 700);
    expect(element.released).toBe(true);
    await settle(400);
    expect(fixture.loop.state).toMatchObject({ replying: false, statusText: INTERRUPTED_STATUS, gateState: "interrupted - listening" });
  });
});
