// Tells the reply's own sound, coming back from the speakers into the
// microphone, from a user who talks over it. Both signals are cut into short
// frames, each frame becomes a vector of log band powers, and the newest
// microphone frames are slid along the reply audio just before the playback
// position: a run of frames that lines up closely is echo.
//
// Pure and self-contained (no imports), so the benchmark can load it as is.

export const ANALYSIS_RATE = 16_000;
export const FRAME_LENGTH = 400;
export const HOP = 160;
export const TRANSFORM_SIZE = 512;
export const BIN_COUNT = 56;
export const FIRST_BIN = 2;
export const LAST_BIN = 150;
/** 650 ms of microphone audio. */
export const TAIL_SAMPLES = 10_400;
export const SEARCH_MS = 3_200;
export const MAX_LATENCY_MS = 1_300;
export const MIN_LATENCY_MS = 80;
/** The window starts this many reference samples before the playback position. */
export const WINDOW_REACH_SAMPLES = Math.floor(((SEARCH_MS + MAX_LATENCY_MS) * ANALYSIS_RATE) / 1000);
/** The window ends this many reference samples before the playback position. */
export const WINDOW_GAP_SAMPLES = Math.floor((MIN_LATENCY_MS * ANALYSIS_RATE) / 1000);
export const ECHO_THRESHOLD = 0.9;
/** Input at this multiple of the barge-in threshold is the user, however alike it sounds. */
export const NEVER_ECHO_FACTOR = 1.8;
export const ECHO_HOLD_OFF_MS = 900;

const PCM_SCALE = 32_768;

/** The analysis bins: 2, 5, 7, 10, ... 147, 150 (62.5 Hz to 4,687.5 Hz at 31.25 Hz a bin). */
export function analysisBins(): number[] {
  const bins: number[] = [];
  for (let k = 0; k < BIN_COUNT; k += 1) {
    bins.push(Math.round(FIRST_BIN + (k * (LAST_BIN - FIRST_BIN)) / (BIN_COUNT - 1)));
  }
  return bins;
}

interface Basis {
  window: Float32Array;
  cos: Float32Array;
  sin: Float32Array;
}

let basis: Basis | null = null;

// Only 56 bins are wanted, so evaluating them directly from tables is cheaper
// than a full 512-point transform of every frame.
function spectralBasis(): Basis {
  if (basis) return basis;
  const window = new Float32Array(FRAME_LENGTH);
  for (let n = 0; n < FRAME_LENGTH; n += 1) {
    window[n] = 0.54 - 0.46 * Math.cos((2 * Math.PI * n) / (FRAME_LENGTH - 1));
  }
  const cos = new Float32Array(BIN_COUNT * FRAME_LENGTH);
  const sin = new Float32Array(BIN_COUNT * FRAME_LENGTH);
  analysisBins().forEach((bin, k) => {
    for (let n = 0; n < FRAME_LENGTH; n += 1) {
      const angle = (2 * Math.PI * bin * n) / TRANSFORM_SIZE;
      cos[k * FRAME_LENGTH + n] = Math.cos(angle);
      sin[k * FRAME_LENGTH + n] = Math.sin(angle);
    }
  });
  basis = { window, cos, sin };
  return basis;
}

export function frameCount(length: number): number {
  return length < FRAME_LENGTH ? 0 : Math.floor((length - FRAME_LENGTH) / HOP) + 1;
}

// With a 512-point transform, sample n and sample 512 - n share their cosine
// and have opposite sines. Frames are 400 long, so samples 113 to 399 come in
// such pairs around 256: folding them first leaves 257 terms a bin, not 400.
const FOLD_START = TRANSFORM_SIZE - FRAME_LENGTH + 1;
const FOLD_CENTRE = TRANSFORM_SIZE / 2;

function foldFrame(signal: Float32Array, start: number, window: Float32Array, even: Float64Array, odd: Float64Array): void {
  for (let n = 0; n < FOLD_START; n += 1) {
    const x = signal[start + n] * window[n];
    even[n] = x;
    odd[n] = x;
  }
  for (let n = FOLD_START; n < FOLD_CENTRE; n += 1) {
    const mirror = TRANSFORM_SIZE - n;
    const x = signal[start + n] * window[n];
    const y = signal[start + mirror] * window[mirror];
    even[n] = x + y;
    odd[n] = x - y;
  }
  even[FOLD_CENTRE] = signal[start + FOLD_CENTRE] * window[FOLD_CENTRE];
}

/**
 * One unit-length vector of ln(1 + power) per bin for every frame, frame after
 * frame in one array (BIN_COUNT values each). A silent frame stays all zero.
 */
