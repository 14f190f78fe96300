// The speech-to-text path: the live transcription while the gate is open, its
// transcript events as the live caption, and the closed utterance's transcript
// (live, or one captured request as the fallback) through the filters to a turn.
import { compactErrorText } from "../../../shared/errors";
import { MISSING_SECRET_HINT, NO_TRANSCRIPT_STATUS, REARM_DELAY_MS, SPOKEN_APPROVAL_PENDING } from "./constants";
import type { BusyResult, LoopContext } from "./context";
import { approvalCommandFor, isNonSpeechTag, isTranscriptEcho } from "./filters";
import { buildSttRequest, capturedCommandFor, isLiveCapable, liveCommandFor, providerLabel, transcriptOf } from "./stt";

export class SpeechToText {
  constructor(private readonly ctx: LoopContext) {}

  private sttSettings() {
    return this.ctx.settings;
  }

  startLiveTranscription(): void {
    const ctx = this.ctx;
    const state = ctx.state;
    const id = `stt-${ctx.now()}`;
    state.liveCaptionId = null;
    state.liveTurnId = id;
    state.captureTurnIds = new Set([id]);
    state.finishedLiveTurnIds = state.finishedLiveTurnIds.filter((finished) => finished !== id);
    const provider = ctx.settings.realtimeSttProvider;
    const command = liveCommandFor(provider);
    if (!command) {
      state.liveTranscription = null;
      return;
    }
    const result = ctx.invoke(command, { request: buildSttRequest(this.sttSettings(), id) });
    result.catch(() => {});
    state.liveTranscription = { provider, result };
  }

  onLiveTranscript(payload: unknown): void {
    const ctx = this.ctx;
    if (ctx.disposed) return;
    const state = ctx.state;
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
      const provider = ctx.settings.realtimeSttProvider;
      const pendingForProvider = state.liveTranscription?.provider === provider;
      if (!isLiveCapable(provider) || !pendingForProvider) return;
      if (!state.gateOpen && !state.transcribing && !state.liveTranscription) return;
    }
    state.liveTurnId = id;
    state.captureTurnIds.add(id);
    state.lastTranscript = text;
    ctx.record.showLiveTranscript(text, final ? "transcribed" : "transcribing");
  }

  async transcribeTurn(): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    state.transcribing = true;
    try {
      const transcript = await this.obtainTranscript();
      if (ctx.disposed) return;
      if (transcript) await this.settleSpokenTurn(transcript);
      else if (state.speakMode) {
        ctx.record.dropLiveTranscript();
        ctx.status.say(NO_TRANSCRIPT_STATUS);
      }
    } finally {
      if (!ctx.disposed) {
        await ctx.gate.clearCapture();
        state.transcribing = false;
      }
    }
  }

  /** The live result when there is one, else one request for the captured audio. */
  private async obtainTranscript(): Promise<string> {
    const ctx = this.ctx;
    const state = ctx.state;
    const provider = ctx.settings.realtimeSttProvider;
    const command = capturedCommandFor(provider);
    const live = ctx.liveMode;
    let request: Record<string, unknown>;
    if (live && !state.liveTranscription) {
      const id = `stt-${ctx.now()}`;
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
      result = await ctx.runBusy("turn", () => pending.result);
    } else {
      result = await ctx.runBusy("turn", () => ctx.invoke(command, { request }));
    }
    if (ctx.disposed) return "";
    if (!live || transcriptOf(result?.value)) return transcriptOf(result?.value);
    const noted = state.errorText;
    state.liveTranscription = null;
    ctx.record.dropLiveTranscript();
    ctx.ports.logActivity(
      "STT",
      noted ? `Realtime STT fallback to captured audio: ${compactErrorText(noted)}` : "Realtime STT fallback to captured audio",
    );
    state.errorText = "";
    const fallback = await ctx.runBusy("turn", () =>
      ctx.invoke(command, { request: buildSttRequest(this.sttSettings(), null) }),
    );
    return transcriptOf(fallback?.value);
  }

  /** The filters in their fixed order, then the turn. */
  private async settleSpokenTurn(transcript: string): Promise<void> {
    const ctx = this.ctx;
    const state = ctx.state;
    state.lastTranscript = transcript;
    if (this.isEcho(transcript)) {
      ctx.record.dropLiveTranscript();
      ctx.status.say(`Ignored Hey Orvane echo: ${transcript}`);
      if (state.speakMode) ctx.detection.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    if (!ctx.settings.sendNonSpeechSoundsToAgent && isNonSpeechTag(transcript)) {
      ctx.record.finishLiveTranscript("system", transcript, "filtered");
      ctx.status.say(`Filtered non-speech sound: ${transcript}`);
      if (state.speakMode) ctx.detection.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    const answer = state.pendingApproval ? approvalCommandFor(transcript) : null;
    if (state.pendingApproval && !answer) {
      ctx.status.say(`${SPOKEN_APPROVAL_PENDING}${transcript}`);
      return;
    }
    ctx.record.finishLiveTranscript("user", transcript, answer ? "approval" : "sent");
    if (!ctx.settings.hermesSecret.trim()) {
      const label = providerLabel(ctx.settings.realtimeSttProvider);
      ctx.status.say(`${label} transcript captured: ${transcript}${MISSING_SECRET_HINT}`);
      if (state.speakMode) ctx.detection.scheduleRearm(REARM_DELAY_MS);
      return;
    }
    try {
      await ctx.delivery.sendTurn(answer ?? transcript, answer ? "approval" : "voice");
    } catch (error) {
      ctx.setError(error);
    }
  }

  private isEcho(transcript: string): boolean {
    const ctx = this.ctx;
    const state = ctx.state;
    return isTranscriptEcho(transcript, {
      recentReplies: state.recentReplies,
      assistantTexts: ctx.record.recentAssistantTexts(),
      lastReplyText: state.lastReplyText,
      lastReplyAt: state.lastReplyAt,
      lastPlaybackEndAt: state.lastPlaybackEndAt,
      now: ctx.now(),
    });
  }
}

function stringOr(value: unknown): string {
  return typeof value === "string" ? value : "";
}
