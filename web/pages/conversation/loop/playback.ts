// Plays synthesised replies: one media element per reply, its volume, and for
// volumes above 100 % a boost through the page's one audio context.
import { compactFailure } from "../../../shared/errors";
import { normalizeTtsOutputVolume, normalizeTtsPlaybackRate } from "../../../shared/settings";
import { hop, hopsRecorded } from "./hops";

export const DEFAULT_REPLY_CONTENT_TYPE = "audio/mpeg";
export const BOOST_FAILED_PREFIX = "Could not apply TTS output boost: ";

/** One reply's media element, as the loop uses it. */
export interface ReplyMedia {
  volume: number;
  /** The position in the reply audio, in seconds (not scaled by the playback rate). */
  readonly currentTime: number;
  /** Resolves when playing has begun; rejects when it cannot start. */
  play(): Promise<void>;
  setHandlers(onEnded: () => void, onError: () => void): void;
  removeHandlers(): void;
  /** Pauses, drops the source and reloads, so the element lets go of the audio. */
  release(): void;
}

export interface GainPath {
  disconnect(): void;
}

export interface AudioOutputPort {
  createObjectUrl(bytes: Uint8Array, contentType: string): string;
  /** Also lets go of an element prepared for `url` and never handed out. */
  revokeObjectUrl(url: string): void;
  /**
   * Starts an element for `url` at this rate loading its audio (the media
   * pipeline starts and waits, paused, at the first sample) while the reply
   * is still being decoded; `createMedia` hands it out. Absent: no head start.
   */
  prepare?: (url: string, playbackRate: number) => void;
  /** An element for `url` at this rate, with the pitch kept: the prepared one, else a new one. */
  createMedia(url: string, playbackRate: number): ReplyMedia;
  /**
   * Starts the web view's media framework once, on a short silent clip that
   * is loaded and never played, so that the first reply does not wait for it.
   */
  warmUp?: () => void;
  /**
   * Routes the element through the shared gain stage at this gain. Absent when
   * the web view has no audio processing. Leaves nothing connected when it fails.
   */
  boost?: (media: ReplyMedia, gain: number) => Promise<GainPath>;
}

export function replyContentType(contentType: unknown): string {
  return typeof contentType === "string" && contentType !== "" ? contentType : DEFAULT_REPLY_CONTENT_TYPE;
}

export function replyPlaybackRate(setting: unknown): number {
  return normalizeTtsPlaybackRate(setting);
}

/** The synthesis result's bytes (a JSON list of byte values, or already bytes) as bytes. */
export function replyBytes(bytes: unknown): Uint8Array {
  if (bytes instanceof Uint8Array) return bytes;
  return Array.isArray(bytes) ? Uint8Array.from(bytes as number[]) : new Uint8Array(0);
}

/**
 * Sets the element's volume for the output-volume setting (0 to 200 %). Up to
 * 100 the element alone does it; above, the element plays at full volume and
 * the gain stage adds the rest. Gives the gain path to disconnect later, or null.
 */
export async function applyOutputVolume(
  output: AudioOutputPort,
  media: ReplyMedia,
  setting: unknown,
  logActivity: (type: string, text: string) => void,
): Promise<GainPath | null> {
  const percent = normalizeTtsOutputVolume(setting);
  media.volume = Math.min(1, percent / 100);
  if (percent <= 100 || !output.boost) return null;
  try {
    return await output.boost(media, percent / 100);
  } catch (error) {
    media.volume = 1;
    logActivity("Audio", `${BOOST_FAILED_PREFIX}${compactFailure(error)}`);
    return null;
  }
}

class ElementMedia implements ReplyMedia {
  constructor(readonly element: HTMLAudioElement) {}

  get volume(): number {
    return this.element.volume;
  }

  set volume(value: number) {
    this.element.volume = value;
  }

  get currentTime(): number {
    return this.element.currentTime;
  }

  async play(): Promise<void> {
    await this.element.play();
  }

  setHandlers(onEnded: () => void, onError: () => void): void {
    this.element.onended = onEnded;
    this.element.onerror = onError;
  }

  removeHandlers(): void {
    this.element.onended = null;
    this.element.onerror = null;
  }

  release(): void {
    this.element.pause();
    this.element.removeAttribute("src");
    this.element.load();
  }
}

const RESUME_LIMIT_MS = 1_000;
/** The silent clip is let go of once it has loaded, or after this long. */
export const WARM_UP_LIMIT_MS = 5_000;

