// The conversation record: the caption bubbles, which are also the history sent
// with every turn, kept in local storage so that they survive a restart.
import type { HermesReply } from "./replies";
import type { StatusCalls } from "./status";

export type EntryRole = "user" | "assistant" | "system";

export interface ConversationEntry {
  id: number;
  role: EntryRole;
  text: string;
  phase: string;
}

export interface HistoryEntry {
  role: string;
  text: string;
  phase: string;
}

export const CONVERSATION_STORAGE_KEY = "orvane.conversation.entries.v1";
export const MAX_ENTRIES = 48;
export const HISTORY_LENGTH = 16;
export const CLEAR_CONFIRM_MS = 3_200;
export const FINISHED_LIVE_IDS_KEPT = 24;

/** The part of the loop's state that the record reads and writes. */
export interface ConversationState {
  entries: ConversationEntry[];
  liveCaptionId: number | null;
  streamingBubbleId: number | null;
  streamingTurnId: string | null;
  activeTurnId: string | null;
  lastTranscript: string;
  lastReplyText: string;
  recentReplies: string[];
  clearConfirm: boolean;
  liveTurnId: string | null;
  captureTurnIds: Set<string>;
  finishedLiveTurnIds: string[];
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface RecordPorts {
  storage: KeyValueStore | null;
  now(): number;
  random(): number;
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** False once the page is gone: nothing is written after that. */
  alive(): boolean;
  /** Where a failure to keep or restore the history is told. */
  status: StatusCalls;
}

const ROLES = new Set<string>(["user", "assistant", "system"]);

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function isStoredEntry(value: unknown): value is ConversationEntry {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const entry = value as Record<string, unknown>;
  return (
    typeof entry.id === "number" &&
    typeof entry.role === "string" &&
    ROLES.has(entry.role) &&
    typeof entry.text === "string" &&
    typeof entry.phase === "string"
  );
}

export class ConversationRecord {
  private clearTimer: unknown = null;

  constructor(
    private readonly state: ConversationState,
    private readonly ports: RecordPorts,
  ) {}

  private find(id: number | null): ConversationEntry | undefined {
    return id === null ? undefined : this.state.entries.find((entry) => entry.id === id);
  }

  private freshId(): number {
    let id = this.ports.now() + this.ports.random();
    while (this.find(id)) id = this.ports.now() + this.ports.random();
    return id;
  }

  private push(role: EntryRole, text: string, phase: string): ConversationEntry {
    const entry = { id: this.freshId(), role, text, phase };
    this.state.entries.push(entry);
    if (this.state.entries.length > MAX_ENTRIES) this.state.entries.splice(0, this.state.entries.length - MAX_ENTRIES);
    return entry;
  }

  saveEntries(): void {
    if (!this.ports.alive() || !this.ports.storage) return;
    try {
      this.ports.storage.setItem(CONVERSATION_STORAGE_KEY, JSON.stringify(this.state.entries));
    } catch (error) {
      this.ports.status.say(`Could not save conversation history: ${errorText(error)}`);
    }
  }

  restoreEntries(): void {
    let stored: unknown;
    try {
      const raw = this.ports.storage?.getItem(CONVERSATION_STORAGE_KEY);
      if (!raw) return;
      stored = JSON.parse(raw);
    } catch (error) {
      this.state.entries = [];
      this.ports.status.say(`Could not restore conversation history: ${errorText(error)}`);
      return;
    }
    if (!Array.isArray(stored)) return;
    this.state.entries = stored.filter(isStoredEntry).slice(-MAX_ENTRIES);
  }

  appendEntry(role: EntryRole, text: string, phase: string): void {
    const trimmed = text.trim();
    if (trimmed === "") return;
    this.push(role, trimmed, phase);
    this.saveEntries();
  }

  showLiveTranscript(text: string, phase: "transcribed" | "transcribing"): void {
    const trimmed = text.trim();
    if (trimmed === "") return;
    const caption = this.find(this.state.liveCaptionId);
    if (caption) {
      caption.text = trimmed;
      caption.phase = phase;
    } else {
      this.state.liveCaptionId = this.push("user", trimmed, phase).id;
    }
    this.saveEntries();
  }

