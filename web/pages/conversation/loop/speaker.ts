// The speaker: a reply synthesised by the chosen provider, played at the
// chosen speed and volume, its end re-arming the loop; and the spoken-reply mute.
import { compactFailure } from "../../../shared/errors";
import {
  CARTESIA_TTS,
  ELEVENLABS_TTS,
  REARM_DELAY_MS,
  TTS_FAILED_STATUS,
  TTS_NOT_CONFIGURED_STATUS,
} from "./constants";
import type { LoopContext } from "./context";
import {
  applyOutputVolume,
  replyBytes,
  replyContentType,
  replyPlaybackRate,
  type AudioOutputPort,
  type GainPath,
  type ReplyMedia,
} from "./playback";
import { hop } from "./hops";
import { ttsConfigProblem } from "./tts";

export interface SynthesizedAudio {
  contentType?: string;
  /** A list of byte values, or (from the desktop bridge) the bytes themselves. */
  bytes?: number[] | Uint8Array;
}

/** The reply being played. */
export interface Playback {
  media: ReplyMedia;
  url: string;
  gain: GainPath | null;
  released: boolean;
}

export class Speaker {
  /** The reply playing now; the echo guard reads its position. */
  playback: Playback | null = null;
  playbackPosition(): number | null {
    return this.playback ? this.playback.media.currentTime : null;
  }

  // Bumped by every stop, so a reply still being prepared knows it was overtaken.
  private playbackGeneration = 0;
  /** Replies between their arrival and their playing (a newer one may come while one starts); a stop ends them all. */
  private readonly starts = new Set<object>();

  constructor(private readonly ctx: LoopContext) {}

  /** Synthesises and plays a reply; the loop re-arms 1,200 ms after it ends, however it ends. */
  async speakReply(text: string): Promise<void> {
    const state = this.ctx.state;
    // From the reply's arrival until it plays, every step of its way (the
    // answers of its commands, the element's start) waits for the page's one
    // thread: the presence picture holds still meanwhile, so none of them
    // waits for a frame.
    const start = {};
    this.starts.add(start);
    state.replyStarting = true;
    try {
      await this.prepareAndPlay(text);
    } finally {
      this.starts.delete(start);
      state.replyStarting = this.starts.size > 0;
    }
  }

