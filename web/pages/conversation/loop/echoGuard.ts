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
  /** The analysis bins, as indices into the 512-point spectrum. */
  bins: Int32Array;
  /** e^(-2 pi i j / 256) for the half-size complex transform, j < 128. */
  twiddleRe: Float64Array;
  twiddleIm: Float64Array;
  /** e^(-2 pi i k / 512) for each analysis bin, to split the real spectrum out. */
  splitRe: Float64Array;
  splitIm: Float64Array;
  /** Where each of the 256 complex inputs lands after bit reversal. */
  reversed: Int32Array;
}

let basis: Basis | null = null;

// The 512 real samples are packed as 256 complex ones (even samples real, odd
// imaginary), so one 256-point transform plus a split step gives every bin:
// about a tenth of the work of evaluating the 56 bins directly from tables.
const HALF_SIZE = TRANSFORM_SIZE / 2;
const HALF_STAGES = Math.log2(HALF_SIZE);

function spectralBasis(): Basis {
  if (basis) return basis;
  const window = new Float32Array(FRAME_LENGTH);
  for (let n = 0; n < FRAME_LENGTH; n += 1) {
    window[n] = 0.54 - 0.46 * Math.cos((2 * Math.PI * n) / (FRAME_LENGTH - 1));
  }
  const twiddleRe = new Float64Array(HALF_SIZE / 2);
  const twiddleIm = new Float64Array(HALF_SIZE / 2);
  for (let j = 0; j < HALF_SIZE / 2; j += 1) {
    twiddleRe[j] = Math.cos((2 * Math.PI * j) / HALF_SIZE);
    twiddleIm[j] = -Math.sin((2 * Math.PI * j) / HALF_SIZE);
  }
  const bins = Int32Array.from(analysisBins());
  const splitRe = new Float64Array(BIN_COUNT);
  const splitIm = new Float64Array(BIN_COUNT);
  bins.forEach((bin, k) => {
    splitRe[k] = Math.cos((2 * Math.PI * bin) / TRANSFORM_SIZE);
    splitIm[k] = -Math.sin((2 * Math.PI * bin) / TRANSFORM_SIZE);
  });
  const reversed = new Int32Array(HALF_SIZE);
  for (let n = 0; n < HALF_SIZE; n += 1) {
    let r = 0;
    for (let bit = 0; bit < HALF_STAGES; bit += 1) r |= ((n >> bit) & 1) << (HALF_STAGES - 1 - bit);
    reversed[n] = r;
  }
  basis = { window, bins, twiddleRe, twiddleIm, splitRe, splitIm, reversed };
  return basis;
}

export function frameCount(length: number): number {
  return length < FRAME_LENGTH ? 0 : Math.floor((length - FRAME_LENGTH) / HOP) + 1;
}

/** Reused by every frame; the page analyses one signal at a time. */
const spectrumRe = new Float64Array(HALF_SIZE);
const spectrumIm = new Float64Array(HALF_SIZE);

/** The windowed, zero-padded frame packed in pairs, in bit-reversed order. */
function loadFrame(signal: Float32Array, start: number, { window, reversed }: Basis): void {
  for (let n = 0; n < FRAME_LENGTH / 2; n += 1) {
    const at = reversed[n];
    const even = 2 * n;
    spectrumRe[at] = signal[start + even] * window[even];
    spectrumIm[at] = signal[start + even + 1] * window[even + 1];
  }
  for (let n = FRAME_LENGTH / 2; n < HALF_SIZE; n += 1) {
    const at = reversed[n];
    spectrumRe[at] = 0;
    spectrumIm[at] = 0;
  }
}

/** In-place iterative radix-2 transform of the bit-reversed 256-point input. */
function transformHalf({ twiddleRe, twiddleIm }: Basis): void {
  for (let size = 2, stride = HALF_SIZE / 2; size <= HALF_SIZE; size *= 2, stride /= 2) {
    const half = size / 2;
    for (let block = 0; block < HALF_SIZE; block += size) {
      for (let j = 0; j < half; j += 1) {
        const wRe = twiddleRe[j * stride];
        const wIm = twiddleIm[j * stride];
        const top = block + j;
        const bottom = top + half;
        const bRe = spectrumRe[bottom] * wRe - spectrumIm[bottom] * wIm;
        const bIm = spectrumRe[bottom] * wIm + spectrumIm[bottom] * wRe;
        spectrumRe[bottom] = spectrumRe[top] - bRe;
        spectrumIm[bottom] = spectrumIm[top] - bIm;
        spectrumRe[top] += bRe;
        spectrumIm[top] += bIm;
      }
    }
  }
}

/**
 * Writes ln(1 + power) of each analysis bin of the packed transform, and
 * returns their sum of squares. Bin k of the real spectrum is
 * (Z[k] + conj Z[256-k]) / 2 + e^(-2 pi i k / 512) (Z[k] - conj Z[256-k]) / 2i.
 */
