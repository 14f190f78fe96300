// The conversation page's controller: arming, voice detection and the capture
// gate, the speech-to-text path, turn delivery and reply handling. It is
// framework-free: it changes one state object and reaches the core, the clock,
// storage, the toast and the activity log only through the ports it is given.
import type { CommandPort, EventPort, Unlisten } from "../bridge";
import { compactErrorText, compactFailure, errorMessageOf } from "../errors";
import { turnLocale } from "../languages";
import {
  CONVERSATION_SETTING_KEYS,
  loadIntoState,
  mergeSaveSettings,
  type RandomFill,
} from "../settings";
import type { TimerPort } from "../timers";
import { ConversationRecord, type EntryRole, type KeyValueStore } from "./conversation";
import {
  approvalCommandFor,
  isApprovalLike,
  isDroppedStatus,
  isNonSpeechTag,
  isTranscriptEcho,
  parseApprovalRequest,
  withRecentReply,
} from "./filters";
import {
  inlineReplyFrom,
  isForActiveTurn,
  pickStoredReply,
  replyText,
  replyTurnId,
  statusEventText,
  type HermesPostResult,
  type HermesReply,
} from "./replies";
import type { AudioStatus, BusyAction, CallbackServerInfo, ShortcutRecord, VoiceLoopState } from "./state";
import {
  buildSttRequest,
  capturedCommandFor,
  isLiveCapable,
  liveCommandFor,
  liveModeOf,
  providerLabel,
  transcriptOf,
} from "./stt";
import { ttsConfigProblem } from "./tts";
import { EchoGuard, echoStatusText, withinEchoHoldOff } from "./echoGuard";
import {
  applyOutputVolume,
  replyBytes,
  replyContentType,
  replyPlaybackRate,
  type AudioOutputPort,
  type GainPath,
  type ReplyMedia,
} from "./playback";

export const LEVEL_POLL_MS = 80;
export const STALE_LEVEL_MS = 500;
export const VAD_TICK_MS = 100;
export const MIN_SPEECH_MS = 450;
export const PEAK_DECAY = 0.92;
export const END_THRESHOLD_CAP = 1.25;
export const INTERRUPTED_START_FACTOR = 0.6;
export const INTERRUPTED_IGNORE_MS = 350;
export const INTERRUPTED_NO_SPEECH_MS = 2_500;
export const REARM_DELAY_MS = 1_200;
export const MEDIA_PAUSE_SPACING_MS = 2_500;
export const CALLBACK_PREFERRED_PORT = 8645;
export const PUSH_TO_TALK_SHORTCUT = "CommandOrControl+Shift+Backslash";
export const REPLY_POLL_MS = 500;
export const REPLY_WAIT_MS = 30_000;
export const CHAT_ID = "orvane-dev";
export const TURN_ROUTE = "orvane";
export const BARGE_IN_MIN_THRESHOLD = 3;
export const BARGE_IN_START_FACTOR = 2;
export const BARGE_IN_LOUD_MS = 650;
export const BARGE_IN_HOLD_MS = 1_400;
export const BARGE_IN_QUIET_MS = 700;
export const BARGE_IN_QUIET_FACTOR = 0.45;
export const BARGE_IN_MONITOR_MS = 100;
/** The monitor's level is taken over the newest 0.5 s of the capture. */
export const MONITOR_LEVEL_SAMPLES = 8_000;
export const INTERRUPT_REOPEN_MS = 260;
export const CARTESIA_TTS = { modelId: "sonic-3", outputFormat: "wav" } as const;
export const ELEVENLABS_TTS = { modelId: "eleven_flash_v2_5", outputFormat: "mp3_44100_128" } as const;

export const PREVIEW_STATUS =
  "Desktop runtime is unavailable in this browser preview. Open the packaged app for microphone capture, or use typed fallback to review the first-run flow.";
export const READY_STATUS = "Voice chat is ready to start.";
export const SILENCE_STATUS = "Silence mode enabled. Hey Orvane response playback and listening were stopped.";
export const NO_TRANSCRIPT_STATUS = "No transcript was returned for the captured speech.";
export const SPOKEN_APPROVAL_PENDING =
  'Approval is pending. Say "approve", "approve session", "approve always", or "deny". Heard: ';
export const TYPED_APPROVAL_PENDING =
  "Approval is pending. Type approve, approve session, approve always, or deny. Received: ";
const MISSING_SECRET_HINT = ". Add a Hermes secret in Settings to send turns to Hermes.";
export const TTS_NOT_CONFIGURED_STATUS = "Hermes replied. TTS is not configured, so audio playback was skipped.";
export const TTS_FAILED_STATUS = "Hermes replied. TTS failed, so audio playback was skipped.";
export const INTERRUPTED_STATUS = "Interrupted local playback. Hermes will interrupt when this new turn is sent.";

export type TurnKind = "voice" | "typed" | "approval";

/** What the loop uses of the page around it. */
export interface VoiceLoopPorts {
  bridge: CommandPort & EventPort;
  /** Whether the desktop shell's command bridge is there (tested once at mount). */
  hasBridge: boolean;
  timers: TimerPort;
  /** The page clock: the current time in 250 ms steps. */
  pageClock(): number;
  storage: KeyValueStore | null;
  toast: { show(text: string, kind?: "error"): void; clear(): void };
  logActivity(type: string, text: string): void;
  random?: () => number;
  randomFill?: RandomFill;
  /** The page's current path; the Space key acts only on "/". */
  currentPath(): string;
  /** Where the Space key is listened for (the window). */
  keyTarget?: Pick<EventTarget, "addEventListener" | "removeEventListener"> | null;
  /** Plays synthesised replies. Absent: a reply counts as heard once it is shown. */
  audioOutput?: AudioOutputPort | null;
  /** Decodes each reply for the echo guard; absent, the guard has no reference. */
  replyDecoder?: ReplyDecoderPort | null;
}

export interface ReplyDecoderPort {
  /** 16 kHz mono, or null when the audio cannot be decoded (it logs why). */
  decode(bytes: Uint8Array, logActivity: (type: string, text: string) => void): Promise<Float32Array | null>;
}

export interface SynthesizedAudio {
  contentType?: string;
  bytes?: number[];
}

/** The reply being played. */
interface Playback {
  media: ReplyMedia;
  url: string;
  gain: GainPath | null;
  released: boolean;
}

interface GateOptions {
  allowDuringReply?: boolean;
  suppressLive?: boolean;
  /** Asked again after every await of an opening: false abandons it. */
  stillWanted?: () => boolean;
}

type BusyResult<T> = { value: T } | null;

const LIVE_EVENTS = ["stt.transcript", "stt-transcript"];

