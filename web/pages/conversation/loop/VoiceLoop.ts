// The conversation page's controller: arming, voice detection and the capture
// gate, the speech-to-text path, turn delivery and reply handling. It is
// framework-free: it changes one state object and reaches the core, the clock,
// storage, the toast and the activity log only through the ports it is given.
// Each behaviour lives in a part of its own (session, gate, detection, speech
// to text, delivery, speaker, barge-in); the loop wires them and the page's events.
import type { Unlisten } from "../../../shared/bridge";
import { BargeIn } from "./bargeIn";
import type { TurnKind } from "./constants";
import { LoopContext, type VoiceLoopPorts } from "./context";
import type { ConversationRecord, EntryRole } from "./conversation";
import { Delivery } from "./delivery";
import { VoiceDetection } from "./detection";
import type { EchoGuard } from "./echoGuard";
import { CaptureGate, type GateOptions } from "./gate";
import { takenAwayForBenchmark } from "./hops";
import type { HermesReply } from "./replies";
import type { LoopParts } from "./parts";
import { Session } from "./session";
import { Speaker } from "./speaker";
import { SpeechToText } from "./speechToText";
import type { CallbackServerInfo, ShortcutRecord, VoiceLoopState } from "./state";
import { PREVIEW_STATUS, READY_STATUS } from "./constants";

export * from "./constants";
export type { ReplyDecoderPort, VoiceLoopPorts } from "./context";
export type { SynthesizedAudio } from "./speaker";
export { captureLevel } from "./bargeIn";

const LIVE_EVENTS = ["stt.transcript", "stt-transcript"];

/** The loop drives every call of its parts; each part sees the others only as `LoopParts`. */
type Parts = ReturnType<typeof makeParts>;

function makeParts(ctx: LoopContext) {
  return {
    session: new Session(ctx),
    gate: new CaptureGate(ctx),
    detection: new VoiceDetection(ctx),
    speechToText: new SpeechToText(ctx),
    delivery: new Delivery(ctx),
    speaker: new Speaker(ctx),
    bargeIn: new BargeIn(ctx),
  } satisfies LoopParts;
}

export class VoiceLoop {
  readonly record: ConversationRecord;
  readonly echoGuard: EchoGuard;
  private readonly ctx: LoopContext;
  private readonly parts: Parts;
  private unlisteners: Unlisten[] = [];

  constructor(
    readonly state: VoiceLoopState,
    private readonly ports: VoiceLoopPorts,
  ) {
    let parts: Parts | undefined;
    const ctx = new LoopContext(state, ports, (context) => (parts = makeParts(context)));
    this.parts = parts!;
    this.ctx = ctx;
    this.record = ctx.record;
    this.echoGuard = ctx.echoGuard;
  }

  // -------------------------------------------------------------------------
  // Derived state.

  get turnInProgress(): boolean {
    return this.ctx.turnInProgress;
  }

  get liveMode(): boolean {
    return this.ctx.liveMode;
  }

  get canPressSpeak(): boolean {
    return this.parts.session.canPressSpeak;
  }

  get canToggleSpeakMode(): boolean {
    return this.parts.session.canToggleSpeakMode;
  }

  /** Typed turns may go while no command runs and the gate is closed. */
  get canSendTyped(): boolean {
    return this.parts.delivery.canSendTyped;
  }

  /** Level at which input during a reply counts as the user talking over it. */
  get bargeInThreshold(): number {
    return this.ctx.bargeInThreshold;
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
      if (event === "audio.level" && takenAwayForBenchmark("level-events")) continue;
      const unlisten = await this.ports.bridge.listen(event, handler);
      if (this.ctx.disposed) unlisten();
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
    this.parts.session.installSpaceKey();
    if (!this.ports.hasBridge) {
      this.ctx.status.say(PREVIEW_STATUS);
      return;
    }
    await this.loadLoopSettings();
    if (!this.ctx.disposed) this.ctx.status.say(READY_STATUS);
  }

  /** At unmount. Nothing that arrives later changes the state or reaches the core. */
  dispose(): void {
    const ctx = this.ctx;
    if (ctx.disposed) return;
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    this.parts.detection.stopLevelPoll();
    void this.suspendForNavigation();
    ctx.disposed = true;
    this.parts.detection.stopVadTick();
    this.parts.bargeIn.stopBargeInMonitor();
    this.parts.detection.cancelRearm();
    this.parts.delivery.stopReplyPoll();
    this.parts.speaker.stopPlayback();
    this.record.stopClearTimer();
    this.parts.session.removeSpaceKey();
  }

  // -------------------------------------------------------------------------
  // Session: settings, controls, leaving the page.

  loadLoopSettings(): Promise<void> {
    return this.parts.session.loadLoopSettings();
  }

  pressSpeak(): Promise<void> {
    return this.parts.session.pressSpeak();
  }

  retryVoiceChat(): Promise<void> {
    return this.parts.session.retryVoiceChat();
  }