/** 100 ms of silence as a 16 kHz mono 16-bit WAV file. */
export function silentWav(): Uint8Array {
  const samples = 1600;
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => [...value].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 16_000, true);
  view.setUint32(28, 32_000, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  return bytes;
}

// A context the web view will not start (no user gesture) never settles its resume.
function resumeWithin(context: AudioContext, limitMs: number): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("audio context did not resume")), limitMs);
    context.resume().then(
      () => {
        clearTimeout(timer);
        resolve();
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

type AudioScope = {
  setTimeout?: (callback: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
  Audio?: new () => HTMLAudioElement;
  AudioContext?: new () => AudioContext;
  webkitAudioContext?: new () => AudioContext;
  URL: Pick<typeof URL, "createObjectURL" | "revokeObjectURL">;
  Blob: typeof Blob;
};

/** The web view's own playback. The audio context and its gain node are made on first boost and kept. */
export function createBrowserAudioOutput(scope: unknown = globalThis): AudioOutputPort {
  const globals = scope as AudioScope;
  const ContextClass = globals.AudioContext ?? globals.webkitAudioContext;
  let context: AudioContext | null = null;
  let gainNode: GainNode | null = null;

  const sharedGain = (): { context: AudioContext; gainNode: GainNode } => {
    context ??= new ContextClass!();
    if (!gainNode) {
      gainNode = context.createGain();
      gainNode.connect(context.destination);
    }
    return { context, gainNode };
  };

  const newElement = (url: string, playbackRate: number): HTMLAudioElement => {
    const element = globals.Audio ? new globals.Audio() : document.createElement("audio");
    element.preload = "auto";
    // Loading resets the rate to the default one, so both are set.
    element.defaultPlaybackRate = playbackRate;
    element.playbackRate = playbackRate;
    element.preservesPitch = true;
    (element as HTMLAudioElement & { webkitPreservesPitch?: boolean }).webkitPreservesPitch = true;
    element.src = url;
    return element;
  };
  // At most one: a reply prepares its element only once every earlier reply has been stopped.
  let prepared: { url: string; playbackRate: number; media: ElementMedia } | null = null;
  let warmedUp = false;
  const dropPrepared = () => {
    prepared?.media.release();
    prepared = null;
  };

  const output: AudioOutputPort = {
    createObjectUrl: (bytes, contentType) =>
      globals.URL.createObjectURL(new globals.Blob([bytes as BlobPart], { type: contentType })),
    revokeObjectUrl(url) {
      if (prepared?.url === url) dropPrepared();
      globals.URL.revokeObjectURL(url);
    },
    prepare(url, playbackRate) {
      dropPrepared();
      const element = newElement(url, playbackRate);
      if (hopsRecorded()) element.addEventListener("canplay", () => hop("element can play"), { once: true });
      prepared = { url, playbackRate, media: new ElementMedia(element) };
    },
    createMedia(url, playbackRate) {
      if (prepared && prepared.url === url && prepared.playbackRate === playbackRate) {
        const { media } = prepared;
        prepared = null;
        return media;
      }
      return new ElementMedia(newElement(url, playbackRate));
    },
    warmUp() {
      if (warmedUp) return;
      warmedUp = true;
      const url = globals.URL.createObjectURL(new globals.Blob([silentWav() as BlobPart], { type: "audio/wav" }));
      const element = newElement(url, 1);
      let limit: unknown;
      const done = () => {
        element.onloadeddata = element.oncanplay = element.onerror = null;
        globals.clearTimeout?.(limit);
        new ElementMedia(element).release();
        globals.URL.revokeObjectURL(url);
      };
      element.onloadeddata = element.oncanplay = element.onerror = done;
      limit = globals.setTimeout?.(done, WARM_UP_LIMIT_MS);
    },
  };
  if (ContextClass) {
    output.boost = async (media, gain) => {
      if (!(media instanceof ElementMedia)) throw new Error("not a page audio element");
      const shared = sharedGain();
      // Resumed before the element is handed over: an element routed into a
      // context that stays suspended would be silent, while one left alone
      // still plays at full volume.
      if (shared.context.state === "suspended") await resumeWithin(shared.context, RESUME_LIMIT_MS);
      const source = shared.context.createMediaElementSource(media.element);
      try {
        shared.gainNode.gain.value = gain;
        source.connect(shared.gainNode);
      } catch (error) {
        source.disconnect();
        throw error;
      }
      return { disconnect: () => source.disconnect() };
    };
  }
  return output;
}