function writeBinPowers({ bins, splitRe, splitIm }: Basis, features: Float64Array, offset: number): number {
  let squares = 0;
  for (let k = 0; k < BIN_COUNT; k += 1) {
    const bin = bins[k];
    const mirror = (HALF_SIZE - bin) & (HALF_SIZE - 1);
    const aRe = spectrumRe[bin], aIm = spectrumIm[bin];
    const bRe = spectrumRe[mirror], bIm = -spectrumIm[mirror];
    const evenRe = 0.5 * (aRe + bRe), evenIm = 0.5 * (aIm + bIm);
    // (a - b) / 2i = (Im(a - b) - i Re(a - b)) / 2
    const oddRe = 0.5 * (aIm - bIm), oddIm = -0.5 * (aRe - bRe);
    const re = evenRe + splitRe[k] * oddRe - splitIm[k] * oddIm;
    const im = evenIm + splitRe[k] * oddIm + splitIm[k] * oddRe;
    const value = Math.log1p(re * re + im * im);
    features[offset + k] = value;
    squares += value * value;
  }
  return squares;
}

/** Fills `features` (at least frameCount * BIN_COUNT long) for every frame of the signal. */
function writeFrameFeatures(signal: Float32Array, frames: number, features: Float64Array): void {
  const tables = spectralBasis();
  for (let frame = 0; frame < frames; frame += 1) {
    loadFrame(signal, frame * HOP, tables);
    transformHalf(tables);
    const offset = frame * BIN_COUNT;
    const squares = writeBinPowers(tables, features, offset);
    if (squares > 0) {
      const norm = Math.sqrt(squares);
      for (let k = 0; k < BIN_COUNT; k += 1) features[offset + k] /= norm;
    }
  }
}

/**
 * One unit-length vector of ln(1 + power) per bin for every frame, frame after
 * frame in one array (BIN_COUNT values each). A silent frame stays all zero.
 */
export function frameFeatures(signal: Float32Array): Float64Array {
  const frames = frameCount(signal.length);
  const features = new Float64Array(frames * BIN_COUNT);
  writeFrameFeatures(signal, frames, features);
  return features;
}

/** 16-bit capture samples as floats in -1..1. */
export function pcmToFloat(samples: ArrayLike<number>): Float32Array {
  return writePcmFloats(samples, new Float32Array(samples.length));
}

function writePcmFloats(samples: ArrayLike<number>, floats: Float32Array): Float32Array {
  for (let i = 0; i < samples.length; i += 1) {
    floats[i] = Math.min(1, Math.max(-1, samples[i] / PCM_SCALE));
  }
  return floats;
}

// The monitor decides several times a second with signals of the same size,
// so the decision keeps its working arrays instead of making new ones.
let tailScratch: Float32Array = new Float32Array(0);
let micScratch: Float64Array = new Float64Array(0);
let referenceScratch: Float64Array = new Float64Array(0);

function grownFloat32(buffer: Float32Array, length: number): Float32Array {
  return buffer.length >= length ? buffer : new Float32Array(length);
}

function grownFloat64(buffer: Float64Array, length: number): Float64Array {
  return buffer.length >= length ? buffer : new Float64Array(length);
}

/** The mean similarity of the m microphone frames to the reference frames from `shift` on. */
function alignmentScore(mic: Float64Array, reference: Float64Array, m: number, shift: number): number {
  let sum = 0;
  for (let i = 0; i < m; i += 1) {
    const a = i * BIN_COUNT;
    const b = (shift + i) * BIN_COUNT;
    // Four partial sums, so the multiply-adds do not wait on one another.
    let dot0 = 0, dot1 = 0, dot2 = 0, dot3 = 0;
    for (let k = 0; k < BIN_COUNT; k += 4) {
      dot0 += mic[a + k] * reference[b + k];
      dot1 += mic[a + k + 1] * reference[b + k + 1];
      dot2 += mic[a + k + 2] * reference[b + k + 2];
      dot3 += mic[a + k + 3] * reference[b + k + 3];
    }
    sum += dot0 + dot1 + dot2 + dot3;
  }
  return sum / m;
}

/**
 * How closely the microphone tail (16-bit samples) matches some stretch of the
 * reference window (floats), from 0 to 1: the best mean frame similarity over
 * every alignment, one hop apart.
 */
export function echoScore(window: Float32Array, tail: ArrayLike<number>): number {
  if (window.length === 0 || tail.length === 0) return 0;
  if (tail.length < FRAME_LENGTH || window.length < tail.length) return 0;
  tailScratch = grownFloat32(tailScratch, tail.length);
  const tailFloats = writePcmFloats(tail, tailScratch).subarray(0, tail.length);
  const m = frameCount(tailFloats.length);
  const r = frameCount(window.length);
  if (m === 0 || r < m) return 0;
  micScratch = grownFloat64(micScratch, m * BIN_COUNT);
  referenceScratch = grownFloat64(referenceScratch, r * BIN_COUNT);
  writeFrameFeatures(tailFloats, m, micScratch);
  writeFrameFeatures(window, r, referenceScratch);
  let best = 0;
  for (let shift = 0; shift <= r - m; shift += 1) {
    const score = alignmentScore(micScratch, referenceScratch, m, shift);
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
