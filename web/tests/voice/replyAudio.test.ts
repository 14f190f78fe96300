// Reply decoding for the echo guard and reply playback, over a fake audio
// context and fake media elements.
import { describe, expect, it, vi } from "vitest";
import {
  DECODE_FAILED_PREFIX,
  ReplyAudioDecoder,
  browserDecodingContextFactory,
  resampleLinear,
  type DecodedAudio,
  type DecodingContext,
} from "../../pages/conversation/loop/replyDecoder";
import {
  BOOST_FAILED_PREFIX,
  applyOutputVolume,
  createBrowserAudioOutput,
  replyBytes,
  replyContentType,
  type AudioOutputPort,
  type ReplyMedia,
} from "../../pages/conversation/loop/playback";

function decoded(sampleRate: number, channels: number[][]): DecodedAudio {
  return {
    sampleRate,
    numberOfChannels: channels.length,
    length: channels[0]?.length ?? 0,
    getChannelData: (channel) => Float32Array.from(channels[channel]),
  };
}

/** Decodes every buffer to `audio`, or fails with `failure`; records what it was given. */
function fakeDecodingContext(audio: DecodedAudio | null, failure?: unknown) {
  const given: ArrayBuffer[] = [];
  const context: DecodingContext = {
    decodeAudioData(data) {
      given.push(data);
      new Uint8Array(data).fill(0); // a decoder may take the buffer over
      return failure === undefined ? Promise.resolve(audio!) : Promise.reject(failure);
    },
  };
  return { context, given };
}

describe("ReplyAudioDecoder", () => {
  it("mixes the channels down and resamples 44.1 kHz to 16 kHz", async () => {
    const n = 4410;
    const left = Array.from({ length: n }, (_, i) => i / n);
    const right = Array.from({ length: n }, () => 0.5);
    const { context } = fakeDecodingContext(decoded(44_100, [left, right]));
    const decoder = new ReplyAudioDecoder(() => context);
    const mono = (await decoder.decode(new Uint8Array([1, 2, 3]), () => {}))!;
    expect(mono).toHaveLength(1600);
    expect(mono[0]).toBeCloseTo(0.25, 6);
    expect(mono[1599]).toBeCloseTo(((n - 1) / n + 0.5) / 2, 6);
    expect(mono[800]).toBeCloseTo(((800 * (n - 1)) / 1599 / n + 0.5) / 2, 5);
  });

  it("makes one context for every reply and hands it a copy of the bytes", async () => {
    const { context, given } = fakeDecodingContext(decoded(16_000, [[0.1, 0.2]]));
    const factory = vi.fn(() => context);
    const decoder = new ReplyAudioDecoder(factory);
    const bytes = new Uint8Array([9, 8, 7]);
    expect(Array.from((await decoder.decode(bytes, () => {}))!)).toEqual([Math.fround(0.1), Math.fround(0.2)]);
    await decoder.decode(bytes, () => {});
    expect(factory).toHaveBeenCalledTimes(1);
    expect(given).toHaveLength(2);
    expect(Array.from(bytes)).toEqual([9, 8, 7]);
  });

  it("logs a decoding failure once, shortened, and gives no reference", async () => {
    const log: Array<[string, string]> = [];
    const { context } = fakeDecodingContext(null, new DOMException("x".repeat(300), "EncodingError"));
    const decoder = new ReplyAudioDecoder(() => context);
    expect(await decoder.decode(new Uint8Array([1]), (type, text) => log.push([type, text]))).toBeNull();
    expect(log).toEqual([["Audio", `${DECODE_FAILED_PREFIX}${"x".repeat(117)}...`]]);
  });

  it("gives no reference, and logs nothing, for empty bytes or without a decoder", async () => {
    const log: string[] = [];
    const { context } = fakeDecodingContext(decoded(16_000, [[0.1]]));
    const logText = (_type: string, text: string) => log.push(text);
    expect(await new ReplyAudioDecoder(() => context).decode(new Uint8Array(0), logText)).toBeNull();
    expect(await new ReplyAudioDecoder(null).decode(new Uint8Array([1]), logText)).toBeNull();
    expect(log).toEqual([]);
  });

  it("accepts a decoder that only calls back", async () => {
    const context: DecodingContext = {
      decodeAudioData: (_data, onDecoded) => void setTimeout(() => onDecoded!(decoded(16_000, [[0.5], [0.25]]))),
    };
    const decoder = new ReplyAudioDecoder(() => context);
    expect(Array.from((await decoder.decode(new Uint8Array([1]), () => {}))!)).toEqual([0.375]);
  });

  it("prefers an offline context at 16 kHz and falls back to a live one", () => {
    const made: unknown[][] = [];
    class Offline {
      constructor(...args: unknown[]) {
        made.push(["offline", ...args]);
      }
    }
    class Live {
      constructor(...args: unknown[]) {
        made.push(["live", ...args]);
      }
    }
    browserDecodingContextFactory({ OfflineAudioContext: Offline, AudioContext: Live })!();
    browserDecodingContextFactory({ AudioContext: Live })!();
    expect(made).toEqual([["offline", 1, 1, 16_000], ["live", { sampleRate: 16_000 }]]);
    expect(browserDecodingContextFactory({})).toBeNull();
  });
});

