// Voice detection: the level feed (events and the 80 ms poll), arming and
// re-arming, and the 100 ms tick that finds where an utterance starts and ends.
import {
  END_THRESHOLD_CAP,
  INTERRUPTED_IGNORE_MS,
  INTERRUPTED_NO_SPEECH_MS,
  INTERRUPTED_START_FACTOR,
  LEVEL_POLL_MS,
  MIN_SPEECH_MS,
  PEAK_DECAY,
  REARM_DELAY_MS,
  VAD_TICK_MS,
} from "./constants";
import type { LoopContext } from "./context";
import { takenAwayForBenchmark } from "./hops";

export class VoiceDetection {
  private levelPoll: unknown = null;
  private vadTimer: unknown = null;
  private rearmTimer: unknown = null;

  constructor(private readonly ctx: LoopContext) {}

  // -------------------------------------------------------------------------
  // Level feed.

  onLevel(rms: unknown): void {
    const ctx = this.ctx;
    if (ctx.disposed) return;
    const state = ctx.state;
    const raw = typeof rms === "number" && Number.isFinite(rms) ? rms : 0;
    state.inputRms = raw;
    state.level = Math.round(raw * 10_000) / 100;
    state.levelAt = ctx.now();
    ctx.bargeIn.levelBargeIn(state.level);
    this.levelKick(state.level);
  }

  startLevelPoll(): void {
    this.stopLevelPoll();
    if (takenAwayForBenchmark("level-poll")) return;
    // A synchronous core command holds the main thread; polls must not pile up behind it.
    let unanswered = false;
    this.levelPoll = this.ctx.ports.timers.setInterval(() => {
      if (unanswered) return;
      unanswered = true;
      this.ctx.invoke<{ rms?: unknown; microphoneLost?: unknown } | null>("get_recent_audio_level").then(
        (result) => {
          unanswered = false;
          this.onMicrophonePresence(result?.microphoneLost !== true);
          this.onLevel(result?.rms ?? 0);
        },
        () => {
          unanswered = false;
        },
      );
    }, LEVEL_POLL_MS);
  }

  /**
   * The core keeps reopening a microphone the sound server took away; the
   * level poll is the one call the page makes while it waits for speech, so
   * it carries the loss to the stage, and the return.
   */
  private onMicrophonePresence(present: boolean): void {
    const status = this.ctx.state.micStatus;
    if (!status || status.listening === present) return;
    this.ctx.state.micStatus = { ...status, listening: present };
  }

  stopLevelPoll(): void {
    if (this.levelPoll !== null) this.ctx.ports.timers.clearInterval(this.levelPoll);
    this.levelPoll = null;
  }

  private levelKick(level: number): void {
    const ctx = this.ctx;
    if (this.vadTimer !== null || !ctx.listeningIdle) return;
    if (ctx.state.gateOpen) this.startVadTick();
    else if (level >= ctx.settings.vadStartLevel) this.arm().catch((error) => ctx.setError(error));
    else ctx.state.gateState = "armed";
  }

  // -------------------------------------------------------------------------
  // Arming and voice detection.

  resetDetection(): void {
    const state = this.ctx.state;
    state.silenceStartedAt = null;
    state.speechStartedAt = null;
    state.peakLevel = 0;
    state.speechActive = false;
  }

  async arm(): Promise<void> {
    const ctx = this.ctx;
    if (!ctx.listeningIdle || ctx.disposed) return;
    const state = ctx.state;
    state.speechActive = false;
    state.interrupted = false;
    state.silenceStartedAt = null;
    state.speechStartedAt = null;
    state.gateState = "armed";
    if (!state.gateOpen) await ctx.gate.setGate(true, false, { stillWanted: () => state.chatActive && state.speakMode });
    if (ctx.disposed || !state.chatActive || !state.speakMode || !state.gateOpen) return;
    this.startVadTick();
  }

  scheduleRearm(delayMs: number): void {
    this.cancelRearm();
    this.rearmTimer = this.ctx.ports.timers.setTimeout(() => {
      this.rearmTimer = null;
      this.arm().catch((error) => this.ctx.setError(error));
    }, delayMs);
  }

  cancelRearm(): void {
    if (this.rearmTimer !== null) this.ctx.ports.timers.clearTimeout(this.rearmTimer);
    this.rearmTimer = null;
  }

  startVadTick(): void {
    this.stopVadTick();
    this.vadTimer = this.ctx.ports.timers.setInterval(() => {
      this.vadTick().catch((error) => {
        this.ctx.setError(error);
        this.stopVadTick();
      });
    }, VAD_TICK_MS);
  }

  stopVadTick(): void {
    if (this.vadTimer !== null) this.ctx.ports.timers.clearInterval(this.vadTimer);
    this.vadTimer = null;
  }

  private async vadTick(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (!state.gateOpen || !ctx.listeningIdle) return;
    const level = ctx.freshLevel();
    const now = ctx.now();
    const { vadStartLevel, vadStopLevel, speechEndRelativeLevel, speechEndDelayMs, maxSpeechLengthMs } = ctx.settings;
    const sinceInterrupt = state.interruptedAt === null ? Infinity : now - state.interruptedAt;
    if (state.interrupted && sinceInterrupt < INTERRUPTED_IGNORE_MS) {
      state.gateState = "interrupted - listening";
      return;
    }
    const start = state.interrupted ? Math.max(vadStopLevel, vadStartLevel * INTERRUPTED_START_FACTOR) : vadStartLevel;
    if (!state.speechActive && level >= start) {
      state.speechActive = true;
      state.speechStartedAt = now;
      state.peakLevel = level;
      state.silenceStartedAt = null;
      state.gateState = "capturing";
      return;
    }
    if (!state.speechActive) {
      if (state.interrupted && sinceInterrupt >= INTERRUPTED_NO_SPEECH_MS) await this.closeAfterNoSpeech();
      else state.gateState = state.interrupted ? "interrupted - listening" : "armed";
      return;
    }
    const elapsed = now - (state.speechStartedAt ?? now);
    state.peakLevel = Math.max(level, state.peakLevel * PEAK_DECAY);
    const end = Math.max(vadStopLevel, Math.min(state.peakLevel * speechEndRelativeLevel, start * END_THRESHOLD_CAP));
    if (level > end) {
      state.silenceStartedAt = null;
      state.gateState = "capturing";
      if (elapsed >= maxSpeechLengthMs) {
        const seconds = Math.round(maxSpeechLengthMs / 1000);
        ctx.status.say(`Max speech length reached (${seconds}s). Sending captured speech.`);
        await this.submitSpeech();
      }
      return;
    }
    state.silenceStartedAt ??= now;
    if (elapsed >= MIN_SPEECH_MS && ctx.ports.pageClock() - state.silenceStartedAt >= speechEndDelayMs) {
      await this.submitSpeech();
    }
  }

  private async closeAfterNoSpeech(): Promise<void> {
    const state = this.ctx.state;
    this.stopVadTick();
    state.interrupted = false;
    state.interruptedAt = null;
    this.resetDetection();
    state.gateState = "armed";
    await this.ctx.gate.setGate(false, false);
    this.scheduleRearm(REARM_DELAY_MS);
  }

  private async submitSpeech(): Promise<void> {
    const state = this.ctx.state;
    this.stopVadTick();
    state.gateState = "transcribing";
    state.transcribing = true;
    state.interrupted = false;
    state.interruptedAt = null;
    this.resetDetection();
    try {
      await this.ctx.gate.setGate(false, true);
    } catch (error) {
      state.transcribing = false;
      throw error;
    }
  }
}
