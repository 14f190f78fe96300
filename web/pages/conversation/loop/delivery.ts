// Turn delivery and replies: typed turns and approval answers, the signed
// post of a turn, the wait for its reply (agent events and the 500 ms poll of
// the stored replies), and the handling of the reply that answers it.
import { turnLocale } from "../../../shared/languages";
import {
  CHAT_ID,
  REPLY_POLL_MS,
  REPLY_WAIT_MS,
  MISSING_SECRET_HINT,
  TURN_ROUTE,
  TYPED_APPROVAL_PENDING,
  type TurnKind,
} from "./constants";
import type { LoopContext } from "./context";
import { approvalCommandFor, isApprovalLike, isDroppedStatus, parseApprovalRequest, withRecentReply } from "./filters";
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
import type { CallbackServerInfo } from "./state";
import { hop, takenAwayForBenchmark } from "./hops";
import { ttsConfigProblem } from "./tts";

export class Delivery {
  private replyPoll: unknown = null;
  private replyPollGeneration = 0;
  /** The reply that completed the last turn, so that its second delivery is not taken again. */
  private completedReply: { turnId: string; text: string } | null = null;

  constructor(private readonly ctx: LoopContext) {}

  /** Typed turns may go while no command runs and the gate is closed. */
  get canSendTyped(): boolean {
    const state = this.ctx.state;
    return state.composerText.trim() !== "" && state.busyAction === "" && !state.transcribing && !state.gateOpen;
  }

  // -------------------------------------------------------------------------
  // Typed turns and approval buttons.

  async submitTypedTurn(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    const text = state.composerText.trim();
    if (!text || !this.canSendTyped) return;
    state.composerText = "";
    state.lastTranscript = text;
    const answer = state.pendingApproval ? approvalCommandFor(text) : null;
    if (state.pendingApproval && !answer) {
      ctx.record.finishLiveTranscript("user", text, "approval");
      ctx.status.say(`${TYPED_APPROVAL_PENDING}${text}`);
      return;
    }
    ctx.record.finishLiveTranscript("user", text, answer ? "approval" : "sent");
    if (!ctx.settings.hermesSecret.trim()) {
      ctx.status.say(`Typed turn captured: ${text}${MISSING_SECRET_HINT}`);
      return;
    }
    try {
      await this.sendTurn(answer ?? text, answer ? "approval" : "typed");
    } catch (error) {
      ctx.setError(error);
    }
  }

  /** An approval card button: the command goes at once, without a bubble. */
  async answerApproval(command: string): Promise<void> {
    if (this.ctx.state.busyAction !== "") return;
    try {
      await this.sendTurn(command, "approval");
    } catch (error) {
      this.ctx.setError(error);
    }
  }

  // -------------------------------------------------------------------------
  // Turn delivery.