export function frameFeatures(signal: Float32Array): Float64Array {
  const { window, cos, sin } = spectralBasis();
  const frames = frameCount(signal.length);
  const features = new Float64Array(frames * BIN_COUNT);
  const even = new Float64Array(FOLD_CENTRE + 1);
  const odd = new Float64Array(FOLD_CENTRE);
  for (let frame = 0; frame < frames; frame += 1) {
    foldFrame(signal, frame * HOP, window, even, odd);
    const offset = frame * BIN_COUNT;
    let squares = 0;
    for (let k = 0; k < BIN_COUNT; k += 1) {
      const row = k * FRAME_LENGTH;
      // Four partial sums each, so the multiply-adds do not wait on one another.
      let re0 = 0, re1 = 0, re2 = 0, re3 = 0;
      let im0 = 0, im1 = 0, im2 = 0, im3 = 0;
      for (let n = 0; n < FOLD_CENTRE; n += 4) {
        const at = row + n;
        re0 += even[n] * cos[at];
        re1 += even[n + 1] * cos[at + 1];
        re2 += even[n + 2] * cos[at + 2];
        re3 += even[n + 3] * cos[at + 3];
        im0 += odd[n] * sin[at];
        im1 += odd[n + 1] * sin[at + 1];
        im2 += odd[n + 2] * sin[at + 2];
        im3 += odd[n + 3] * sin[at + 3];
      }
      const re = re0 + re1 + re2 + re3 + even[FOLD_CENTRE] * cos[row + FOLD_CENTRE];
      const im = -(im0 + im1 + im2 + im3);
      const value = Math.log1p(re * re + im * im);
      features[offset + k] = value;
      squares += value * value;
    }
    if (squares > 0) {
      const norm = Math.sqrt(squares);
      for (let k = 0; k < BIN_COUNT; k += 1) features[offset + k] /= norm;
    }
  }
  return features;
}

/** 16-bit capture samples as floats in -1..1. */
export function pcmToFloat(samples: ArrayLike<number>): Float32Array {
  const floats = new Float32Array(samples.length);
  for (let i = 0; i < samples.length; i += 1) {
    floats[i] = Math.min(1, Math.max(-1, samples[i] / PCM_SCALE));
  }
  return floats;
}

/**
 * How closely the microphone tail (16-bit samples) matches some stretch of the
 * reference window (floats), from 0 to 1: the best mean frame similarity over
 * every alignment, one hop apart.
 */
export function echoScore(window: Float32Array, tail: ArrayLike<number>): number {
  if (window.length === 0 || tail.length === 0) return 0;
  const tailFloats = pcmToFloat(tail);
  if (tailFloats.length < FRAME_LENGTH || window.length < tailFloats.length) return 0;
  const mic = frameFeatures(tailFloats);
  const reference = frameFeatures(window);
  const m = mic.length / BIN_COUNT;
  const r = reference.length / BIN_COUNT;
  if (m === 0 || r < m) return 0;
  let best = 0;
  for (let shift = 0; shift <= r - m; shift += 1) {
    let sum = 0;
    for (let i = 0; i < m; i += 1) {
      const a = i * BIN_COUNT;
      const b = (shift + i) * BIN_COUNT;
      let dot = 0;
      for (let k = 0; k < BIN_COUNT; k += 1) dot += mic[a + k] * reference[b + k];
      sum += dot;
    }
    const score = sum / m;
    if (score > best) best = score;
  }
  return best;
}

/** The reference stretch that echo heard now can come from, given the playback position. */
export function referenceWindow(reference: Float32Array, positionSeconds: number): Float32Array {
  const position = Math.floor(positionSeconds * ANALYSIS_RATE);
  const end = Math.max(0, position - WINDOW_GAP_SAMPLES);
  const start = Math.max(0, position - WINDOW_REACH_SAMPLES);
  return end > start ? reference.subarray(start, end) : new Float32Array(0);
}

/** The newest 650 ms of the capture (all of it when shorter). */
export function microphoneTail(samples: ArrayLike<number>): ArrayLike<number> {
  if (samples.length <= TAIL_SAMPLES) return samples;
  const start = samples.length - TAIL_SAMPLES;
  if (Array.isArray(samples)) return samples.slice(start);
  return Array.prototype.slice.call(samples, start) as number[];
}

export function roundScore(score: number): number {
  return Math.round(score * 1000) / 1000;
}

/** "Ignored speaker echo (0.934)." with the score in its shortest form (0.9, 1). */
export function echoStatusText(score: number): string {
  return `Ignored speaker echo (${String(roundScore(score))}).`;
}

/** Within the hold-off after an echo verdict, level updates start no monitor. */
export function withinEchoHoldOff(now: number, lastEchoAt: number): boolean {
  return now - lastEchoAt < ECHO_HOLD_OFF_MS;
}

export interface SpeakerEchoInput {
  echoGuardEnabled: boolean;
  replying: boolean;
  /** The player's position in the reply audio, in seconds; null when there is no player. */
  positionSeconds: number | null;
  /** The whole capture since it was last cleared, 16 kHz 16-bit, oldest first. */
  samples: ArrayLike<number>;
  /** The monitor's level of the same capture, in page level units. */
  level: number;
  bargeInThreshold: number;
}

/** The reference of the reply now playing and the last score; the loop acts on the verdict. */
export class EchoGuard {
  reference: Float32Array | null = null;
  lastScore = 0;

  /** True when the loud input is the reply's own sound. */
  judge(input: SpeakerEchoInput): boolean {
    const reference = this.reference;
    if (!input.echoGuardEnabled || !input.replying || input.positionSeconds === null || !reference) return false;
    if (input.level >= NEVER_ECHO_FACTOR * input.bargeInThreshold) {
      this.lastScore = 0;
      return false;
    }
    const window = referenceWindow(reference, input.positionSeconds);
    const score = echoScore(window, microphoneTail(input.samples));
    this.lastScore = roundScore(score);
    return score >= ECHO_THRESHOLD;
  }
}
