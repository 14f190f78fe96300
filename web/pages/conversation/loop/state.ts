// The conversation page's one state object. The page renders it; only the
// voice loop changes it.
import { createSettingsState, type SettingsState } from "../../../shared/settings";
import type { ConversationEntry } from "./conversation";
import type { ApprovalRequest } from "./filters";

export type BusyAction = "" | "settings" | "callback" | "audio" | "capture" | "turn" | "approval";

export interface AudioStatus {
  listening: boolean;
  pushToTalkDown: boolean;
  sampleRate: number | null;
  channels: number | null;
  capturedSamples: number;
}

export interface CallbackServerInfo {
  host: string;
  port: number;
  healthUrl: string;
  replyUrl: string;
}

/** The registration result or the last shortcut event, whichever came last. */
export interface ShortcutRecord {
  shortcut?: string;
  pressed?: boolean;
  registered?: boolean;
}

export interface LiveTranscription {
  provider: string;
  result: Promise<unknown>;
}

export interface VoiceLoopState {
  settings: SettingsState;
  // Chat and gate.
  chatActive: boolean;
  speakMode: boolean;
  gateOpen: boolean;
  gateState: string;
  transcribing: boolean;
  busyAction: BusyAction;
  statusText: string;
  errorText: string;
  startAttempted: boolean;
  micStatus: AudioStatus | null;
  callbackServer: CallbackServerInfo | null;
  shortcut: ShortcutRecord | null;
  // Voice detection.
  level: number;
  levelAt: number;
  inputRms: number;
  speechActive: boolean;
  speechStartedAt: number | null;
  silenceStartedAt: number | null;
  peakLevel: number;
  interrupted: boolean;
  interruptedAt: number | null;
  lastMediaPauseAt: number;
  // Live transcription.
  liveTranscription: LiveTranscription | null;
  liveTurnId: string | null;
  captureTurnIds: Set<string>;
  finishedLiveTurnIds: string[];
  lastTranscriptKey: string;
  // Turns and replies.
  activeTurnId: string | null;
  awaitingReply: boolean;
  replying: boolean;
  /** A reply is on its way to being heard: synthesised, its element starting (until it plays, fails or is overtaken). */
  replyStarting: boolean;
  interruptedReplies: number;
  muted: boolean;
  bargeInOpen: boolean;
  loudSince: number | null;
  quietSince: number | null;
  lastLoudAt: number | null;
  lastEchoAt: number;
  // Filters and approvals.
  pendingApproval: ApprovalRequest | null;
  recentReplies: string[];
  lastReplyAt: number;
  lastPlaybackEndAt: number;
  // Conversation record and the typed-turn dock.
  entries: ConversationEntry[];
  liveCaptionId: number | null;
  streamingBubbleId: number | null;
  streamingTurnId: string | null;
  lastTranscript: string;
  lastReplyText: string;
  clearConfirm: boolean;
  dockOpen: boolean;
  composerText: string;
}

/**
 * The state as the loop's parts hold it: the status line is written only
 * through the loop's status (`LoopContext.status`), never as a field.
 */
export type LoopPartsState = Omit<VoiceLoopState, "statusText"> & { readonly statusText: string };

export function createVoiceLoopState(): VoiceLoopState {
  return {
    settings: createSettingsState(),
    chatActive: false,
    speakMode: false,
    gateOpen: false,
    gateState: "idle",
    transcribing: false,
    busyAction: "",
    statusText: "",
    errorText: "",
    startAttempted: false,
    micStatus: null,
    callbackServer: null,
    shortcut: null,
    level: 0,
    levelAt: 0,
    inputRms: 0,
    speechActive: false,
    speechStartedAt: null,
    silenceStartedAt: null,
    peakLevel: 0,
    interrupted: false,
    interruptedAt: null,
    lastMediaPauseAt: 0,
    liveTranscription: null,
    liveTurnId: null,
    captureTurnIds: new Set(),
    finishedLiveTurnIds: [],
    lastTranscriptKey: "",
    activeTurnId: null,
    awaitingReply: false,
    replying: false,
    replyStarting: false,
    interruptedReplies: 0,
    muted: false,
    bargeInOpen: false,
    loudSince: null,
    quietSince: null,
    lastLoudAt: null,
    lastEchoAt: 0,
    pendingApproval: null,
    recentReplies: [],
    lastReplyAt: 0,
    lastPlaybackEndAt: 0,
    entries: [],
    liveCaptionId: null,
    streamingBubbleId: null,
    streamingTurnId: null,
    lastTranscript: "",
    lastReplyText: "",
    clearConfirm: false,
    dockOpen: false,
    composerText: "",
  };
}
