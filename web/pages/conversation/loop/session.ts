// The voice chat's session: the settings it runs with, Speak, Silence and
// Retry, the start and stop of the chat, the Space key and leaving the page.
import { errorMessageOf, compactFailure } from "../../../shared/errors";
import { CONVERSATION_SETTING_KEYS, loadIntoState, mergeSaveSettings } from "../../../shared/settings";
import { CALLBACK_PREFERRED_PORT, MEDIA_PAUSE_SPACING_MS, PUSH_TO_TALK_SHORTCUT, SILENCE_STATUS } from "./constants";
import type { LoopContext } from "./context";
import type { AudioStatus, CallbackServerInfo, ShortcutRecord } from "./state";

export class Session {
  private suspending = false;
  private spaceKeyInstalled = false;

  constructor(private readonly ctx: LoopContext) {}

  get canPressSpeak(): boolean {
    const busy = this.ctx.state.busyAction;
    return this.ctx.ports.hasBridge && busy !== "turn" && busy !== "settings" && busy !== "callback" && busy !== "audio";
  }

  get canToggleSpeakMode(): boolean {
    return this.ctx.ports.hasBridge && this.ctx.state.chatActive && this.ctx.state.busyAction !== "turn";
  }

  // -------------------------------------------------------------------------
  // Settings.

  async loadLoopSettings(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    state.busyAction = "settings";
    state.errorText = "";
    try {
      await loadIntoState(state.settings, {
        port: ctx.ports.bridge,
        random: ctx.ports.randomFill,
        applyMicrophoneVolume: (volumePercent) => this.applyMicrophoneVolume(volumePercent),
      });
    } catch (error) {
      ctx.setError(error);
    } finally {
      if (!ctx.disposed) state.busyAction = "";
    }
  }

  private async applyMicrophoneVolume(volumePercent: number): Promise<void> {
    try {
      await this.ctx.invoke("set_system_input_volume", { request: { volumePercent } });
    } catch (error) {
      if (!this.ctx.disposed) this.ctx.ports.logActivity("Audio", `Could not set microphone input volume: ${compactFailure(error)}`);
    }
  }

  saveLoopSettings(): Promise<void> {
    return mergeSaveSettings(this.ctx.state.settings, CONVERSATION_SETTING_KEYS, {
      port: this.ctx.ports.bridge,
      random: this.ctx.ports.randomFill,
    });
  }

  // -------------------------------------------------------------------------
  // Controls.

  async pressSpeak(): Promise<void> {
    if (this.ctx.state.chatActive || !this.canPressSpeak) return;
    await this.retryVoiceChat();
    if (this.ctx.state.chatActive && !this.ctx.state.speakMode) await this.toggleSpeakMode();
  }

  async retryVoiceChat(): Promise<void> {
    const state = this.ctx.state;
    state.errorText = "";
    this.ctx.ports.toast.clear();
    this.ctx.status.say("");
    if (state.chatActive) await this.stopVoiceChat();
    await this.startVoiceChat();
  }

  async startVoiceChat(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (state.chatActive || state.busyAction !== "" || ctx.disposed) return;
    state.startAttempted = true;
    state.errorText = "";
    // The media framework starts while the chat does, not when the first reply is due.
    ctx.ports.audioOutput?.warmUp?.();
    const saved = await ctx.runBusy("settings", () => this.saveLoopSettings());
    if (ctx.disposed) return;
    // A save that has just failed (a keyring whose unlock prompt the user
    // dismissed) would fail again at once, behind a second prompt: the start
    // goes on with a stored reply secret only.
    if (!(await this.ensureCallbackServer({ settingsJustFailed: !saved }))) return;
    const listening = await ctx.runBusy("audio", () => ctx.invoke<AudioStatus>("start_listening"));
    if (!listening) return;
    state.micStatus = listening.value;
    await ctx.gate.clearCapture();
    if (ctx.disposed) return;
    let shortcutSuffix = "";
    try {
      state.shortcut = await ctx.invoke<ShortcutRecord>("register_push_to_talk_shortcut", {
        request: { shortcut: PUSH_TO_TALK_SHORTCUT },
      });
    } catch (error) {
      // The panel must not show a shortcut that is not registered.
      state.shortcut = null;
      shortcutSuffix = ` Voice shortcut is unavailable: ${errorMessageOf(error)}`;
      if (!ctx.disposed) ctx.ports.logActivity("Hotkey", shortcutSuffix.trim());
    }
    if (ctx.disposed) return;
    state.chatActive = true;
    state.speakMode = false;
    state.levelAt = ctx.now();
    ctx.detection.startLevelPoll();
    ctx.detection.resetDetection();
    state.gateState = "silenced";
    ctx.status.say(`Voice chat is active.${shortcutSuffix}`);
  }

