// Decodes a synthesised reply (the MP3 or WAV file the synthesis command
// returned) to 16 kHz mono floats, the form the echo guard compares with the
// microphone.
import { compactFailure } from "../../../shared/errors";
import { ANALYSIS_RATE } from "./echoGuard";

/** What the decoder delivers: an AudioBuffer, or a test's stand-in. */
export interface DecodedAudio {
  readonly sampleRate: number;
  readonly numberOfChannels: number;
  readonly length: number;
  getChannelData(channel: number): Float32Array;
}

export interface DecodingContext {
  decodeAudioData(
    data: ArrayBuffer,
    onDecoded?: (audio: DecodedAudio) => void,
    onFailed?: (error: unknown) => void,
  ): Promise<DecodedAudio> | void;
}

/** Makes the decoding context on first use; absent when the web view has none. */
export type DecodingContextFactory = () => DecodingContext;

export const DECODE_FAILED_PREFIX = "Echo guard could not decode TTS audio: ";

/** The mean of all channels, sample by sample. */
export function mixToMono(audio: DecodedAudio): Float32Array {
  const channels = audio.numberOfChannels;
  if (channels === 1) return audio.getChannelData(0).slice();
  const mono = new Float32Array(audio.length);
  for (let channel = 0; channel < channels; channel += 1) {
    const data = audio.getChannelData(channel);
    for (let i = 0; i < mono.length; i += 1) mono[i] += data[i];
  }
  if (channels > 1) for (let i = 0; i < mono.length; i += 1) mono[i] /= channels;
  return mono;
}

/** Linear interpolation over the whole clip, so its first and last samples stay in place. */
export function resampleLinear(input: Float32Array, rate: number, targetRate = ANALYSIS_RATE): Float32Array {
  const n = input.length;
  if (n === 0 || rate <= 0 || rate === targetRate) return input;
  const m = Math.max(1, Math.round((n * targetRate) / rate));
  const output = new Float32Array(m);
  const step = (n - 1) / Math.max(1, m - 1);
  for (let i = 0; i < m; i += 1) {
    const position = i * step;
    const lower = Math.floor(position);
    const upper = Math.min(n - 1, lower + 1);
    const fraction = position - lower;
    output[i] = input[lower] * (1 - fraction) + input[upper] * fraction;
  }
  return output;
}

// Older WebKit builds only call back; newer ones return a promise as well.
function decodeWith(context: DecodingContext, data: ArrayBuffer): Promise<DecodedAudio> {
  return new Promise((resolve, reject) => {
    const pending = context.decodeAudioData(data, resolve, reject);
    if (pending && typeof pending.then === "function") pending.then(resolve, reject);
  });
}

/** One per page script: its context serves every reply for as long as the script lives. */
export class ReplyAudioDecoder {
  private context: DecodingContext | null = null;

  constructor(private readonly createContext: DecodingContextFactory | null) {}

  /** The reply as 16 kHz mono, or null (logged) when it cannot be decoded. Never throws. */
  async decode(bytes: Uint8Array, logActivity: (type: string, text: string) => void): Promise<Float32Array | null> {
    if (bytes.length === 0 || !this.createContext) return null;
    try {
      this.context ??= this.createContext();
      // The decoder may take the buffer over, so it gets its own copy.
      const audio = await decodeWith(this.context, bytes.slice().buffer);
      return resampleLinear(mixToMono(audio), audio.sampleRate);
    } catch (error) {
      logActivity("Audio", `${DECODE_FAILED_PREFIX}${compactFailure(error)}`);
      return null;
    }
  }
}

type ContextConstructors = {
  OfflineAudioContext?: new (channels: number, length: number, sampleRate: number) => DecodingContext;
  webkitOfflineAudioContext?: new (channels: number, length: number, sampleRate: number) => DecodingContext;
  AudioContext?: new (options: { sampleRate: number }) => DecodingContext;
};

/**
 * The web view's decoder at 16 kHz. An offline context is preferred: it
 * resamples the same way and holds no audio output open for the page's life.
 */
export function browserDecodingContextFactory(scope: unknown = globalThis): DecodingContextFactory | null {
  const globals = scope as ContextConstructors;
  const Offline = globals.OfflineAudioContext ?? globals.webkitOfflineAudioContext;
  if (Offline) return () => new Offline(1, 1, ANALYSIS_RATE);
  const Live = globals.AudioContext;
  if (Live) return () => new Live({ sampleRate: ANALYSIS_RATE });
  return null;
}