export class VoiceLoop {
  readonly record: ConversationRecord;
  private unlisteners: Unlisten[] = [];
  private disposed = false;
  private levelPoll: unknown = null;
  private vadTimer: unknown = null;
  private rearmTimer: unknown = null;
  private replyPoll: unknown = null;
  private replyPollGeneration = 0;
  // Gate changes run one after another; a newer request makes an older opening give up.
  private gateQueue: Promise<unknown> = Promise.resolve();
  private gateRequests = 0;
  private pendingOpen: { request: number; done: Promise<boolean> } | null = null;
  private suspending = false;
  private spaceKeyInstalled = false;
  /** The reply that completed the last turn, so that its second delivery is not taken again. */
  private completedReply: { turnId: string; text: string } | null = null;
  private playback: Playback | null = null;
  // Bumped by every stop, so a reply still being prepared knows it was overtaken.
  private playbackGeneration = 0;
  readonly echoGuard = new EchoGuard();
  private bargeInMonitor: unknown = null;
  private bargeInMonitorGeneration = 0;
  private captureReadPending = false;

  constructor(
    readonly state: VoiceLoopState,
    private readonly ports: VoiceLoopPorts,
  ) {
    this.record = new ConversationRecord(state, {
      storage: ports.storage,
      now: () => this.now(),
      random: ports.random ?? Math.random,
      setTimeout: (handler, ms) => ports.timers.setTimeout(handler, ms),
      clearTimeout: (handle) => ports.timers.clearTimeout(handle),
      alive: () => !this.disposed,
    });
  }

  // -------------------------------------------------------------------------
  // Derived state.

  get turnInProgress(): boolean {
    return this.state.transcribing || this.state.busyAction === "turn";
  }

  get liveMode(): boolean {
    return liveModeOf(this.state.settings.values);
  }

  get canPressSpeak(): boolean {
    const busy = this.state.busyAction;
    return this.ports.hasBridge && busy !== "turn" && busy !== "settings" && busy !== "callback" && busy !== "audio";
  }

  get canToggleSpeakMode(): boolean {
    return this.ports.hasBridge && this.state.chatActive && this.state.busyAction !== "turn";
  }

  /** Typed turns may go while no command runs and the gate is closed. */
  get canSendTyped(): boolean {
    const state = this.state;
    return state.composerText.trim() !== "" && state.busyAction === "" && !state.transcribing && !state.gateOpen;
  }

  private get settings() {
    return this.state.settings.values;
  }

  private now(): number {
    return this.ports.timers.now();
  }

  /** Level at which input during a reply counts as the user talking over it. */
  get bargeInThreshold(): number {
    const { interruptStartLevel, vadStartLevel } = this.settings;
    return Math.max(interruptStartLevel, vadStartLevel * BARGE_IN_START_FACTOR, BARGE_IN_MIN_THRESHOLD);
  }

  /** Whether the loop watches for the user talking over a reply. */
  private get bargeInWatched(): boolean {
    const state = this.state;
    return state.chatActive && state.speakMode && !this.turnInProgress && (state.awaitingReply || state.replying);
  }

  private freshLevel(): number {
    return this.now() - this.state.levelAt < STALE_LEVEL_MS ? this.state.level : 0;
  }

  private setError(error: unknown): void {
    if (!this.disposed) this.state.errorText = errorMessageOf(error);
  }