  /** The callback server's info, starting it on first use; null when it cannot start. */
  async ensureCallbackServer(options: { settingsJustFailed?: boolean } = {}): Promise<CallbackServerInfo | null> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (state.callbackServer?.replyUrl) return state.callbackServer;
    if (!ctx.settings.replySecret.trim()) {
      // The error of the failed save stays the one the user sees.
      if (options.settingsJustFailed) return null;
      await ctx.runBusy("settings", () => this.saveLoopSettings());
    }
    const started = await ctx.runBusy("callback", () =>
      ctx.invoke<CallbackServerInfo>("start_callback_server", {
        replySecret: ctx.settings.replySecret,
        preferredPort: CALLBACK_PREFERRED_PORT,
      }),
    );
    if (!started || ctx.disposed) return null;
    state.callbackServer = started.value;
    return started.value;
  }

  private async stopVoiceChat(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    state.chatActive = false;
    state.speakMode = false;
    ctx.gate.forgetGate();
    state.awaitingReply = false;
    state.liveTranscription = null;
    state.interruptedReplies = 0;
    state.activeTurnId = null;
    state.liveCaptionId = null;
    state.streamingBubbleId = null;
    state.streamingTurnId = null;
    state.liveTurnId = null;
    state.pendingApproval = null;
    ctx.detection.resetDetection();
    state.interrupted = false;
    state.interruptedAt = null;
    ctx.bargeIn.resetBargeIn();
    ctx.bargeIn.stopBargeInMonitor();
    ctx.detection.stopVadTick();
    ctx.detection.cancelRearm();
    ctx.delivery.stopReplyPoll();
    state.gateState = "idle";
    ctx.detection.stopLevelPoll();
    ctx.speaker.stopPlayback();
    const stopped = await ctx.runBusy("audio", () => ctx.invoke<AudioStatus>("stop_listening"));
    if (stopped) state.micStatus = stopped.value;
  }

  async toggleSpeakMode(): Promise<void> {
    if (!this.canToggleSpeakMode) return;
    const ctx = this.ctx;
    const state = ctx.state;
    state.speakMode = !state.speakMode;
    ctx.detection.resetDetection();
    state.gateState = state.speakMode ? "armed" : "silenced";
    try {
      if (state.speakMode) {
        this.pauseOtherMedia();
        await ctx.detection.arm();
      } else {
        await this.enterSilence();
      }
    } catch (error) {
      ctx.setError(error);
    }
  }

  private pauseOtherMedia(): void {
    const ctx = this.ctx;
    const state = ctx.state;
    const now = ctx.now();
    if (!ctx.settings.pauseOtherMediaOnSpeech || now - state.lastMediaPauseAt < MEDIA_PAUSE_SPACING_MS) return;
    state.lastMediaPauseAt = now;
    ctx.invoke("pause_other_media", { request: { allowMediaKeyFallback: false } }).then(
      (result) => {
        if (!ctx.disposed) ctx.status.say(JSON.stringify(result, null, 2));
      },
      (error) => {
        if (!ctx.disposed) ctx.status.say(`Could not pause other media: ${errorMessageOf(error)}`);
      },
    );
  }

  async enterSilence(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    ctx.detection.stopVadTick();
    ctx.bargeIn.stopBargeInMonitor();
    ctx.detection.cancelRearm();
    ctx.delivery.stopReplyPoll();
    ctx.speaker.stopPlayback();
    state.awaitingReply = false;
    state.transcribing = false;
    state.liveTranscription = null;
    state.interruptedReplies = 0;
    state.activeTurnId = null;
    state.streamingBubbleId = null;
    state.streamingTurnId = null;
    ctx.detection.resetDetection();
    state.interrupted = false;
    state.interruptedAt = null;
    ctx.bargeIn.resetBargeIn();
    state.gateState = "silenced";
    await ctx.gate.setGate(false, false);
    if (!ctx.disposed) ctx.status.say(SILENCE_STATUS);
  }

  /** Before leaving for the settings page and at unmount: capture off, the chat kept. */
  async suspendForNavigation(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (this.suspending || ctx.disposed) return;
    if (!state.chatActive && !state.speakMode && !state.gateOpen) return;
    this.suspending = true;
    state.speakMode = false;
    ctx.gate.forgetGate();
    state.awaitingReply = false;
    state.transcribing = false;
    state.speechActive = false;
    state.interrupted = false;
    state.liveTranscription = null;
    state.activeTurnId = null;
    state.liveCaptionId = null;
    state.liveTurnId = null;
    state.silenceStartedAt = null;
    state.speechStartedAt = null;
    state.interruptedAt = null;
    state.peakLevel = 0;
    state.gateState = "silenced";
    ctx.bargeIn.resetBargeIn();
    ctx.detection.stopVadTick();
    ctx.bargeIn.stopBargeInMonitor();
    ctx.detection.cancelRearm();
    ctx.speaker.stopPlayback();
    try {
      await ctx.invoke("push_to_talk", { down: false, seedPreRoll: false });
    } catch (error) {
      ctx.setError(error);
    } finally {
      this.suspending = false;
    }
  }

  // -------------------------------------------------------------------------
  // Space key.

  private readonly onKeyDown = (event: Event): void => {
    const key = event as KeyboardEvent;
    if (this.ctx.ports.currentPath() !== "/" || key.code !== "Space" || key.repeat) return;
    if (key.metaKey || key.ctrlKey || key.altKey || isEditableTarget(key.target)) return;
    if (!this.canToggleSpeakMode) return;
    key.preventDefault();
    void this.toggleSpeakMode();
  };

  installSpaceKey(): void {
    if (this.spaceKeyInstalled || !this.ctx.ports.keyTarget || this.ctx.disposed) return;
    this.ctx.ports.keyTarget.addEventListener("keydown", this.onKeyDown);
    this.spaceKeyInstalled = true;
  }

  removeSpaceKey(): void {
    if (!this.spaceKeyInstalled) return;
    this.ctx.ports.keyTarget?.removeEventListener("keydown", this.onKeyDown);
    this.spaceKeyInstalled = false;
  }
}

function isEditableTarget(target: EventTarget | null): boolean {
  const element = target as (HTMLElement & { tagName?: string }) | null;
  if (!element || typeof element.tagName !== "string") return false;
  const tag = element.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || element.isContentEditable === true;
}
