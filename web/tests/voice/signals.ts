// Synthetic audio for the echo guard's tests: voice-like sound, PCM capture
// with room noise, and the reply's own sound as the microphone picks it up.
export const RATE = 16_000;

/** A deterministic noise source, so scores do not change from run to run. */
export function noiseSource(seed: number): () => number {
  let state = seed;
  return () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return (state / 2147483648) * 2 - 1;
  };
}

/** Something voice-like: a few harmonics of a wandering pitch, syllable-shaped loudness, a little breath. */
export function voiceLike(seconds: number, basePitch: number, seed: number): Float32Array {
  const noise = noiseSource(seed);
  const out = new Float32Array(Math.round(seconds * RATE));
  let phase = 0;
  for (let i = 0; i < out.length; i += 1) {
    const t = i / RATE;
    const pitch = basePitch * (1 + 0.25 * Math.sin(2 * Math.PI * 0.9 * t) + 0.1 * Math.sin(2 * Math.PI * 2.3 * t));
    phase += (2 * Math.PI * pitch) / RATE;
    const syllable = 0.35 + 0.65 * Math.max(0, Math.sin(2 * Math.PI * 3.1 * t));
    let sample = 0;
    for (let harmonic = 1; harmonic <= 6; harmonic += 1) sample += Math.sin(harmonic * phase) / harmonic;
    out[i] = 0.25 * syllable * sample + 0.01 * noise();
  }
  return out;
}

export function toPcm(signal: Float32Array, gain = 1, noiseLevel = 0, seed = 99): number[] {
  const noise = noiseSource(seed);
  return Array.from(signal, (x) => Math.max(-32768, Math.min(32767, Math.round((x * gain + noiseLevel * noise()) * 32767))));
}

/** What the microphone holds at `positionSeconds`: the last second of the reply, delayed and quieter, over room noise. */
export function echoCapture(reference: Float32Array, positionSeconds: number, delaySeconds: number, gain = 0.4): number[] {
  const end = Math.floor((positionSeconds - delaySeconds) * RATE);
  return toPcm(reference.subarray(end - RATE, end), gain, 0.003);
}
