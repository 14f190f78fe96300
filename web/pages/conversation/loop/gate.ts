// The capture gate: push-to-talk on and off in the core, one change at a
// time, with the captured audio cleared before each opening; and the global
// push-to-talk shortcut that opens and closes it by hand.
import { compactFailure } from "../../../shared/errors";
import type { LoopContext } from "./context";
import type { GateOptions } from "./parts";
import type { AudioStatus, ShortcutRecord } from "./state";

export type { GateOptions } from "./parts";

export class CaptureGate {
  // Gate changes run one after another; a newer request makes an older opening give up.
  private gateQueue: Promise<unknown> = Promise.resolve();
  private gateRequests = 0;
  private pendingOpen: { request: number; done: Promise<boolean> } | null = null;

  constructor(private readonly ctx: LoopContext) {}

  /** Commands under way are never cancelled, but a newer request decides where the gate ends up. */
  async setGate(wantOpen: boolean, transcribeOnClose: boolean, options: GateOptions = {}): Promise<void> {
    let closedOpenGate: boolean;
    if (wantOpen && this.pendingOpen && this.pendingOpen.request === this.gateRequests) {
      closedOpenGate = await this.pendingOpen.done;
    } else {
      const request = ++this.gateRequests;
      const done = this.gateQueue.then(() => this.applyGate(request, wantOpen, options));
      this.gateQueue = done.catch(() => undefined);
      if (wantOpen) this.pendingOpen = { request, done };
      try {
        closedOpenGate = await done;
      } finally {
        if (this.pendingOpen?.request === request) this.pendingOpen = null;
      }
    }
    const ctx = this.ctx;
    const state = ctx.state;
    if (closedOpenGate && transcribeOnClose && state.chatActive && !state.bargeInOpen && !ctx.disposed) {
      await ctx.speechToText.transcribeTurn();
    }
  }

  /** Makes every opening under way give up; the caller has closed the gate itself. */
  forgetGate(): void {
    this.gateRequests += 1;
    this.ctx.state.gateOpen = false;
  }

  private openStillWanted(request: number, options: GateOptions): boolean {
    return !this.ctx.disposed && request === this.gateRequests && (options.stillWanted?.() ?? true);
  }

  /** One gate change; true when it closed a gate that was open. */
  private async applyGate(request: number, wantOpen: boolean, options: GateOptions): Promise<boolean> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (ctx.disposed || state.gateOpen === wantOpen) return false;
    if (wantOpen) {
      if ((state.replying || state.awaitingReply) && !options.allowDuringReply) {
        ctx.status.say(
          state.replying ? "Voice input is paused while Hey Orvane is replying." : "Voice input is paused while Hermes is preparing a reply.",
        );
        return false;
      }
      if (!this.openStillWanted(request, options)) return false;
      await this.clearCapture();
      if (!this.openStillWanted(request, options)) return false;
    }
    state.gateOpen = wantOpen;
    const status = await ctx.runBusy("capture", () =>
      ctx.invoke<AudioStatus>("push_to_talk", { down: wantOpen, seedPreRoll: false }),
    );
    if (ctx.disposed) return false;
    if (!wantOpen) {
      if (status) state.micStatus = status.value;
      return true;
    }
    if (request !== this.gateRequests) return false;
    if (status) state.micStatus = status.value;
    if (ctx.liveMode && !options.suppressLive && this.openStillWanted(request, options)) ctx.speechToText.startLiveTranscription();
    return false;
  }

  async clearCapture(): Promise<void> {
    const ctx = this.ctx;
    try {
      const status = await ctx.invoke<AudioStatus>("clear_captured_audio");
      if (!ctx.disposed) ctx.state.micStatus = status;
    } catch (error) {
      if (!ctx.disposed) ctx.ports.toast.show(`Could not clear captured audio: ${compactFailure(error)}`, "error");
    }
  }

  // -------------------------------------------------------------------------
  // Push-to-talk shortcut.

  onPushToTalk(payload: ShortcutRecord | null): void {
    const ctx = this.ctx;
    if (ctx.disposed) return;
    const state = ctx.state;
    state.shortcut = payload ?? {};
    if (state.bargeInOpen && (state.replying || state.awaitingReply)) return;
    const pressed = payload?.pressed === true;
    if (!pressed && state.gateOpen) {
      // The release ends the utterance: the detection tick must not outlive it,
      // or it would keep the loop from re-arming after this turn.
      ctx.detection.stopVadTick();
      ctx.detection.resetDetection();
    }
    this.setGate(pressed, true).catch((error) => ctx.setError(error));
  }
}
