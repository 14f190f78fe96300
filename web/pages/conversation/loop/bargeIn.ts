// Barge-in: while a reply is awaited or playing, the gate stays open and the
// level and the captured audio are watched for the user talking over it; a
// long enough loud stretch that is not the reply's own echo interrupts it.
import {
  BARGE_IN_HOLD_MS,
  BARGE_IN_LOUD_MS,
  BARGE_IN_MONITOR_MS,
  BARGE_IN_QUIET_FACTOR,
  BARGE_IN_QUIET_MS,
  INTERRUPT_REOPEN_MS,
  INTERRUPTED_STATUS,
  MONITOR_LEVEL_SAMPLES,
} from "./constants";
import type { LoopContext } from "./context";
import { echoStatusText, withinEchoHoldOff } from "./echoGuard";
import { takenAwayForBenchmark } from "./hops";

export class BargeIn {
  private bargeInMonitor: unknown = null;
  private bargeInMonitorGeneration = 0;
  private captureReadPending = false;

  constructor(private readonly ctx: LoopContext) {}

  /** Opens the gate, without a live transcription, to listen for an interruption. */
  async startBargeInListening(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (!ctx.bargeInWatched || takenAwayForBenchmark("barge-in-gate")) return;
    ctx.detection.stopVadTick();
    state.gateState = "interrupt listening";
    if (state.gateOpen) return;
    state.bargeInOpen = true;
    await ctx.gate.setGate(true, false, { allowDuringReply: true, suppressLive: true });
    if (ctx.disposed) return;
    this.startBargeInMonitor();
  }

  levelBargeIn(level: number): void {
    const ctx = this.ctx;
    const state = ctx.state;
    if (!ctx.bargeInWatched) {
      this.stopBargeInMonitor();
      this.resetBargeIn();
      return;
    }
    const now = ctx.now();
    if (level >= ctx.bargeInThreshold) {
      this.noteLoud(now);
      if (state.replying && ctx.settings.echoGuardEnabled) {
        // The monitor decides, as it can tell the reply's own sound from the user.
        if (!withinEchoHoldOff(now, state.lastEchoAt)) this.startBargeInMonitor();
        return;
      }
      if (now - (state.loudSince ?? now) >= BARGE_IN_LOUD_MS) this.interrupt().catch((error) => ctx.setError(error));
      return;
    }
    if (state.lastLoudAt !== null && now - state.lastLoudAt < BARGE_IN_HOLD_MS) {
      state.quietSince ??= now;
      state.gateState = "interrupt listening";
      return;
    }
    if (level <= ctx.settings.vadStopLevel && !state.bargeInOpen) this.resetBargeIn();
  }

  private noteLoud(now: number): void {
    const state = this.ctx.state;
    state.loudSince ??= now;
    state.quietSince = null;
    state.lastLoudAt = now;
    state.gateState = "interrupt pending";
  }

  private startBargeInMonitor(): void {
    const ctx = this.ctx;
    if (this.bargeInMonitor !== null || ctx.disposed || takenAwayForBenchmark("barge-in-monitor")) return;
    const generation = ++this.bargeInMonitorGeneration;
    this.bargeInMonitor = ctx.ports.timers.setInterval(() => {
      // The core copies its whole capture buffer for every read; reads must not pile up.
      if (this.captureReadPending) return;
      this.bargeInMonitorTick(generation).catch(async (error) => {
        ctx.setError(error);
        this.stopBargeInMonitor();
        await this.closeBargeInMic().catch((closeError) => ctx.setError(closeError));
      });
    }, BARGE_IN_MONITOR_MS);
  }

  stopBargeInMonitor(): void {
    this.bargeInMonitorGeneration += 1;
    if (this.bargeInMonitor !== null) this.ctx.ports.timers.clearInterval(this.bargeInMonitor);
    this.bargeInMonitor = null;
  }

  /** The capture buffer: a list of samples, or (from the desktop bridge) the 16-bit samples themselves. */
  private async readCapturedSamples(): Promise<ArrayLike<number>> {
    this.captureReadPending = true;
    try {
      const captured = await this.ctx.invoke<{ samples?: unknown } | null>("get_captured_audio");
      const samples = captured?.samples;
      return Array.isArray(samples) || samples instanceof Int16Array ? (samples as ArrayLike<number>) : [];
    } finally {
      this.captureReadPending = false;
    }
  }