describe("resampleLinear", () => {
  it.each([
    ["an empty clip", new Float32Array(0), 44_100],
    ["a rate of 0", Float32Array.from([1, 2]), 0],
    ["a negative rate", Float32Array.from([1, 2]), -8_000],
    ["16 kHz already", Float32Array.from([1, 2]), 16_000],
  ])("leaves %s unchanged", (_name, input, rate) => {
    expect(resampleLinear(input, rate)).toBe(input);
  });

  it("keeps at least one sample and interpolates between neighbours", () => {
    expect(Array.from(resampleLinear(Float32Array.from([0.5]), 48_000))).toEqual([0.5]);
    expect(Array.from(resampleLinear(Float32Array.from([0, 1, 0, 1]), 8_000))).toEqual([0, 3 / 7, 6 / 7, 5 / 7, 2 / 7, 1 / 7, 4 / 7, 1].map(Math.fround));
  });
});

class FakeMedia implements ReplyMedia {
  volume = 1;
  currentTime = 0;
  play = vi.fn(async () => {});
  setHandlers = vi.fn();
  removeHandlers = vi.fn();
  release = vi.fn();
}

describe("applyOutputVolume", () => {
  function outputWithBoost(boost?: AudioOutputPort["boost"]): AudioOutputPort {
    return { createObjectUrl: () => "blob:x", revokeObjectUrl: () => {}, createMedia: () => new FakeMedia(), boost };
  }

  it.each([
    [150, 1, 1.5],
    [40, 0.4, null],
    [0, 0, null],
    [100, 1, null],
    [200, 1, 2],
    [260, 1, 2],
    [null, 1, null],
  ])("volume %s plays the element at %s with gain %s", async (setting, volume, gain) => {
    const gains: number[] = [];
    const output = outputWithBoost(async (_media, value) => {
      gains.push(value);
      return { disconnect: () => {} };
    });
    const media = new FakeMedia();
    const path = await applyOutputVolume(output, media, setting, () => {});
    expect(media.volume).toBe(volume);
    expect(gains).toEqual(gain === null ? [] : [gain]);
    expect(path !== null).toBe(gain !== null);
  });

  it("plays at full element volume, and logs, when the boost cannot be built", async () => {
    const log: Array<[string, string]> = [];
    const media = new FakeMedia();
    const output = outputWithBoost(() => Promise.reject(new Error("context refused")));
    expect(await applyOutputVolume(output, media, 180, (type, text) => log.push([type, text]))).toBeNull();
    expect(media.volume).toBe(1);
    expect(log).toEqual([["Audio", `${BOOST_FAILED_PREFIX}context refused`]]);
  });

  it("plays at full element volume without a boost where the web view has no audio processing", async () => {
    const media = new FakeMedia();
    expect(await applyOutputVolume(outputWithBoost(undefined), media, 150, () => {})).toBeNull();
    expect(media.volume).toBe(1);
  });
});

describe("reply bytes and content type", () => {
  it("takes the synthesis result as it crosses the bridge", () => {
    expect(Array.from(replyBytes([73, 68, 51]))).toEqual([73, 68, 51]);
    expect(replyBytes(undefined)).toHaveLength(0);
    expect(replyContentType("audio/wav")).toBe("audio/wav");
    expect(replyContentType("")).toBe("audio/mpeg");
    expect(replyContentType(undefined)).toBe("audio/mpeg");
  });
});

