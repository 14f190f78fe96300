import { describe, expect, it } from "vitest";
import {
  BIN_COUNT,
  EchoGuard,
  analysisBins,
  echoScore,
  echoStatusText,
  frameFeatures,
  referenceWindow,
  withinEchoHoldOff,
  type SpeakerEchoInput,
} from "../../pages/conversation/loop/echoGuard";
import { echoCapture, noiseSource, toPcm, voiceLike } from "./signals";

const reply = voiceLike(6, 140, 1);

describe("analysis bins and frame features", () => {
  it("evaluates 56 bins from 2 to 150 in steps of 2 or 3", () => {
    const bins = analysisBins();
    expect(bins).toHaveLength(BIN_COUNT);
    expect(bins.slice(0, 6)).toEqual([2, 5, 7, 10, 13, 15]);
    expect(bins.slice(-3)).toEqual([145, 147, 150]);
    const steps = new Set(bins.slice(1).map((bin, k) => bin - bins[k]));
    expect([...steps].sort()).toEqual([2, 3]);
  });

  it("equals a 512-point transform of the zero-padded Hamming-windowed frame", () => {
    const signal = voiceLike(0.05, 190, 5); // 800 samples: frames at 0, 160, 320
    const features = frameFeatures(signal);
    expect(features).toHaveLength(3 * BIN_COUNT);
    const bins = analysisBins();
    for (let frame = 0; frame < 3; frame += 1) {
      const values = bins.map((bin) => {
        let re = 0;
        let im = 0;
        for (let n = 0; n < 512; n += 1) {
          const x = n < 400 ? signal[frame * 160 + n] * (0.54 - 0.46 * Math.cos((2 * Math.PI * n) / 399)) : 0;
          re += x * Math.cos((2 * Math.PI * bin * n) / 512);
          im -= x * Math.sin((2 * Math.PI * bin * n) / 512);
        }
        return Math.log(1 + re * re + im * im);
      });
      const norm = Math.hypot(...values);
      values.forEach((value, k) => expect(features[frame * BIN_COUNT + k]).toBeCloseTo(value / norm, 6));
    }
  });

  it.each([
    // tone bin, analysis index, peak feature
    [2, 0, 0.999143],
    [10, 3, 0.999694],
    [75, 27, 0.927621],
    [150, 55, 0.999879],
  ])("puts a pure tone at bin %i into analysis index %i, at %f", (bin, index, peak) => {
    const tone = Float32Array.from({ length: 400 }, (_, n) => 0.5 * Math.sin((2 * Math.PI * bin * n) / 512));
    const features = Array.from(frameFeatures(tone));
    expect(features.indexOf(Math.max(...features))).toBe(index);
    expect(features[index]).toBeCloseTo(peak, 6);
  });

  it("leaves a silent frame all zero", () => {
    expect(Array.from(frameFeatures(new Float32Array(400)))).toEqual(new Array(BIN_COUNT).fill(0));
  });
});

describe("echoScore", () => {
  it("scores the reply's own sound, delayed by 200 ms, at 0.9 or more", () => {
    const position = 4;
    const window = referenceWindow(reply, position);
    const tail = echoCapture(reply, position, 0.2).slice(-10_400);
    expect(echoScore(window, tail)).toBeGreaterThanOrEqual(0.9);
  });

  it("scores unrelated sound low", () => {
    const window = referenceWindow(reply, 4);
    const noise = noiseSource(7);
    const cases = {
      "white noise": Array.from({ length: 10_400 }, () => Math.round(noise() * 3000)),
      "another voice": toPcm(voiceLike(0.65, 230, 3).map((x, i) => x * (1 + 0.5 * Math.sin(i / 900)))),
    };
    for (const [name, tail] of Object.entries(cases)) {
      expect(echoScore(window, tail), name).toBeLessThan(0.6);
    }
  });

  it.each([
    ["an empty tail", reply.subarray(0, 20_000), []],
    ["an empty window", new Float32Array(0), toPcm(reply.subarray(0, 10_400))],
    ["a tail under 400 samples", reply.subarray(0, 20_000), toPcm(reply.subarray(0, 399))],
    ["a window shorter than the tail", reply.subarray(0, 10_399), toPcm(reply.subarray(0, 10_400))],
  ])("gives 0 for %s", (_name, window, tail) => {
    expect(echoScore(window as Float32Array, tail as number[])).toBe(0);
  });
});

describe("EchoGuard.judge", () => {
  const threshold = 3;
  const check = (overrides: Partial<SpeakerEchoInput> = {}): SpeakerEchoInput => ({
    echoGuardEnabled: true,
    replying: true,
    positionSeconds: 4,
    samples: echoCapture(reply, 4, 0.2),
    level: 4,
    bargeInThreshold: threshold,
    ...overrides,
  });
  const guardWith = (reference: Float32Array | null = reply) => {
    const guard = new EchoGuard();
    guard.reference = reference;
    return guard;
  };

  it("takes the echo of the playing reply for echo and keeps the rounded score", () => {
    const guard = guardWith();
    expect(guard.judge(check())).toBe(true);
    expect(guard.lastScore).toBeGreaterThanOrEqual(0.9);
    expect(guard.lastScore).toBe(Math.round(guard.lastScore * 1000) / 1000);
  });

  it.each([
    ["the guard is off", { echoGuardEnabled: false }],
    ["no reply is playing", { replying: false }],
    ["there is no player", { positionSeconds: null }],
  ])("is never echo when %s", (_name, overrides) => {
    expect(guardWith().judge(check(overrides))).toBe(false);
  });

  it("is never echo without a reference", () => {
    expect(guardWith(null).judge(check())).toBe(false);
  });

  it("takes input at 1.8 times the threshold for the user, and clears the score", () => {
    const guard = guardWith();
    guard.judge(check());
    expect(guard.judge(check({ level: 1.8 * threshold }))).toBe(false);
    expect(guard.lastScore).toBe(0);
    expect(guard.judge(check({ level: 1.8 * threshold - 0.01 }))).toBe(true);
  });

  it("scores 0 before 730 ms of playback, when the window is still shorter than the tail", () => {
    // A capture that is the reply from its start: at 0.73 s the window just holds the tail.
    const early = toPcm(reply.subarray(0, 10_400), 0.4, 0.003);
    const guard = guardWith();
    expect(guard.judge(check({ positionSeconds: 0.729, samples: early }))).toBe(false);
    expect(guard.lastScore).toBe(0);
    expect(guard.judge(check({ positionSeconds: 0.73, samples: early }))).toBe(true);
  });

  it("compares only the newest 650 ms of a long capture", () => {
    const unrelated = toPcm(voiceLike(3, 260, 11));
    const samples = [...unrelated, ...echoCapture(reply, 4, 0.2).slice(-10_400)];
    expect(guardWith().judge(check({ samples }))).toBe(true);
  });
});

describe("echo messages and hold-off", () => {
  it.each([
    [0.9004, "Ignored speaker echo (0.9)."],
    [0.9339, "Ignored speaker echo (0.934)."],
    [0.99999, "Ignored speaker echo (1)."],
  ])("shows %s as %s", (score, text) => {
    expect(echoStatusText(score)).toBe(text);
  });

  it("holds level updates off for 900 ms after an echo", () => {
    expect(withinEchoHoldOff(10_899, 10_000)).toBe(true);
    expect(withinEchoHoldOff(10_900, 10_000)).toBe(false);
    expect(withinEchoHoldOff(5_000, 0)).toBe(false);
  });
});
