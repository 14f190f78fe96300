// What each part of the voice loop offers the others: the few calls one part
// makes on another. The parts see each other only through these, so no part
// imports another part's class and the loop's context imports none of them.
import type { TurnKind } from "./constants";
import type { CallbackServerInfo } from "./state";

export interface GateOptions {
  allowDuringReply?: boolean;
  suppressLive?: boolean;
  /** Asked again after every await of an opening: false abandons it. */
  stillWanted?: () => boolean;
}

export interface SessionCalls {
  ensureCallbackServer(): Promise<CallbackServerInfo | null>;
}

export interface GateCalls {
  setGate(wantOpen: boolean, transcribeOnClose: boolean, options?: GateOptions): Promise<void>;
  clearCapture(): Promise<void>;
  forgetGate(): void;
}

export interface DetectionCalls {
  arm(): Promise<void>;
  resetDetection(): void;
  startLevelPoll(): void;
  stopLevelPoll(): void;
  startVadTick(): void;
  stopVadTick(): void;
  scheduleRearm(delayMs: number): void;
  cancelRearm(): void;
}

export interface SpeechToTextCalls {
  startLiveTranscription(): void;
  transcribeTurn(): Promise<void>;
}

export interface DeliveryCalls {
  sendTurn(text: string, kind: TurnKind): Promise<void>;
  stopReplyPoll(): void;
}

export interface SpeakerCalls {
  speakReply(text: string): Promise<void>;
  stopPlayback(): void;
  /** Where the reply playing now is, in seconds; null while none plays. */
  playbackPosition(): number | null;
}

export interface BargeInCalls {
  startBargeInListening(): Promise<void>;
  levelBargeIn(level: number): void;
  stopBargeInMonitor(): void;
  resetBargeIn(): void;
  closeBargeInMic(): Promise<void>;
}

/** The seven parts, as the others see them. */
export interface LoopParts {
  session: SessionCalls;
  gate: GateCalls;
  detection: DetectionCalls;
  speechToText: SpeechToTextCalls;
  delivery: DeliveryCalls;
  speaker: SpeakerCalls;
  bargeIn: BargeInCalls;
}