  private async prepareAndPlay(text: string): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    ctx.detection.stopVadTick();
    ctx.bargeIn.stopBargeInMonitor();
    ctx.bargeIn.resetBargeIn();
    const closing = state.gateOpen ? ctx.gate.setGate(false, false) : Promise.resolve();
    const problem = ttsConfigProblem(ctx.settings);
    const output = ctx.ports.audioOutput;
    // The synthesis is asked for while the gate closes, not after its round
    // trip through the core: the reply is heard that much sooner, and it is
    // still played only once the gate is closed.
    const synthesis = problem || !output ? null : this.synthesizeReply(text);
    synthesis?.catch(() => {}); // read below, once the gate is closed
    await closing;
    hop("gate closed");
    if (ctx.disposed) return;
    if (problem) {
      ctx.status.say(TTS_NOT_CONFIGURED_STATUS);
      ctx.ports.toast.show(problem, "error");
      if (state.speakMode) ctx.detection.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    if (!output || !synthesis) {
      if (state.speakMode) ctx.detection.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    let audio: SynthesizedAudio | null;
    try {
      audio = await synthesis;
      hop("synthesis answered");
    } catch (error) {
      if (ctx.disposed) return;
      state.replying = false;
      await ctx.bargeIn.closeBargeInMic();
      ctx.status.say(TTS_FAILED_STATUS);
      ctx.ports.toast.show(`TTS failed: ${compactFailure(error)}`, "error");
      if (state.speakMode) ctx.detection.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    // Muted while it was being synthesised: shown, never heard (the mute has re-armed).
    if (ctx.disposed || state.muted) return;
    await this.playReply(audio, output);
  }

  /** Plays the synthesised reply; resolves once it plays, or has failed or been overtaken. */
  private async playReply(audio: SynthesizedAudio | null, output: AudioOutputPort): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    const bytes = replyBytes(audio?.bytes);
    const url = output.createObjectUrl(bytes, replyContentType(audio?.contentType));
    this.stopEarlierPlayback();
    const generation = this.playbackGeneration;
    const overtaken = () => ctx.disposed || generation !== this.playbackGeneration;
    const playbackRate = replyPlaybackRate(ctx.settings.ttsPlaybackRate);
    // The media pipeline starts while the echo guard's copy is decoded; the reply is still played only after it.
    output.prepare?.(url, playbackRate);
    hop("element prepared");
    const reference = (await ctx.ports.replyDecoder?.decode(bytes, ctx.ports.logActivity)) ?? null;
    hop("decoded");
    if (overtaken()) {
      output.revokeObjectUrl(url);
      return;
    }
    const media = output.createMedia(url, playbackRate);
    const playback: Playback = { media, url, gain: null, released: false };
    this.playback = playback;
    ctx.echoGuard.reference = reference;
    playback.gain = await applyOutputVolume(output, media, ctx.settings.ttsOutputVolume, ctx.ports.logActivity);
    if (overtaken()) {
      this.releasePlayback(playback);
      return;
    }
    state.replying = true;
    if (state.speakMode) ctx.bargeIn.startBargeInListening().catch((error) => ctx.setError(error));
    const finish = () => void this.finishPlayback(playback).catch((error) => ctx.setError(error));
    let elementFailed = false;
    // An element that fails ends the reply like its end does, re-arm included.
    const fail = () => {
      elementFailed = true;
      finish();
    };
    media.setHandlers(finish, fail);
    try {
      hop("play called");
      await media.play();
      hop("playing");
    } catch (error) {
      const failure = `Audio playback failed: ${compactFailure(error)}`;
      if (this.playback === playback) await this.finishPlayback(playback, failure);
      // An element that cannot start fires its error before play() rejects: the
      // reply has ended already, and only the reason is left to tell.
      else if (elementFailed && !overtaken()) ctx.ports.toast.show(failure, "error");
    }
  }

  private synthesizeReply(text: string): Promise<SynthesizedAudio | null> {
    const settings = this.ctx.settings;
    hop("synthesis requested");
    if (settings.ttsProvider === "cartesia") {
      return this.ctx.invoke("synthesize_cartesia_tts", {
        request: { apiKey: settings.cartesiaApiKey, voiceId: settings.cartesiaVoiceId, text, ...CARTESIA_TTS },
      });
    }
    return this.ctx.invoke("synthesize_elevenlabs_tts", {
      request: { apiKey: settings.elevenlabsApiKey, voiceId: settings.elevenlabsVoiceId, text, ...ELEVENLABS_TTS },
    });
  }

  /** The end of a reply's playback: it ended, its element failed, or it could not start (with a toast). */
  private async finishPlayback(playback: Playback, failure?: string): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (this.playback !== playback || ctx.disposed) return;
    state.replying = false;
    this.releasePlayback(playback);
    state.lastPlaybackEndAt = ctx.now();
    ctx.bargeIn.stopBargeInMonitor();
    await ctx.bargeIn.closeBargeInMic();
    ctx.bargeIn.resetBargeIn();
    if (ctx.disposed) return;
    if (failure) ctx.ports.toast.show(failure, "error");
    if (state.speakMode) ctx.detection.scheduleRearm(REARM_DELAY_MS);
  }

  /** Lets go of everything a playback holds: gain path, element, decoded reply and object URL. */
  private releasePlayback(playback: Playback): void {
    if (playback.released) return;
    playback.released = true;
    playback.gain?.disconnect();
    playback.gain = null;
    playback.media.removeHandlers();
    playback.media.release();
    this.ctx.ports.audioOutput?.revokeObjectUrl(playback.url);
    if (this.playback === playback) {
      this.playback = null;
      this.ctx.echoGuard.reference = null;
    }
  }

  /** Stops the reply playing and any on its way: the picture it held moves again. */
  stopPlayback(): void {
    this.stopEarlierPlayback();
    this.starts.clear();
    this.ctx.state.replyStarting = false;
  }

  /** A newer reply's start: whatever played or was starting before it is stopped. */
  private stopEarlierPlayback(): void {
    this.ctx.state.replying = false;
    this.playbackGeneration += 1;
    this.ctx.detection.cancelRearm();
    this.ctx.echoGuard.reference = null;
    if (this.playback) this.releasePlayback(this.playback);
  }

  async toggleMute(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    state.muted = !state.muted;
    if (!state.muted) return;
    this.stopPlayback();
    ctx.bargeIn.stopBargeInMonitor();
    await ctx.bargeIn.closeBargeInMic();
    ctx.bargeIn.resetBargeIn();
    if (state.speakMode) ctx.detection.scheduleRearm(REARM_DELAY_MS);
  }
}