  finishLiveTranscript(role: EntryRole, text: string, phase: string): void {
    const trimmed = text.trim();
    if (trimmed === "") return;
    const caption = this.find(this.state.liveCaptionId);
    if (caption) {
      caption.role = role;
      caption.text = trimmed;
      caption.phase = phase;
      this.saveEntries();
    } else {
      this.appendEntry(role, trimmed, phase);
    }
    this.finishLiveIds();
  }

  dropLiveTranscript(): void {
    const id = this.state.liveCaptionId;
    if (this.find(id)) {
      this.state.entries = this.state.entries.filter((entry) => entry.id !== id);
      this.saveEntries();
    }
    this.finishLiveIds();
  }

  /** Transcript events of a settled capture are ignored from now on. */
  private finishLiveIds(): void {
    const state = this.state;
    if (state.liveTurnId !== null) state.captureTurnIds.add(state.liveTurnId);
    const finished = state.finishedLiveTurnIds.filter((id) => !state.captureTurnIds.has(id));
    finished.push(...state.captureTurnIds);
    state.finishedLiveTurnIds = finished.slice(-FINISHED_LIVE_IDS_KEPT);
    state.captureTurnIds = new Set();
    state.liveCaptionId = null;
    state.liveTurnId = null;
  }

  showStreamPart(reply: HermesReply, text: string): void {
    const state = this.state;
    const turn = (typeof reply.turn_id === "string" && reply.turn_id !== "" ? reply.turn_id : null) ?? state.activeTurnId;
    if (state.streamingTurnId !== null && turn !== null && state.streamingTurnId !== turn) state.streamingBubbleId = null;
    state.streamingTurnId = turn;
    const bubble = this.find(state.streamingBubbleId);
    if (bubble) {
      bubble.text = reply.kind === "delta" ? bubble.text + text : text;
      bubble.phase = "streaming";
    } else {
      state.streamingBubbleId = this.push("assistant", text, "streaming").id;
    }
    this.saveEntries();
  }

  showReply(role: EntryRole, text: string): void {
    const state = this.state;
    const bubble = this.find(state.streamingBubbleId);
    state.streamingBubbleId = null;
    state.streamingTurnId = null;
    if (!bubble) {
      this.appendEntry(role, text, "reply");
      return;
    }
    bubble.role = role;
    bubble.text = text;
    bubble.phase = "reply";
    this.saveEntries();
  }

  historyForTurn(): HistoryEntry[] {
    return this.state.entries
      .filter((entry) => entry.role !== "system")
      .slice(-HISTORY_LENGTH)
      .map(({ role, text, phase }) => ({ role, text, phase }));
  }

  /** The texts of the last three assistant bubbles, a streaming one included. */
  recentAssistantTexts(): string[] {
    return this.state.entries
      .filter((entry) => entry.role === "assistant")
      .slice(-3)
      .map((entry) => entry.text);
  }

  clearConversation(): void {
    const state = this.state;
    if (state.entries.length === 0) {
      this.stopClearTimer();
      state.clearConfirm = false;
      return;
    }
    if (!state.clearConfirm) {
      state.clearConfirm = true;
      this.stopClearTimer();
      this.clearTimer = this.ports.setTimeout(() => {
        this.clearTimer = null;
        state.clearConfirm = false;
      }, CLEAR_CONFIRM_MS);
      return;
    }
    this.stopClearTimer();
    state.clearConfirm = false;
    state.entries = [];
    state.liveCaptionId = null;
    state.streamingBubbleId = null;
    state.streamingTurnId = null;
    state.liveTurnId = null;
    state.lastTranscript = "";
    state.lastReplyText = "";
    state.recentReplies = [];
    try {
      this.ports.storage?.removeItem(CONVERSATION_STORAGE_KEY);
    } catch {
      // A key that cannot be removed is overwritten by the next change anyway.
    }
  }

  stopClearTimer(): void {
    if (this.clearTimer !== null) this.ports.clearTimeout(this.clearTimer);
    this.clearTimer = null;
  }
}