  startVoiceChat(): Promise<void> {
    return this.parts.session.startVoiceChat();
  }

  /** The callback server's info, starting it on first use; null when it cannot start. */
  ensureCallbackServer(): Promise<CallbackServerInfo | null> {
    return this.parts.session.ensureCallbackServer();
  }

  toggleSpeakMode(): Promise<void> {
    return this.parts.session.toggleSpeakMode();
  }

  enterSilence(): Promise<void> {
    return this.parts.session.enterSilence();
  }

  /** Before leaving for the settings page and at unmount: capture off, the chat kept. */
  suspendForNavigation(): Promise<void> {
    return this.parts.session.suspendForNavigation();
  }

  // -------------------------------------------------------------------------
  // Level feed and voice detection.

  onLevel(rms: unknown): void {
    this.parts.detection.onLevel(rms);
  }

  arm(): Promise<void> {
    return this.parts.detection.arm();
  }

  scheduleRearm(delayMs: number): void {
    this.parts.detection.scheduleRearm(delayMs);
  }

  cancelRearm(): void {
    this.parts.detection.cancelRearm();
  }

  startVadTick(): void {
    this.parts.detection.startVadTick();
  }

  stopVadTick(): void {
    this.parts.detection.stopVadTick();
  }

  // -------------------------------------------------------------------------
  // The capture gate and the push-to-talk shortcut.

  setGate(wantOpen: boolean, transcribeOnClose: boolean, options: GateOptions = {}): Promise<void> {
    return this.parts.gate.setGate(wantOpen, transcribeOnClose, options);
  }

  clearCapture(): Promise<void> {
    return this.parts.gate.clearCapture();
  }

  onPushToTalk(payload: ShortcutRecord | null): void {
    this.parts.gate.onPushToTalk(payload);
  }

  // -------------------------------------------------------------------------
  // Speech to text.

  startLiveTranscription(): void {
    this.parts.speechToText.startLiveTranscription();
  }

  onLiveTranscript(payload: unknown): void {
    this.parts.speechToText.onLiveTranscript(payload);
  }

  transcribeTurn(): Promise<void> {
    return this.parts.speechToText.transcribeTurn();
  }

  // -------------------------------------------------------------------------
  // Typed turns, approvals, delivery and replies.

  toggleTypedDock(): void {
    this.state.dockOpen = !this.state.dockOpen;
  }

  submitTypedTurn(): Promise<void> {
    return this.parts.delivery.submitTypedTurn();
  }

  /** An approval card button: the command goes at once, without a bubble. */
  answerApproval(command: string): Promise<void> {
    return this.parts.delivery.answerApproval(command);
  }

  clearConversation(): void {
    this.record.clearConversation();
  }

  /** Posts one turn; a failure to clear the stored replies is thrown to the caller. */
  sendTurn(text: string, kind: TurnKind): Promise<void> {
    return this.parts.delivery.sendTurn(text, kind);
  }

  pollReplies(turnId: string): void {
    this.parts.delivery.pollReplies(turnId);
  }

  stopReplyPoll(): void {
    this.parts.delivery.stopReplyPoll();
  }

  onAgentReply(payload: HermesReply): void {
    this.parts.delivery.onAgentReply(payload);
  }

  onAgentStream(payload: HermesReply): void {
    this.parts.delivery.onAgentStream(payload);
  }

  onAgentStatus(payload: HermesReply): void {
    this.parts.delivery.onAgentStatus(payload);
  }

  onSessionError(payload: unknown): void {
    this.parts.delivery.onSessionError(payload);
  }

  handleReply(reply: HermesReply, text: string, options: { inline?: boolean } = {}): Promise<void> {
    return this.parts.delivery.handleReply(reply, text, options);
  }

  // -------------------------------------------------------------------------
  // The speaker and barge-in.

  /** Synthesises and plays a reply; the loop re-arms 1,200 ms after it ends, however it ends. */
  protected speakReply(text: string): Promise<void> {
    return this.parts.speaker.speakReply(text);
  }

  stopPlayback(): void {
    this.parts.speaker.stopPlayback();
  }

  toggleMute(): Promise<void> {
    return this.parts.speaker.toggleMute();
  }

  /** Opens the gate, without a live transcription, to listen for an interruption. */
  protected startBargeInListening(): Promise<void> {
    return this.parts.bargeIn.startBargeInListening();
  }

  protected levelBargeIn(level: number): void {
    this.parts.bargeIn.levelBargeIn(level);
  }

  protected stopBargeInMonitor(): void {
    this.parts.bargeIn.stopBargeInMonitor();
  }

  /** Stops the reply and listens for the user's new turn. */
  interrupt(): Promise<void> {
    return this.parts.bargeIn.interrupt();
  }

  resetBargeIn(): void {
    this.parts.bargeIn.resetBargeIn();
  }

  closeBargeInMic(): Promise<void> {
    return this.parts.bargeIn.closeBargeInMic();
  }
}

export type { EntryRole, TurnKind };
