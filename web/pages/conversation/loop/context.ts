// What the parts of the voice loop share: the one state object, the ports to
// the page around it, the page-life flag, the status line, the command
// wrapper, and the parts as the others may call them.
import type { CommandPort, EventPort } from "../../../shared/bridge";
import { errorMessageOf } from "../../../shared/errors";
import type { RandomFill } from "../../../shared/settings";
import type { TimerPort } from "../../../shared/timers";
import { STALE_LEVEL_MS, BARGE_IN_MIN_THRESHOLD, BARGE_IN_START_FACTOR } from "./constants";
import { ConversationRecord, type KeyValueStore } from "./conversation";
import { EchoGuard } from "./echoGuard";
import type { AudioOutputPort } from "./playback";
import type { BargeInCalls, DeliveryCalls, DetectionCalls, GateCalls, LoopParts, SessionCalls, SpeakerCalls, SpeechToTextCalls } from "./parts";
import type { BusyAction, LoopPartsState, VoiceLoopState } from "./state";
import { LoopStatus, type StatusCalls } from "./status";
import { liveModeOf } from "./stt";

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

export type BusyResult<T> = { value: T } | null;

export class LoopContext {
  /** Set at unmount: nothing that arrives later changes the state or reaches the core. */
  disposed = false;
  readonly state: LoopPartsState;
  /** The status line's one writer: a part with something to say says it here. */
  readonly status: StatusCalls;
  readonly record: ConversationRecord;
  readonly echoGuard = new EchoGuard();
  // The parts, made once with the context; each sees the others only through their calls.
  readonly session: SessionCalls;
  readonly gate: GateCalls;
  readonly detection: DetectionCalls;
  readonly speechToText: SpeechToTextCalls;
  readonly delivery: DeliveryCalls;
  readonly speaker: SpeakerCalls;
  readonly bargeIn: BargeInCalls;

  constructor(
    state: VoiceLoopState,
    readonly ports: VoiceLoopPorts,
    makeParts: (context: LoopContext) => LoopParts,
  ) {
    this.state = state;
    this.status = new LoopStatus(state);
    this.record = new ConversationRecord(state, {
      storage: ports.storage,
      now: () => this.now(),
      random: ports.random ?? Math.random,
      setTimeout: (handler, ms) => ports.timers.setTimeout(handler, ms),
      clearTimeout: (handle) => ports.timers.clearTimeout(handle),
      alive: () => !this.disposed,
      status: this.status,
    });
    // The parts only keep the context when made; none calls another before all are there.
    const parts = makeParts(this);
    this.session = parts.session;
    this.gate = parts.gate;
    this.detection = parts.detection;
    this.speechToText = parts.speechToText;
    this.delivery = parts.delivery;
    this.speaker = parts.speaker;
    this.bargeIn = parts.bargeIn;
  }

  get settings() {
    return this.state.settings.values;
  }

  now(): number {
    return this.ports.timers.now();
  }

  invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.ports.bridge.invoke<T>(command, args);
  }

  setError(error: unknown): void {
    if (!this.disposed) this.state.errorText = errorMessageOf(error);
  }

  get turnInProgress(): boolean {
    return this.state.transcribing || this.state.busyAction === "turn";
  }

  get liveMode(): boolean {
    return liveModeOf(this.state.settings.values);
  }

  /** Armed and idle: the chat is on in Speak mode with no reply and no turn under way. */
  get listeningIdle(): boolean {
    const state = this.state;
    return state.chatActive && state.speakMode && !state.awaitingReply && !state.replying && !this.turnInProgress;
  }

  /** Level at which input during a reply counts as the user talking over it. */
  get bargeInThreshold(): number {
    const { interruptStartLevel, vadStartLevel } = this.settings;
    return Math.max(interruptStartLevel, vadStartLevel * BARGE_IN_START_FACTOR, BARGE_IN_MIN_THRESHOLD);
  }

  /** Whether the loop watches for the user talking over a reply. */
  get bargeInWatched(): boolean {
    const state = this.state;
    return state.chatActive && state.speakMode && !this.turnInProgress && (state.awaitingReply || state.replying);
  }

  freshLevel(): number {
    return this.now() - this.state.levelAt < STALE_LEVEL_MS ? this.state.level : 0;
  }

  /** The command wrapper: one busy label, the result as status, a failure as error. */
  async runBusy<T>(label: BusyAction, command: () => Promise<T>): Promise<BusyResult<T>> {
    const state = this.state;
    state.busyAction = label;
    state.errorText = "";
    try {
      const value = await command();
      if (this.disposed) return null;
      if (value !== undefined) this.status.say(typeof value === "string" ? value : JSON.stringify(value, null, 2));
      return { value };
    } catch (error) {
      this.setError(error);
      return null;
    } finally {
      if (!this.disposed) state.busyAction = "";
    }
  }
}
