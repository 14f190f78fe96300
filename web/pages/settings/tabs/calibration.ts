// The arithmetic of voice calibration and of the level meter, on the page's
// level scale (input RMS times 100).
import { normalizeMicrophoneInputVolume, normalizeSpeechEndRelativeLevel } from "../../../shared/settings";

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

function roundTo2(value: number): number {
  return Math.round(value * 100) / 100;
}

/**
 * The nearest multiple of `step`, halves up, to two decimals. Multiplying by
 * the step's inverse keeps 0.35 at step 0.1 a half (3.5), where dividing by
 * 0.1 gives 3.4999... and rounds down.
 */
export function roundToStep(value: number, step: number): number {
  const inverse = 1 / step;
  return roundTo2(Math.round(value * inverse) / inverse);
}

/** The level at the p-th place of the sorted finite levels (nearest rank, halves up); 0 for none. */
export function levelPercentile(levels: readonly number[], p: number): number {
  const sorted = levels.filter((level) => Number.isFinite(level)).sort((a, b) => a - b);
  if (sorted.length === 0) return 0;
  const index = Math.round((sorted.length - 1) * p);
  return sorted[Math.min(sorted.length - 1, Math.max(0, index))];
}

/** Where a level sits on the meter, in percent of its width: logarithmic, so quiet levels stay visible. */
export function meterPosition(level: number): number {
  return Math.min(100, Math.log(1 + 14 * Math.max(0, level)) * 16);
}

export function endBelowLevel(meterPeak: number, speechEndRelativeLevel: unknown): number {
  return meterPeak * normalizeSpeechEndRelativeLevel(speechEndRelativeLevel);
}

export interface LevelPercentiles {
  noise: number;
  voice: number;
  peak: number;
}

export function percentilesOf(noiseLevels: readonly number[], voiceLevels: readonly number[]): LevelPercentiles {
  return {
    noise: levelPercentile(noiseLevels, 0.9),
    voice: levelPercentile(voiceLevels, 0.75),
    peak: levelPercentile(voiceLevels, 0.95),
  };
}

/** Below this voice peak the sample cannot be told from the room. */
export function requiredVoicePeak(noise: number): number {
  return Math.max(noise * 1.7, noise + 0.18, 0.12);
}

export function isVoiceTooQuiet(levels: LevelPercentiles): boolean {
  return levels.peak < requiredVoicePeak(levels.noise);
}

/** A lower microphone volume for a loud voice, or undefined when the volume should stay. */
export function lowerMicrophoneVolume(peak: number, currentVolume: unknown): number | undefined {
  if (!(peak > 18)) return undefined;
  const current = normalizeMicrophoneInputVolume(currentVolume);
  const target = normalizeMicrophoneInputVolume((current * 12) / Math.max(peak, 1));
  return target < current ? target : undefined;
}

export interface CalibratedLevels {
  vadStartLevel: number;
  vadStopLevel: number;
  interruptStartLevel: number;
}

/** The three trigger levels from measured levels (already scaled to the microphone volume in use). */
export function calibratedLevels({ noise, voice, peak }: LevelPercentiles): CalibratedLevels {
  const start = roundToStep(clamp(Math.max(noise * 2.4, noise + 0.22, voice * 0.38), 0.05, 20), 0.05);
  const stop = roundToStep(clamp(Math.max(noise * 1.35, noise + 0.06, start * 0.42), 0, Math.min(10, start * 0.82)), 0.05);
  const interrupt = roundToStep(clamp(Math.max(start * 2.1, peak * 0.75, start + 0.7), 0.1, 30), 0.1);
  return { vadStartLevel: start, vadStopLevel: stop, interruptStartLevel: interrupt };
}

export function scaledPercentiles(levels: LevelPercentiles, factor: number): LevelPercentiles {
  return { noise: levels.noise * factor, voice: levels.voice * factor, peak: levels.peak * factor };
}