// Stand-ins for the web view's audio element and audio graph.
class FakeElement {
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
  log: string[] = [];
  pause() {
    this.log.push("pause");
  }
  removeAttribute(name: string) {
    this.log.push(`remove ${name}`);
    if (name === "src") this.src = "";
  }
  load() {
    this.log.push("load");
  }
  play() {
    return Promise.resolve();
  }
}

function fakeAudioScope(options: { state?: string; resume?: () => Promise<void> } = {}) {
  const graph: string[] = [];
  const contexts: FakeContext[] = [];
  class FakeContext {
    state = options.state ?? "running";
    destination = { name: "destination" };
    constructor() {
      contexts.push(this);
    }
    resume = vi.fn(options.resume ?? (async () => void (this.state = "running")));
    createGain() {
      const node = {
        gain: { value: 1 },
        connect: (target: { name: string }) => graph.push(`gain -> ${target.name}`),
        name: "gain",
      };
      return node;
    }
    createMediaElementSource(element: FakeElement) {
      graph.push(`source for ${element.src}`);
      return {
        connect: (target: { name: string }) => graph.push(`source ${element.src} -> ${target.name}`),
        disconnect: () => graph.push(`disconnect ${element.src}`),
      };
    }
  }
  const urls: string[] = [];
  const scope = {
    Audio: FakeElement,
    AudioContext: FakeContext,
    Blob: class {
      constructor(readonly parts: unknown[], readonly options: { type: string }) {}
    },
    URL: {
      createObjectURL: (blob: { options: { type: string } }) => `blob:${urls.push(blob.options.type)}`,
      revokeObjectURL: (url: string) => graph.push(`revoke ${url}`),
    },
  };
  return { scope, graph, contexts };
}