  /** Posts one turn; a failure to clear the stored replies is thrown to the caller. */
  async sendTurn(text: string, kind: TurnKind): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    const turnId = `${kind}-${ctx.now()}`;
    const server = await ctx.session.ensureCallbackServer();
    if (!server || ctx.disposed) return;
    state.streamingBubbleId = null;
    state.streamingTurnId = turnId;
    this.stopReplyPoll();
    await ctx.invoke("clear_callback_replies");
    if (ctx.disposed) return;
    state.activeTurnId = turnId;
    const posted = await ctx.runBusy(kind === "approval" ? "approval" : "turn", () =>
      ctx.invoke<HermesPostResult>("send_hermes_test_turn", { request: this.turnRequest(text, turnId, server) }),
    );
    if (ctx.disposed) return;
    if (posted?.value?.accepted) {
      if (kind === "approval") state.pendingApproval = null;
      const inline = inlineReplyFrom(posted.value, turnId);
      if (inline) {
        await this.handleReply(inline, replyText(inline), { inline: true });
        return;
      }
      state.awaitingReply = true;
      try {
        await ctx.bargeIn.startBargeInListening();
      } catch (error) {
        ctx.setError(error);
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
    if (state.speakMode) await ctx.detection.arm().catch((error) => ctx.setError(error));
  }

  private turnRequest(text: string, turnId: string, server: CallbackServerInfo): Record<string, unknown> {
    const settings = this.ctx.settings;
    return {
      baseUrl: settings.hermesBaseUrl,
      route: TURN_ROUTE,
      secret: settings.hermesSecret,
      text,
      chatId: CHAT_ID,
      turnId,
      locale: turnLocale(settings.conversationLocale),
      callbackUrl: server.replyUrl,
      history: this.ctx.record.historyForTurn(),
    };
  }

  /** Reads the stored replies every 500 ms until the turn's reply comes or 30 s have passed. */
  pollReplies(turnId: string): void {
    const ctx = this.ctx;
    this.stopReplyPoll();
    if (takenAwayForBenchmark("reply-poll")) return;
    const generation = this.replyPollGeneration;
    const startedAt = ctx.now();
    let tickUnderWay = false;
    const current = () => generation === this.replyPollGeneration && !ctx.disposed;
    this.replyPoll = ctx.ports.timers.setInterval(async () => {
      if (tickUnderWay) return;
      tickUnderWay = true;
      try {
        await this.replyPollTick(turnId, startedAt, current);
      } catch (error) {
        if (current()) {
          this.stopReplyPoll();
          ctx.state.awaitingReply = false;
          ctx.state.activeTurnId = null;
        }
        ctx.setError(error);
      } finally {
        tickUnderWay = false;
      }
    }, REPLY_POLL_MS);
  }

  private async replyPollTick(turnId: string, startedAt: number, current: () => boolean): Promise<void> {
    const ctx = this.ctx;
    const replies = await ctx.invoke<HermesReply[]>("get_callback_replies");
    if (!current()) return;
    const pick = pickStoredReply(Array.isArray(replies) ? replies : [], turnId);
    const text = replyText(pick);
    if (pick && text) {
      await this.handleReply(pick, text);
      return;
    }
    if (ctx.now() - startedAt <= REPLY_WAIT_MS) return;
    const state = ctx.state;
    this.stopReplyPoll();
    state.awaitingReply = false;
    state.activeTurnId = null;
    ctx.status.say(`Timed out waiting for Hermes reply for ${turnId}.`);
    if (state.speakMode) await ctx.detection.arm().catch((error) => ctx.setError(error));
  }

  stopReplyPoll(): void {
    this.replyPollGeneration += 1;
    if (this.replyPoll !== null) this.ctx.ports.timers.clearInterval(this.replyPoll);
    this.replyPoll = null;
  }

  // -------------------------------------------------------------------------
  // Agent events.

  onAgentReply(payload: HermesReply): void {
    const ctx = this.ctx;
    hop("reply event");
    if (ctx.disposed || !payload) return;
    if (!isForActiveTurn(payload, ctx.state.activeTurnId)) return;
    this.handleReply(payload, replyText(payload)).catch((error) => ctx.setError(error));
  }

  onAgentStream(payload: HermesReply): void {
    const ctx = this.ctx;
    if (ctx.disposed || !payload) return;
    const text = replyText(payload);
    if (text && isForActiveTurn(payload, ctx.state.activeTurnId)) ctx.record.showStreamPart(payload, text);
  }

  onAgentStatus(payload: HermesReply): void {
    const ctx = this.ctx;
    if (ctx.disposed || !payload) return;
    const state = ctx.state;
    if (isDroppedStatus(statusEventText(payload))) return;
    if (!isForActiveTurn(payload, state.activeTurnId)) return;
    ctx.status.say(JSON.stringify(payload, null, 2));
    // Only a turn in flight has a reply to wait for; a stray status must not hold the loop in "Thinking".
    if (state.activeTurnId === null) return;
    state.awaitingReply = true;
    ctx.bargeIn.startBargeInListening().catch((error) => ctx.setError(error));
  }

  onSessionError(payload: unknown): void {
    const ctx = this.ctx;
    if (ctx.disposed) return;
    ctx.state.awaitingReply = false;
    ctx.state.errorText = JSON.stringify(payload);
  }

  // -------------------------------------------------------------------------
  // Replies.

  private isSecondDelivery(reply: HermesReply, text: string): boolean {
    const done = this.completedReply;
    if (!done || done.text !== text.trim()) return false;
    const turnId = replyTurnId(reply);
    return turnId === "" ? this.ctx.state.activeTurnId === null : turnId === done.turnId;
  }

  /** An inline reply answers the post that was just sent, so it is never one that was interrupted. */
  async handleReply(reply: HermesReply, text: string, options: { inline?: boolean } = {}): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    if (ctx.disposed || !text || isDroppedStatus(text)) return;
    if (this.isSecondDelivery(reply, text)) return;
    if (!options.inline && this.passOverInterruptedReply(text)) return;
    this.stopReplyPoll();
    state.awaitingReply = false;
    this.completedReply = { turnId: replyTurnId(reply) || state.activeTurnId || "", text: text.trim() };
    state.activeTurnId = null;
    this.rememberReply(text);
    const approvalLike = isApprovalLike(text);
    ctx.record.showReply(approvalLike ? "system" : "assistant", text);
    ctx.status.say(JSON.stringify(reply, null, 2));
    state.pendingApproval = parseApprovalRequest(text);
    if (!state.muted && !approvalLike && (state.chatActive || ttsConfigProblem(ctx.settings) === "")) {
      await ctx.speaker.speakReply(text);
    } else if (state.speakMode) {
      await ctx.detection.arm();
    }
  }

  private passOverInterruptedReply(text: string): boolean {
    const ctx = this.ctx;
    const state = ctx.state;
    if (state.interruptedReplies === 0) return false;
    state.interruptedReplies -= 1;
    state.awaitingReply = false;
    ctx.status.say(`Ignored interrupted reply: ${text}`);
    if (state.speakMode && !state.gateOpen) ctx.detection.arm().catch((error) => ctx.setError(error));
    return true;
  }

  private rememberReply(text: string): void {
    const ctx = this.ctx;
    const state = ctx.state;
    state.lastReplyText = text;
    state.lastReplyAt = ctx.now();
    state.recentReplies = withRecentReply(state.recentReplies, text);
  }
}