  private async bargeInMonitorTick(generation: number): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (!ctx.bargeInWatched) {
      this.stopBargeInMonitor();
      this.resetBargeIn();
      return;
    }
    if (!state.gateOpen) return;
    const samples = await this.readCapturedSamples();
    if (ctx.disposed || generation !== this.bargeInMonitorGeneration) return;
    const level = captureLevel(samples);
    if (level > state.level) {
      state.level = Math.round(level * 100) / 100;
      state.inputRms = level / 100;
    }
    const now = ctx.now();
    const threshold = ctx.bargeInThreshold;
    if (level >= threshold) {
      this.noteLoud(now);
      if (now - (state.loudSince ?? now) < BARGE_IN_LOUD_MS) return;
      if (await this.isSpeakerEcho(samples, level)) return;
      await this.interrupt();
      return;
    }
    if (state.loudSince === null) {
      state.gateState = "interrupt listening";
      return;
    }
    if (level > Math.max(ctx.settings.vadStopLevel, threshold * BARGE_IN_QUIET_FACTOR)) return;
    state.quietSince ??= now;
    if (now - state.quietSince < BARGE_IN_QUIET_MS) return;
    this.stopBargeInMonitor();
    await this.closeBargeInMic();
    this.resetBargeIn();
  }

  /** True when the loud input is the reply's own sound; the loop then goes on as if it had not heard it. */
  private async isSpeakerEcho(samples: ArrayLike<number>, level: number): Promise<boolean> {
    const ctx = this.ctx;
    const state = ctx.state;
    const echo = ctx.echoGuard.judge({
      echoGuardEnabled: ctx.settings.echoGuardEnabled,
      replying: state.replying,
      positionSeconds: ctx.speaker.playbackPosition(),
      samples,
      level,
      bargeInThreshold: ctx.bargeInThreshold,
    });
    if (!echo) return false;
    state.lastEchoAt = ctx.now();
    state.loudSince = null;
    state.quietSince = null;
    state.lastLoudAt = null;
    state.gateState = "echo guarded";
    ctx.status.say(echoStatusText(ctx.echoGuard.lastScore));
    await ctx.gate.clearCapture();
    return true;
  }

  /** Stops the reply and listens for the user's new turn. */
  async interrupt(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (state.interrupted || ctx.turnInProgress) return;
    this.stopBargeInMonitor();
    // Only a reply still on its way is to be passed over; one already playing was handled.
    if (state.awaitingReply) state.interruptedReplies += 1;
    state.awaitingReply = false;
    ctx.speaker.stopPlayback();
    if (state.gateOpen) await ctx.gate.setGate(false, false);
    state.bargeInOpen = false;
    const listening = () => !ctx.disposed && state.chatActive && state.speakMode;
    if (!listening()) return;
    await this.pause(INTERRUPT_REOPEN_MS);
    if (!listening()) return;
    await ctx.gate.clearCapture();
    await ctx.gate.setGate(true, false, { allowDuringReply: true, suppressLive: true, stillWanted: listening });
    if (!listening()) return;
    ctx.status.say(INTERRUPTED_STATUS);
    state.gateState = "interrupted - listening";
    state.speechActive = false;
    state.interrupted = true;
    state.interruptedAt = ctx.now();
    state.speechStartedAt = null;
    state.silenceStartedAt = null;
    this.resetBargeIn();
    ctx.detection.startVadTick();
  }

  private pause(ms: number): Promise<void> {
    return new Promise((resume) => this.ctx.ports.timers.setTimeout(resume, ms));
  }

  resetBargeIn(): void {
    const state = this.ctx.state;
    state.loudSince = null;
    state.quietSince = null;
    state.lastLoudAt = null;
    state.bargeInOpen = false;
  }

  async closeBargeInMic(): Promise<void> {
    if (this.ctx.state.bargeInOpen) await this.ctx.gate.setGate(false, false);
  }
}

/** 100 x the RMS of the newest 0.5 s of 16-bit samples; 0 for none. */
export function captureLevel(samples: ArrayLike<number>): number {
  const count = Math.min(samples.length, MONITOR_LEVEL_SAMPLES);
  if (count === 0) return 0;
  let squares = 0;
  for (let i = samples.length - count; i < samples.length; i += 1) {
    const x = samples[i] / 32_768;
    squares += x * x;
  }
  return Math.sqrt(squares / count) * 100;
}