describe("createBrowserAudioOutput", () => {
  it("makes a new element per reply at the playback rate with the pitch kept", () => {
    const { scope } = fakeAudioScope();
    const output = createBrowserAudioOutput(scope);
    const url = output.createObjectUrl(new Uint8Array([1]), "audio/wav");
    const first = output.createMedia(url, 1.2) as unknown as { element: FakeElement };
    const second = output.createMedia("blob:2", 1) as unknown as { element: FakeElement };
    expect(first.element).not.toBe(second.element);
    expect(first.element).toMatchObject({
      src: "blob:1",
      playbackRate: 1.2,
      defaultPlaybackRate: 1.2,
      preservesPitch: true,
      webkitPreservesPitch: true,
    });
  });

  it("releases an element: handlers off, paused, source removed and reloaded", () => {
    const { scope } = fakeAudioScope();
    const media = createBrowserAudioOutput(scope).createMedia("blob:1", 1);
    const element = (media as unknown as { element: FakeElement }).element;
    media.setHandlers(() => {}, () => {});
    expect(element.onended).not.toBeNull();
    media.removeHandlers();
    media.release();
    expect([element.onended, element.onerror]).toEqual([null, null]);
    expect(element.log).toEqual(["pause", "remove src", "load"]);
  });

  it("boosts every reply through one context and one gain node", async () => {
    const { scope, graph, contexts } = fakeAudioScope();
    const output = createBrowserAudioOutput(scope);
    const first = await output.boost!(output.createMedia("blob:a", 1), 1.5);
    first.disconnect();
    await output.boost!(output.createMedia("blob:b", 1), 1.8);
    expect(contexts).toHaveLength(1);
    expect(graph).toEqual([
      "gain -> destination",
      "source for blob:a",
      "source blob:a -> gain",
      "disconnect blob:a",
      "source for blob:b",
      "source blob:b -> gain",
    ]);
  });

  it("resumes a suspended context before taking the element over", async () => {
    const { scope, graph, contexts } = fakeAudioScope({ state: "suspended" });
    const output = createBrowserAudioOutput(scope);
    await output.boost!(output.createMedia("blob:a", 1), 1.5);
    expect(contexts[0].resume).toHaveBeenCalledTimes(1);
    expect(graph).toContain("source blob:a -> gain");
  });

  it("leaves the element alone when the context will not resume", async () => {
    const { scope, graph } = fakeAudioScope({ state: "suspended", resume: () => Promise.reject(new Error("not allowed")) });
    const output = createBrowserAudioOutput(scope);
    await expect(output.boost!(output.createMedia("blob:a", 1), 1.5)).rejects.toThrow("not allowed");
    expect(graph.filter((line) => line.includes("blob:a"))).toEqual([]);
  });

  it("hands out the element prepared for a reply, at its rate, and lets go of one never handed out", () => {
    const { scope, graph } = fakeAudioScope();
    const made: FakeElement[] = [];
    scope.Audio = class extends FakeElement {
      constructor() {
        super();
        made.push(this);
      }
    };
    const output = createBrowserAudioOutput(scope);
    const url = output.createObjectUrl(new Uint8Array([1]), "audio/mpeg");
    output.prepare!(url, 1.25);
    // Prepared at once: the source is set and loading before the reply's decode is done.
    expect(made).toHaveLength(1);
    expect(made[0]).toMatchObject({ src: url, preload: "auto", playbackRate: 1.25, defaultPlaybackRate: 1.25, preservesPitch: true });
    const media = output.createMedia(url, 1.25) as unknown as { element: FakeElement };
    expect(media.element).toBe(made[0]);
    expect(made).toHaveLength(1);
    expect((output.createMedia(url, 1.25) as unknown as { element: FakeElement }).element).not.toBe(made[0]);

    // A prepared element for another rate is not taken; a revoke lets go of one never handed out.
    output.prepare!("blob:9", 1);
    expect((output.createMedia("blob:9", 1.5) as unknown as { element: FakeElement }).element.playbackRate).toBe(1.5);
    output.prepare!("blob:10", 1);
    const unused = made[made.length - 1];
    output.revokeObjectUrl("blob:10");
    expect(unused.log).toEqual(["pause", "remove src", "load"]);
    expect(graph).toContain("revoke blob:10");
    expect(made[made.length - 3].log).toEqual(["pause", "remove src", "load"]); // blob:9's, dropped for blob:10's
  });

  it("warms the media framework once on a silent clip it never plays, and lets go of it once loaded", () => {
    const { scope, graph } = fakeAudioScope();
    const made: Array<FakeElement & { onloadeddata?: (() => void) | null }> = [];
    let played = 0;
    scope.Audio = class extends FakeElement {
      constructor() {
        super();
        made.push(this);
      }
      play() {
        played += 1;
        return Promise.resolve();
      }
    };
    const blobs: Array<{ parts: unknown[]; options: { type: string } }> = [];
    const Blob = scope.Blob;
    scope.Blob = class extends Blob {
      constructor(parts: unknown[], options: { type: string }) {
        super(parts, options);
        blobs.push(this);
      }
    };
    const output = createBrowserAudioOutput(scope);
    output.warmUp!();
    output.warmUp!();
    expect(made).toHaveLength(1);
    expect(made[0]).toMatchObject({ src: "blob:1", preload: "auto" });
    const clip = blobs[0].parts[0] as Uint8Array;
    expect(blobs[0].options.type).toBe("audio/wav");
    expect(String.fromCharCode(...clip.slice(0, 4), ...clip.slice(8, 12))).toBe("RIFFWAVE");
    expect(clip.slice(44).every((byte) => byte === 0)).toBe(true);
    expect(made[0].log).toEqual([]);

    made[0].onloadeddata!();
    expect(made[0].log).toEqual(["pause", "remove src", "load"]);
    expect(graph).toEqual(["revoke blob:1"]);
    expect(made[0].onloadeddata).toBeNull();
    expect(played).toBe(0);
  });

  it("boosts a prepared element like any other", async () => {
    const { scope, graph } = fakeAudioScope();
    const output = createBrowserAudioOutput(scope);
    output.prepare!("blob:a", 1);
    await output.boost!(output.createMedia("blob:a", 1), 1.5);
    expect(graph).toEqual(["gain -> destination", "source for blob:a", "source blob:a -> gain"]);
  });

  it("offers no boost without an audio context", () => {
    const { scope } = fakeAudioScope();
    expect(createBrowserAudioOutput({ ...scope, AudioContext: undefined }).boost).toBeUndefined();
  });
});