  private invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.ports.bridge.invoke<T>(command, args);
  }

  // -------------------------------------------------------------------------
  // Page life.

  /** At mount: the core's events, when the desktop shell is there. */
  async mount(): Promise<void> {
    if (!this.ports.hasBridge) return;
    const handlers: Array<[string, (payload: unknown) => void]> = [
      ["audio.level", (payload) => this.onLevel((payload as { rms?: unknown } | null)?.rms)],
      ["hotkey.push_to_talk", (payload) => this.onPushToTalk(payload as ShortcutRecord)],
      ...LIVE_EVENTS.map((event): [string, (payload: unknown) => void] => [event, (payload) => this.onLiveTranscript(payload)]),
      ["agent.reply", (payload) => this.onAgentReply(payload as HermesReply)],
      ["agent.stream", (payload) => this.onAgentStream(payload as HermesReply)],
      ["agent.status", (payload) => this.onAgentStatus(payload as HermesReply)],
      ["session.error", (payload) => this.onSessionError(payload)],
    ];
    for (const [event, handler] of handlers) {
      const unlisten = await this.ports.bridge.listen(event, handler);
      if (this.disposed) unlisten();
      else this.unlisteners.push(unlisten);
    }
  }

  /**
   * Each time the login gate lets the user in. `afterRestore` runs the page's
   * own ready steps (the monitoring flag, the presence canvas) in their place.
   */
  async pageReady(afterRestore?: () => void): Promise<void> {
    this.record.restoreEntries();
    afterRestore?.();
    this.installSpaceKey();
    if (!this.ports.hasBridge) {
      this.state.statusText = PREVIEW_STATUS;
      return;
    }
    await this.loadLoopSettings();
    if (!this.disposed) this.state.statusText = READY_STATUS;
  }

  /** At unmount. Nothing that arrives later changes the state or reaches the core. */
  dispose(): void {
    if (this.disposed) return;
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    this.stopLevelPoll();
    void this.suspendForNavigation();
    this.disposed = true;
    this.stopVadTick();
    this.stopBargeInMonitor();
    this.cancelRearm();
    this.stopReplyPoll();
    this.stopPlayback();
    this.record.stopClearTimer();
    this.removeSpaceKey();
  }

  // -------------------------------------------------------------------------
  // Settings.

  async loadLoopSettings(): Promise<void> {
    const state = this.state;
    state.busyAction = "settings";
    state.errorText = "";
    try {
      await loadIntoState(state.settings, {
        port: this.ports.bridge,
        random: this.ports.randomFill,
        applyMicrophoneVolume: (volumePercent) => this.applyMicrophoneVolume(volumePercent),
      });
    } catch (error) {
      this.setError(error);
    } finally {
      if (!this.disposed) state.busyAction = "";
    }
  }

  private async applyMicrophoneVolume(volumePercent: number): Promise<void> {
    try {
      await this.invoke("set_system_input_volume", { request: { volumePercent } });
    } catch (error) {
      if (!this.disposed) this.ports.logActivity("Audio", `Could not set microphone input volume: ${compactFailure(error)}`);
    }
  }

  private saveLoopSettings(): Promise<void> {
    return mergeSaveSettings(this.state.settings, CONVERSATION_SETTING_KEYS, {
      port: this.ports.bridge,
      random: this.ports.randomFill,
    });
  }

  // -------------------------------------------------------------------------
  // The command wrapper: one busy label, the result as status, a failure as error.

  private async runBusy<T>(label: BusyAction, command: () => Promise<T>): Promise<BusyResult<T>> {
    const state = this.state;
    state.busyAction = label;
    state.errorText = "";
    try {
      const value = await command();
      if (this.disposed) return null;
      if (value !== undefined) state.statusText = typeof value === "string" ? value : JSON.stringify(value, null, 2);
      return { value };
    } catch (error) {
      this.setError(error);
      return null;
    } finally {
      if (!this.disposed) state.busyAction = "";
    }
  }

  // -------------------------------------------------------------------------
  // Controls.

  async pressSpeak(): Promise<void> {
    if (this.state.chatActive || !this.canPressSpeak) return;
    await this.retryVoiceChat();
    if (this.state.chatActive && !this.state.speakMode) await this.toggleSpeakMode();
  }

  async retryVoiceChat(): Promise<void> {
    const state = this.state;
    state.errorText = "";
    this.ports.toast.clear();
    state.statusText = "";
    if (state.chatActive) await this.stopVoiceChat();
    await this.startVoiceChat();
  }

  async startVoiceChat(): Promise<void> {
    const state = this.state;
    if (state.chatActive || state.busyAction !== "" || this.disposed) return;
    state.startAttempted = true;
    state.errorText = "";
    await this.runBusy("settings", () => this.saveLoopSettings());
    if (this.disposed) return;
    if (!(await this.ensureCallbackServer())) return;
    const listening = await this.runBusy("audio", () => this.invoke<AudioStatus>("start_listening"));
    if (!listening) return;
    state.micStatus = listening.value;
    await this.clearCapture();
    if (this.disposed) return;
    let shortcutSuffix = "";
    try {
      state.shortcut = await this.invoke<ShortcutRecord>("register_push_to_talk_shortcut", {
        request: { shortcut: PUSH_TO_TALK_SHORTCUT },
      });
    } catch (error) {
      shortcutSuffix = ` Voice shortcut is unavailable: ${errorMessageOf(error)}`;
      if (!this.disposed) this.ports.logActivity("Hotkey", shortcutSuffix.trim());
    }
    if (this.disposed) return;
    state.chatActive = true;
    state.speakMode = false;
    state.levelAt = this.now();
    this.startLevelPoll();
    this.resetDetection();
    state.gateState = "silenced";
    state.statusText = `Voice chat is active.${shortcutSuffix}`;
  }

  /** The callback server's info, starting it on first use; null when it cannot start. */
  async ensureCallbackServer(): Promise<CallbackServerInfo | null> {
    const state = this.state;
    if (state.callbackServer?.replyUrl) return state.callbackServer;
    if (!this.settings.replySecret.trim()) await this.runBusy("settings", () => this.saveLoopSettings());
    const started = await this.runBusy("callback", () =>
      this.invoke<CallbackServerInfo>("start_callback_server", {
        replySecret: this.settings.replySecret,
        preferredPort: CALLBACK_PREFERRED_PORT,
      }),
    );
    if (!started || this.disposed) return null;
    state.callbackServer = started.value;
    return started.value;
  }

  private async stopVoiceChat(): Promise<void> {
    const state = this.state;
    state.chatActive = false;
    state.speakMode = false;
    this.forgetGate();
    state.awaitingReply = false;
    state.liveTranscription = null;
    state.interruptedReplies = 0;
    state.activeTurnId = null;
    state.liveCaptionId = null;
    state.streamingBubbleId = null;
    state.streamingTurnId = null;
    state.liveTurnId = null;
    state.pendingApproval = null;
    this.resetDetection();
    state.interrupted = false;
    state.interruptedAt = null;
    this.resetBargeIn();
    this.stopBargeInMonitor();
    this.stopVadTick();
    this.cancelRearm();
    this.stopReplyPoll();
    state.gateState = "idle";
    this.stopLevelPoll();
    this.stopPlayback();
    const stopped = await this.runBusy("audio", () => this.invoke<AudioStatus>("stop_listening"));
    if (stopped) state.micStatus = stopped.value;
  }

  async toggleSpeakMode(): Promise<void> {
    if (!this.canToggleSpeakMode) return;
    const state = this.state;
    state.speakMode = !state.speakMode;
    this.resetDetection();
    state.gateState = state.speakMode ? "armed" : "silenced";
    try {
      if (state.speakMode) {
        this.pauseOtherMedia();
        await this.arm();
      } else {
        await this.enterSilence();
      }
    } catch (error) {
      this.setError(error);
    }
  }

  private pauseOtherMedia(): void {
    const state = this.state;
    const now = this.now();
    if (!this.settings.pauseOtherMediaOnSpeech || now - state.lastMediaPauseAt < MEDIA_PAUSE_SPACING_MS) return;
    state.lastMediaPauseAt = now;
    this.invoke("pause_other_media", { request: { allowMediaKeyFallback: false } }).then(
      (result) => {
        if (!this.disposed) state.statusText = JSON.stringify(result, null, 2);
      },
      (error) => {
        if (!this.disposed) state.statusText = `Could not pause other media: ${errorMessageOf(error)}`;
      },
    );
  }

  async enterSilence(): Promise<void> {
    const state = this.state;
    this.stopVadTick();
    this.stopBargeInMonitor();
    this.cancelRearm();
    this.stopReplyPoll();
    this.stopPlayback();
    state.awaitingReply = false;
    state.transcribing = false;
    state.liveTranscription = null;
    state.interruptedReplies = 0;
    state.activeTurnId = null;
    state.streamingBubbleId = null;
    state.streamingTurnId = null;
    this.resetDetection();
    state.interrupted = false;
    state.interruptedAt = null;
    this.resetBargeIn();
    state.gateState = "silenced";
    await this.setGate(false, false);
    if (!this.disposed) state.statusText = SILENCE_STATUS;
  }

  /** Before leaving for the settings page and at unmount: capture off, the chat kept. */
  async suspendForNavigation(): Promise<void> {
    const state = this.state;
    if (this.suspending || this.disposed) return;
    if (!state.chatActive && !state.speakMode && !state.gateOpen) return;
    this.suspending = true;
    state.speakMode = false;
    this.forgetGate();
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
    this.resetBargeIn();
    this.stopVadTick();
    this.stopBargeInMonitor();
    this.cancelRearm();
    this.stopPlayback();
    try {
      await this.invoke("push_to_talk", { down: false, seedPreRoll: false });
    } catch (error) {
      this.setError(error);
    } finally {
      this.suspending = false;
    }
  }

  // -------------------------------------------------------------------------
  // Space key.

  private readonly onKeyDown = (event: Event): void => {
    const key = event as KeyboardEvent;
    if (this.ports.currentPath() !== "/" || key.code !== "Space" || key.repeat) return;
    if (key.metaKey || key.ctrlKey || key.altKey || isEditableTarget(key.target)) return;
    if (!this.canToggleSpeakMode) return;
    key.preventDefault();
    void this.toggleSpeakMode();
  };

  private installSpaceKey(): void {
    if (this.spaceKeyInstalled || !this.ports.keyTarget || this.disposed) return;
    this.ports.keyTarget.addEventListener("keydown", this.onKeyDown);
    this.spaceKeyInstalled = true;
  }

  private removeSpaceKey(): void {
    if (!this.spaceKeyInstalled) return;
    this.ports.keyTarget?.removeEventListener("keydown", this.onKeyDown);
    this.spaceKeyInstalled = false;
  }

  // -------------------------------------------------------------------------
  // Level feed.

  onLevel(rms: unknown): void {
    if (this.disposed) return;
    const state = this.state;
    const raw = typeof rms === "number" && Number.isFinite(rms) ? rms : 0;
    state.inputRms = raw;
    state.level = Math.round(raw * 10_000) / 100;
    state.levelAt = this.now();
    this.levelBargeIn(state.level);
    this.levelKick(state.level);
  }

  private startLevelPoll(): void {
    this.stopLevelPoll();
    this.levelPoll = this.ports.timers.setInterval(() => {
      this.invoke<{ rms?: unknown } | null>("get_recent_audio_level").then(
        (result) => this.onLevel(result?.rms ?? 0),
        () => {},
      );
    }, LEVEL_POLL_MS);
  }

  private stopLevelPoll(): void {
    if (this.levelPoll !== null) this.ports.timers.clearInterval(this.levelPoll);
    this.levelPoll = null;
  }

  private get listeningIdle(): boolean {
    const state = this.state;
    return state.chatActive && state.speakMode && !state.awaitingReply && !state.replying && !this.turnInProgress;
  }

  private levelKick(level: number): void {
    if (this.vadTimer !== null || !this.listeningIdle) return;
    if (this.state.gateOpen) this.startVadTick();
    else if (level >= this.settings.vadStartLevel) this.arm().catch((error) => this.setError(error));
    else this.state.gateState = "armed";
  }

  // -------------------------------------------------------------------------
  // Arming and voice detection.

  private resetDetection(): void {
    const state = this.state;
    state.silenceStartedAt = null;
    state.speechStartedAt = null;
    state.peakLevel = 0;
    state.speechActive = false;
  }

  async arm(): Promise<void> {
    if (!this.listeningIdle || this.disposed) return;
    const state = this.state;
    state.speechActive = false;
    state.interrupted = false;
    state.silenceStartedAt = null;
    state.speechStartedAt = null;
    state.gateState = "armed";
    if (!state.gateOpen) await this.setGate(true, false, { stillWanted: () => state.chatActive && state.speakMode });
    if (this.disposed || !state.chatActive || !state.speakMode || !state.gateOpen) return;
    this.startVadTick();
  }

  scheduleRearm(delayMs: number): void {
    this.cancelRearm();
    this.rearmTimer = this.ports.timers.setTimeout(() => {
      this.rearmTimer = null;
      this.arm().catch((error) => this.setError(error));
    }, delayMs);
  }

  cancelRearm(): void {
    if (this.rearmTimer !== null) this.ports.timers.clearTimeout(this.rearmTimer);
    this.rearmTimer = null;
  }

  startVadTick(): void {
    this.stopVadTick();
    this.vadTimer = this.ports.timers.setInterval(() => {
      this.vadTick().catch((error) => {
        this.setError(error);
        this.stopVadTick();
      });
    }, VAD_TICK_MS);
  }

  stopVadTick(): void {
    if (this.vadTimer !== null) this.ports.timers.clearInterval(this.vadTimer);
    this.vadTimer = null;
  }

  private async vadTick(): Promise<void> {
    const state = this.state;
    if (!state.gateOpen || !this.listeningIdle) return;
    const level = this.freshLevel();
    const now = this.now();
    const { vadStartLevel, vadStopLevel, speechEndRelativeLevel, speechEndDelayMs, maxSpeechLengthMs } = this.settings;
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
        state.statusText = `Max speech length reached (${seconds}s). Sending captured speech.`;
        await this.submitSpeech();
      }
      return;
    }
    state.silenceStartedAt ??= now;
    if (elapsed >= MIN_SPEECH_MS && this.ports.pageClock() - state.silenceStartedAt >= speechEndDelayMs) {
      await this.submitSpeech();
    }
  }

  private async closeAfterNoSpeech(): Promise<void> {
    const state = this.state;
    this.stopVadTick();
    state.interrupted = false;
    state.interruptedAt = null;
    this.resetDetection();
    state.gateState = "armed";
    await this.setGate(false, false);
    this.scheduleRearm(REARM_DELAY_MS);
  }

  private async submitSpeech(): Promise<void> {
    const state = this.state;
    this.stopVadTick();
    state.gateState = "transcribing";
    state.transcribing = true;
    state.interrupted = false;
    state.interruptedAt = null;
    this.resetDetection();
    try {
      await this.setGate(false, true);
    } catch (error) {
      state.transcribing = false;
      throw error;
    }
  }

  // -------------------------------------------------------------------------
  // The capture gate.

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
    const state = this.state;
    if (closedOpenGate && transcribeOnClose && state.chatActive && !state.bargeInOpen && !this.disposed) {
      await this.transcribeTurn();
    }
  }

  /** Makes every opening under way give up; the caller has closed the gate itself. */
  private forgetGate(): void {
    this.gateRequests += 1;
    this.state.gateOpen = false;
  }

  private openStillWanted(request: number, options: GateOptions): boolean {
    return !this.disposed && request === this.gateRequests && (options.stillWanted?.() ?? true);
  }

  /** One gate change; true when it closed a gate that was open. */
  private async applyGate(request: number, wantOpen: boolean, options: GateOptions): Promise<boolean> {
    const state = this.state;
    if (this.disposed || state.gateOpen === wantOpen) return false;
    if (wantOpen) {
      if ((state.replying || state.awaitingReply) && !options.allowDuringReply) {
        state.statusText = state.replying
          ? "Voice input is paused while Hey Orvane is replying."
          : "Voice input is paused while Hermes is preparing a reply.";
        return false;
      }
      if (!this.openStillWanted(request, options)) return false;
      await this.clearCapture();
      if (!this.openStillWanted(request, options)) return false;
    }
    state.gateOpen = wantOpen;
    const status = await this.runBusy("capture", () =>
      this.invoke<AudioStatus>("push_to_talk", { down: wantOpen, seedPreRoll: false }),
    );
    if (this.disposed) return false;
    if (!wantOpen) {
      if (status) state.micStatus = status.value;
      return true;
    }
    if (request !== this.gateRequests) return false;
    if (status) state.micStatus = status.value;
    if (this.liveMode && !options.suppressLive && this.openStillWanted(request, options)) this.startLiveTranscription();
    return false;
  }

  async clearCapture(): Promise<void> {
    try {
      const status = await this.invoke<AudioStatus>("clear_captured_audio");
      if (!this.disposed) this.state.micStatus = status;
    } catch (error) {
      if (!this.disposed) this.ports.toast.show(`Could not clear captured audio: ${compactFailure(error)}`, "error");
    }
  }

  // -------------------------------------------------------------------------
  // Push-to-talk shortcut.

  onPushToTalk(payload: ShortcutRecord | null): void {
    if (this.disposed) return;
    const state = this.state;
    state.shortcut = payload ?? {};
    if (state.bargeInOpen && (state.replying || state.awaitingReply)) return;
    const pressed = payload?.pressed === true;
    if (!pressed && state.gateOpen) {
      // The release ends the utterance: the detection tick must not outlive it,
      // or it would keep the loop from re-arming after this turn.
      this.stopVadTick();
      this.resetDetection();
    }
    this.setGate(pressed, true).catch((error) => this.setError(error));
  }

  // -------------------------------------------------------------------------
  // Speech to text.

  private sttSettings() {
    return this.settings;
  }

  startLiveTranscription(): void {
    const state = this.state;
    const id = `stt-${this.now()}`;
    state.liveCaptionId = null;
    state.liveTurnId = id;
    state.captureTurnIds = new Set([id]);
    state.finishedLiveTurnIds = state.finishedLiveTurnIds.filter((finished) => finished !== id);
    const provider = this.settings.realtimeSttProvider;
    const command = liveCommandFor(provider);
    if (!command) {
      state.liveTranscription = null;
      return;
    }
    const result = this.invoke(command, { request: buildSttRequest(this.sttSettings(), id) });
    result.catch(() => {});
    state.liveTranscription = { provider, result };
  }

  onLiveTranscript(payload: unknown): void {
    if (this.disposed) return;
    const state = this.state;
    if (state.bargeInOpen && (state.replying || state.awaitingReply)) return;
    const event = (payload ?? {}) as Record<string, unknown>;
    const text = typeof event.transcript === "string" ? event.transcript.trim() : "";
    const id = stringOr(event.turnId) || stringOr(event.turn_id);
    const final = typeof event.isFinal === "boolean" ? event.isFinal : event.is_final === true;
    if (!text || !id || state.finishedLiveTurnIds.includes(id)) return;
    const captionShown = state.liveCaptionId !== null && state.entries.some((entry) => entry.id === state.liveCaptionId);
    if (!state.gateOpen && !state.transcribing && !state.liveTranscription && !captionShown) return;
    const key = `${id}:${final ? "final" : "partial"}:${text}`;
    if (key === state.lastTranscriptKey) return;
    state.lastTranscriptKey = key;
    if (state.liveTurnId !== null && state.liveTurnId !== id) {
      const provider = this.settings.realtimeSttProvider;
      const pendingForProvider = state.liveTranscription?.provider === provider;
      if (!isLiveCapable(provider) || !pendingForProvider) return;
      if (!state.gateOpen && !state.transcribing && !state.liveTranscription) return;
    }
    state.liveTurnId = id;
    state.captureTurnIds.add(id);
    state.lastTranscript = text;
    this.record.showLiveTranscript(text, final ? "transcribed" : "transcribing");
  }

  async transcribeTurn(): Promise<void> {
    const state = this.state;
    state.transcribing = true;
    try {
      const transcript = await this.obtainTranscript();
      if (this.disposed) return;
      if (transcript) await this.settleSpokenTurn(transcript);
      else if (state.speakMode) {
        this.record.dropLiveTranscript();
        state.statusText = NO_TRANSCRIPT_STATUS;
      }
    } finally {
      if (!this.disposed) {
        await this.clearCapture();
        state.transcribing = false;
      }
    }
  }

  /** The live result when there is one, else one request for the captured audio. */
  private async obtainTranscript(): Promise<string> {
    const state = this.state;
    const provider = this.settings.realtimeSttProvider;
    const command = capturedCommandFor(provider);
    const live = this.liveMode;
    let request: Record<string, unknown>;
    if (live && !state.liveTranscription) {
      const id = `stt-${this.now()}`;
      state.liveTurnId = id;
      state.liveCaptionId = null;
      request = buildSttRequest(this.sttSettings(), id);
    } else {
      request = buildSttRequest(this.sttSettings(), null);
    }
    const pending = state.liveTranscription;
    let result: BusyResult<unknown>;
    if (live && pending && pending.provider === provider) {
      state.liveTranscription = null;
      result = await this.runBusy("turn", () => pending.result);
    } else {
      result = await this.runBusy("turn", () => this.invoke(command, { request }));
    }
    if (this.disposed) return "";
    if (!live || transcriptOf(result?.value)) return transcriptOf(result?.value);
    const noted = state.errorText;
    state.liveTranscription = null;
    this.record.dropLiveTranscript();
    this.ports.logActivity(
      "STT",
      noted ? `Realtime STT fallback to captured audio: ${compactErrorText(noted)}` : "Realtime STT fallback to captured audio",
    );
    state.errorText = "";
    const fallback = await this.runBusy("turn", () =>
      this.invoke(command, { request: buildSttRequest(this.sttSettings(), null) }),
    );
    return transcriptOf(fallback?.value);
  }

  /** The filters in their fixed order, then the turn. */
  private async settleSpokenTurn(transcript: string): Promise<void> {
    const state = this.state;
    state.lastTranscript = transcript;
    if (this.isEcho(transcript)) {
      this.record.dropLiveTranscript();
      state.statusText = `Ignored Hey Orvane echo: ${transcript}`;
      if (state.speakMode) this.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    if (!this.settings.sendNonSpeechSoundsToAgent && isNonSpeechTag(transcript)) {
      this.record.finishLiveTranscript("system", transcript, "filtered");
      state.statusText = `Filtered non-speech sound: ${transcript}`;
      if (state.speakMode) this.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    const answer = state.pendingApproval ? approvalCommandFor(transcript) : null;
    if (state.pendingApproval && !answer) {
      state.statusText = `${SPOKEN_APPROVAL_PENDING}${transcript}`;
      return;
    }
    this.record.finishLiveTranscript("user", transcript, answer ? "approval" : "sent");
    if (!this.settings.hermesSecret.trim()) {
      const label = providerLabel(this.settings.realtimeSttProvider);
      state.statusText = `${label} transcript captured: ${transcript}${MISSING_SECRET_HINT}`;
      if (state.speakMode) this.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    try {
      await this.sendTurn(answer ?? transcript, answer ? "approval" : "voice");
    } catch (error) {
      this.setError(error);
    }
  }

  private isEcho(transcript: string): boolean {
    const state = this.state;
    return isTranscriptEcho(transcript, {
      recentReplies: state.recentReplies,
      assistantTexts: this.record.recentAssistantTexts(),
      lastReplyText: state.lastReplyText,
      lastReplyAt: state.lastReplyAt,
      lastPlaybackEndAt: state.lastPlaybackEndAt,
      now: this.now(),
    });
  }

  // -------------------------------------------------------------------------
  // Typed turns and approval buttons.

  toggleTypedDock(): void {
    this.state.dockOpen = !this.state.dockOpen;
  }

  async submitTypedTurn(): Promise<void> {
    const state = this.state;
    const text = state.composerText.trim();
    if (!text || !this.canSendTyped) return;
    state.composerText = "";
    state.lastTranscript = text;
    const answer = state.pendingApproval ? approvalCommandFor(text) : null;
    if (state.pendingApproval && !answer) {
      this.record.finishLiveTranscript("user", text, "approval");
      state.statusText = `${TYPED_APPROVAL_PENDING}${text}`;
      return;
    }
    this.record.finishLiveTranscript("user", text, answer ? "approval" : "sent");
    if (!this.settings.hermesSecret.trim()) {
      state.statusText = `Typed turn captured: ${text}${MISSING_SECRET_HINT}`;
      return;
    }
    try {
      await this.sendTurn(answer ?? text, answer ? "approval" : "typed");
    } catch (error) {
      this.setError(error);
    }
  }

  /** An approval card button: the command goes at once, without a bubble. */
  async answerApproval(command: string): Promise<void> {
    if (this.state.busyAction !== "") return;
    try {
      await this.sendTurn(command, "approval");
    } catch (error) {
      this.setError(error);
    }
  }

  clearConversation(): void {
    this.record.clearConversation();
  }

  // -------------------------------------------------------------------------
  // Turn delivery.

  /** Posts one turn; a failure to clear the stored replies is thrown to the caller. */
  async sendTurn(text: string, kind: TurnKind): Promise<void> {
    const state = this.state;
    const turnId = `${kind}-${this.now()}`;
    const server = await this.ensureCallbackServer();
    if (!server || this.disposed) return;
    state.streamingBubbleId = null;
    state.streamingTurnId = turnId;
    this.stopReplyPoll();
    await this.invoke("clear_callback_replies");
    if (this.disposed) return;
    state.activeTurnId = turnId;
    const posted = await this.runBusy(kind === "approval" ? "approval" : "turn", () =>
      this.invoke<HermesPostResult>("send_hermes_test_turn", { request: this.turnRequest(text, turnId, server) }),
    );
    if (this.disposed) return;
    if (posted?.value?.accepted) {
      if (kind === "approval") state.pendingApproval = null;
      const inline = inlineReplyFrom(posted.value, turnId);
      if (inline) {
        await this.handleReply(inline, replyText(inline), { inline: true });
        return;
      }
      state.awaitingReply = true;
      try {
        await this.startBargeInListening();
      } catch (error) {
        this.setError(error);
      }
      this.pollReplies(turnId);
      return;
    }
    state.activeTurnId = null;
    // A status that came in while the post was under way must not leave the loop thinking.
    state.awaitingReply = false;
    if (posted) {
      const preview = posted.value?.responsePreview || "no response body";
      state.errorText = `Hermes returned HTTP ${posted.value?.status}: ${preview}`;
    }
    if (state.speakMode) await this.arm().catch((error) => this.setError(error));
  }

  private turnRequest(text: string, turnId: string, server: CallbackServerInfo): Record<string, unknown> {
    const settings = this.settings;
    return {
      baseUrl: settings.hermesBaseUrl,
      route: TURN_ROUTE,
      secret: settings.hermesSecret,
      text,
      chatId: CHAT_ID,
      turnId,
      locale: turnLocale(settings.conversationLocale),
      callbackUrl: server.replyUrl,
      history: this.record.historyForTurn(),
    };
  }

  /** Reads the stored replies every 500 ms until the turn's reply comes or 30 s have passed. */
  pollReplies(turnId: string): void {
    this.stopReplyPoll();
    const generation = this.replyPollGeneration;
    const startedAt = this.now();
    let tickUnderWay = false;
    const current = () => generation === this.replyPollGeneration && !this.disposed;
    this.replyPoll = this.ports.timers.setInterval(async () => {
      if (tickUnderWay) return;
      tickUnderWay = true;
      try {
        await this.replyPollTick(turnId, startedAt, current);
      } catch (error) {
        if (current()) {
          this.stopReplyPoll();
          this.state.awaitingReply = false;
          this.state.activeTurnId = null;
        }
        this.setError(error);
      } finally {
        tickUnderWay = false;
      }
    }, REPLY_POLL_MS);
  }

  private async replyPollTick(turnId: string, startedAt: number, current: () => boolean): Promise<void> {
    const replies = await this.invoke<HermesReply[]>("get_callback_replies");
    if (!current()) return;
    const pick = pickStoredReply(Array.isArray(replies) ? replies : [], turnId);
    const text = replyText(pick);
    if (pick && text) {
      await this.handleReply(pick, text);
      return;
    }
    if (this.now() - startedAt <= REPLY_WAIT_MS) return;
    const state = this.state;
    this.stopReplyPoll();
    state.awaitingReply = false;
    state.activeTurnId = null;
    state.statusText = `Timed out waiting for Hermes reply for ${turnId}.`;
    if (state.speakMode) await this.arm().catch((error) => this.setError(error));
  }

  stopReplyPoll(): void {
    this.replyPollGeneration += 1;
    if (this.replyPoll !== null) this.ports.timers.clearInterval(this.replyPoll);
    this.replyPoll = null;
  }

  // -------------------------------------------------------------------------
  // Agent events.

  onAgentReply(payload: HermesReply): void {
    if (this.disposed || !payload) return;
    if (!isForActiveTurn(payload, this.state.activeTurnId)) return;
    this.handleReply(payload, replyText(payload)).catch((error) => this.setError(error));
  }

  onAgentStream(payload: HermesReply): void {
    if (this.disposed || !payload) return;
    const text = replyText(payload);
    if (text && isForActiveTurn(payload, this.state.activeTurnId)) this.record.showStreamPart(payload, text);
  }

  onAgentStatus(payload: HermesReply): void {
    if (this.disposed || !payload) return;
    const state = this.state;
    if (isDroppedStatus(statusEventText(payload))) return;
    if (!isForActiveTurn(payload, state.activeTurnId)) return;
    state.statusText = JSON.stringify(payload, null, 2);
    // Only a turn in flight has a reply to wait for; a stray status must not hold the loop in "Thinking".
    if (state.activeTurnId === null) return;
    state.awaitingReply = true;
    this.startBargeInListening().catch((error) => this.setError(error));
  }

  onSessionError(payload: unknown): void {
    if (this.disposed) return;
    this.state.awaitingReply = false;
    this.state.errorText = JSON.stringify(payload);
  }

  // -------------------------------------------------------------------------
  // Replies.

  private isSecondDelivery(reply: HermesReply, text: string): boolean {
    const done = this.completedReply;
    if (!done || done.text !== text.trim()) return false;
    const turnId = replyTurnId(reply);
    return turnId === "" ? this.state.activeTurnId === null : turnId === done.turnId;
  }

  /** An inline reply answers the post that was just sent, so it is never one that was interrupted. */
  async handleReply(reply: HermesReply, text: string, options: { inline?: boolean } = {}): Promise<void> {
    const state = this.state;
    if (this.disposed || !text || isDroppedStatus(text)) return;
    if (this.isSecondDelivery(reply, text)) return;
    if (!options.inline && this.passOverInterruptedReply(text)) return;
    this.stopReplyPoll();
    state.awaitingReply = false;
    this.completedReply = { turnId: replyTurnId(reply) || state.activeTurnId || "", text: text.trim() };
    state.activeTurnId = null;
    this.rememberReply(text);
    const approvalLike = isApprovalLike(text);
    this.record.showReply(approvalLike ? "system" : "assistant", text);
    state.statusText = JSON.stringify(reply, null, 2);
    state.pendingApproval = parseApprovalRequest(text);
    if (!state.muted && !approvalLike && (state.chatActive || ttsConfigProblem(this.settings) === "")) {
      await this.speakReply(text);
    } else if (state.speakMode) {
      await this.arm();
    }
  }

  private passOverInterruptedReply(text: string): boolean {
    const state = this.state;
    if (state.interruptedReplies === 0) return false;
    state.interruptedReplies -= 1;
    state.awaitingReply = false;
    state.statusText = `Ignored interrupted reply: ${text}`;
    if (state.speakMode && !state.gateOpen) this.arm().catch((error) => this.setError(error));
    return true;
  }

  private rememberReply(text: string): void {
    const state = this.state;
    state.lastReplyText = text;
    state.lastReplyAt = this.now();
    state.recentReplies = withRecentReply(state.recentReplies, text);
  }

  // -------------------------------------------------------------------------
  // Speaking a reply.

  /** Synthesises and plays a reply; the loop re-arms 1,200 ms after it ends, however it ends. */
  protected async speakReply(text: string): Promise<void> {
    const state = this.state;
    this.stopVadTick();
    this.stopBargeInMonitor();
    this.resetBargeIn();
    if (state.gateOpen) await this.setGate(false, false);
    if (this.disposed) return;
    const problem = ttsConfigProblem(this.settings);
    if (problem) {
      state.statusText = TTS_NOT_CONFIGURED_STATUS;
      this.ports.toast.show(problem, "error");
      if (state.speakMode) this.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    const output = this.ports.audioOutput;
    if (!output) {
      if (state.speakMode) this.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    let audio: SynthesizedAudio | null;
    try {
      audio = await this.synthesizeReply(text);
    } catch (error) {
      if (this.disposed) return;
      state.replying = false;
      await this.closeBargeInMic();
      state.statusText = TTS_FAILED_STATUS;
      this.ports.toast.show(`TTS failed: ${compactFailure(error)}`, "error");
      if (state.speakMode) this.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    // Muted while it was being synthesised: shown, never heard (the mute has re-armed).
    if (this.disposed || state.muted) return;
    const bytes = replyBytes(audio?.bytes);
    const url = output.createObjectUrl(bytes, replyContentType(audio?.contentType));
    this.stopPlayback();
    const generation = this.playbackGeneration;
    const overtaken = () => this.disposed || generation !== this.playbackGeneration;
    const reference = (await this.ports.replyDecoder?.decode(bytes, this.ports.logActivity)) ?? null;
    if (overtaken()) {
      output.revokeObjectUrl(url);
      return;
    }
    const media = output.createMedia(url, replyPlaybackRate(this.settings.ttsPlaybackRate));
    const playback: Playback = { media, url, gain: null, released: false };
    this.playback = playback;
    this.echoGuard.reference = reference;
    playback.gain = await applyOutputVolume(output, media, this.settings.ttsOutputVolume, this.ports.logActivity);
    if (overtaken()) {
      this.releasePlayback(playback);
      return;
    }
    state.replying = true;
    if (state.speakMode) this.startBargeInListening().catch((error) => this.setError(error));
    // An element that fails while playing ends the reply like its end does, re-arm included.
    const finish = () => void this.finishPlayback(playback).catch((error) => this.setError(error));
    media.setHandlers(finish, finish);
    try {
      await media.play();
    } catch (error) {
      if (this.playback !== playback) return;
      await this.finishPlayback(playback, `Audio playback failed: ${compactFailure(error)}`);
    }
  }

  private synthesizeReply(text: string): Promise<SynthesizedAudio | null> {
    const settings = this.settings;
    if (settings.ttsProvider === "cartesia") {
      return this.invoke("synthesize_cartesia_tts", {
        request: { apiKey: settings.cartesiaApiKey, voiceId: settings.cartesiaVoiceId, text, ...CARTESIA_TTS },
      });
    }
    return this.invoke("synthesize_elevenlabs_tts", {
      request: { apiKey: settings.elevenlabsApiKey, voiceId: settings.elevenlabsVoiceId, text, ...ELEVENLABS_TTS },
    });
  }

  /** The end of a reply's playback: it ended, its element failed, or it could not start (with a toast). */
  private async finishPlayback(playback: Playback, failure?: string): Promise<void> {
    const state = this.state;
    if (this.playback !== playback || this.disposed) return;
    state.replying = false;
    this.releasePlayback(playback);
    state.lastPlaybackEndAt = this.now();
    this.stopBargeInMonitor();
    await this.closeBargeInMic();
    this.resetBargeIn();
    if (this.disposed) return;
    if (failure) this.ports.toast.show(failure, "error");
    if (state.speakMode) this.scheduleRearm(REARM_DELAY_MS);
  }

  /** Lets go of everything a playback holds: gain path, element, decoded reply and object URL. */
  private releasePlayback(playback: Playback): void {
    if (playback.released) return;
    playback.released = true;
    playback.gain?.disconnect();
    playback.gain = null;
    playback.media.removeHandlers();
    playback.media.release();
    this.ports.audioOutput?.revokeObjectUrl(playback.url);
    if (this.playback === playback) {
      this.playback = null;
      this.echoGuard.reference = null;
    }
  }

  stopPlayback(): void {
    this.state.replying = false;
    this.playbackGeneration += 1;
    this.cancelRearm();
    this.echoGuard.reference = null;
    if (this.playback) this.releasePlayback(this.playback);
  }

  // -------------------------------------------------------------------------
  // Barge-in: the user talking over a reply that is awaited or playing.

  /** Opens the gate, without a live transcription, to listen for an interruption. */
  protected async startBargeInListening(): Promise<void> {
    const state = this.state;
    if (!this.bargeInWatched) return;
    this.stopVadTick();
    state.gateState = "interrupt listening";
    if (state.gateOpen) return;
    state.bargeInOpen = true;
    await this.setGate(true, false, { allowDuringReply: true, suppressLive: true });
    if (this.disposed) return;
    this.startBargeInMonitor();
  }

  protected levelBargeIn(level: number): void {
    const state = this.state;
    if (!this.bargeInWatched) {
      this.stopBargeInMonitor();
      this.resetBargeIn();
      return;
    }
    const now = this.now();
    if (level >= this.bargeInThreshold) {
      this.noteLoud(now);
      if (state.replying && this.settings.echoGuardEnabled) {
        // The monitor decides, as it can tell the reply's own sound from the user.
        if (!withinEchoHoldOff(now, state.lastEchoAt)) this.startBargeInMonitor();
        return;
      }
      if (now - (state.loudSince ?? now) >= BARGE_IN_LOUD_MS) this.interrupt().catch((error) => this.setError(error));
      return;
    }
    if (state.lastLoudAt !== null && now - state.lastLoudAt < BARGE_IN_HOLD_MS) {
      state.quietSince ??= now;
      state.gateState = "interrupt listening";
      return;
    }
    if (level <= this.settings.vadStopLevel && !state.bargeInOpen) this.resetBargeIn();
  }

  private noteLoud(now: number): void {
    const state = this.state;
    state.loudSince ??= now;
    state.quietSince = null;
    state.lastLoudAt = now;
    state.gateState = "interrupt pending";
  }

  private startBargeInMonitor(): void {
    if (this.bargeInMonitor !== null || this.disposed) return;
    const generation = ++this.bargeInMonitorGeneration;
    this.bargeInMonitor = this.ports.timers.setInterval(() => {
      // The core copies its whole capture buffer for every read; reads must not pile up.
      if (this.captureReadPending) return;
      this.bargeInMonitorTick(generation).catch(async (error) => {
        this.setError(error);
        this.stopBargeInMonitor();
        await this.closeBargeInMic().catch((closeError) => this.setError(closeError));
      });
    }, BARGE_IN_MONITOR_MS);
  }

  protected stopBargeInMonitor(): void {
    this.bargeInMonitorGeneration += 1;
    if (this.bargeInMonitor !== null) this.ports.timers.clearInterval(this.bargeInMonitor);
    this.bargeInMonitor = null;
  }

  private async readCapturedSamples(): Promise<number[]> {
    this.captureReadPending = true;
    try {
      const captured = await this.invoke<{ samples?: unknown } | null>("get_captured_audio");
      return Array.isArray(captured?.samples) ? (captured.samples as number[]) : [];
    } finally {
      this.captureReadPending = false;
    }
  }

  private async bargeInMonitorTick(generation: number): Promise<void> {
    const state = this.state;
    if (!this.bargeInWatched) {
      this.stopBargeInMonitor();
      this.resetBargeIn();
      return;
    }
    if (!state.gateOpen) return;
    const samples = await this.readCapturedSamples();
    if (this.disposed || generation !== this.bargeInMonitorGeneration) return;
    const level = captureLevel(samples);
    if (level > state.level) {
      state.level = Math.round(level * 100) / 100;
      state.inputRms = level / 100;
    }
    const now = this.now();
    const threshold = this.bargeInThreshold;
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
    if (level > Math.max(this.settings.vadStopLevel, threshold * BARGE_IN_QUIET_FACTOR)) return;
    state.quietSince ??= now;
    if (now - state.quietSince < BARGE_IN_QUIET_MS) return;
    this.stopBargeInMonitor();
    await this.closeBargeInMic();
    this.resetBargeIn();
  }

  /** True when the loud input is the reply's own sound; the loop then goes on as if it had not heard it. */
  private async isSpeakerEcho(samples: number[], level: number): Promise<boolean> {
    const state = this.state;
    const echo = this.echoGuard.judge({
      echoGuardEnabled: this.settings.echoGuardEnabled,
      replying: state.replying,
      positionSeconds: this.playback ? this.playback.media.currentTime : null,
      samples,
      level,
      bargeInThreshold: this.bargeInThreshold,
    });
    if (!echo) return false;
    state.lastEchoAt = this.now();
    state.loudSince = null;
    state.quietSince = null;
    state.lastLoudAt = null;
    state.gateState = "echo guarded";
    state.statusText = echoStatusText(this.echoGuard.lastScore);
    await this.clearCapture();
    return true;
  }

  /** Stops the reply and listens for the user's new turn. */
  async interrupt(): Promise<void> {
    const state = this.state;
    if (state.interrupted || this.turnInProgress) return;
    this.stopBargeInMonitor();
    // Only a reply still on its way is to be passed over; one already playing was handled.
    if (state.awaitingReply) state.interruptedReplies += 1;
    state.awaitingReply = false;
    this.stopPlayback();
    if (state.gateOpen) await this.setGate(false, false);
    state.bargeInOpen = false;
    const listening = () => !this.disposed && state.chatActive && state.speakMode;
    if (!listening()) return;
    await this.pause(INTERRUPT_REOPEN_MS);
    if (!listening()) return;
    await this.clearCapture();
    await this.setGate(true, false, { allowDuringReply: true, suppressLive: true, stillWanted: listening });
    if (!listening()) return;
    state.statusText = INTERRUPTED_STATUS;
    state.gateState = "interrupted - listening";
    state.speechActive = false;
    state.interrupted = true;
    state.interruptedAt = this.now();
    state.speechStartedAt = null;
    state.silenceStartedAt = null;
    this.resetBargeIn();
    this.startVadTick();
  }

  private pause(ms: number): Promise<void> {
    return new Promise((resume) => this.ports.timers.setTimeout(resume, ms));
  }

  resetBargeIn(): void {
    const state = this.state;
    state.loudSince = null;
    state.quietSince = null;
    state.lastLoudAt = null;
    state.bargeInOpen = false;
  }

  async closeBargeInMic(): Promise<void> {
    if (this.state.bargeInOpen) await this.setGate(false, false);
  }

  async toggleMute(): Promise<void> {
    const state = this.state;
    state.muted = !state.muted;
    if (!state.muted) return;
    this.stopPlayback();
    this.stopBargeInMonitor();
    await this.closeBargeInMic();
    this.resetBargeIn();
    if (state.speakMode) this.scheduleRearm(REARM_DELAY_MS);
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

function stringOr(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function isEditableTarget(target: EventTarget | null): boolean {
  const element = target as (HTMLElement & { tagName?: string }) | null;
  if (!element || typeof element.tagName !== "string") return false;
  const tag = element.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || element.isContentEditable === true;
}

export type { EntryRole };
