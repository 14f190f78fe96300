// Filters between what the microphone hears and what reaches the agent, and
// between the agent's replies and what is spoken. All are pure and never fail.
import { compactForm, countShared, spacedForm, trigramSet, wordSet } from "./text";

export const RECENT_REPLY_WINDOW_MS = 20_000;
export const RECENT_REPLIES_KEPT = 4;

export interface EchoContext {
  /** Distinct recent final reply texts, newest first. */
  recentReplies: readonly string[];
  /** Texts of the last three assistant entries of the conversation record. */
  assistantTexts: readonly string[];
  lastReplyText: string;
  lastReplyAt: number;
  lastPlaybackEndAt: number;
  now: number;
}

/** Whether a spoken transcript only repeats a recent reply heard through the speakers. */
export function isTranscriptEcho(transcript: string, context: EchoContext): boolean {
  const compactTranscript = compactForm(transcript);
  if (compactTranscript.length < 4) return false;
  const recent = context.now - Math.max(context.lastReplyAt, context.lastPlaybackEndAt) < RECENT_REPLY_WINDOW_MS;
  const candidates = [...context.recentReplies, ...context.assistantTexts, context.lastReplyText];
  return candidates
    .filter((candidate) => candidate !== "")
    .some((candidate) => matchesReply(transcript, compactTranscript, candidate, recent));
}

function matchesReply(transcript: string, t: string, candidate: string, recent: boolean): boolean {
  const c = compactForm(candidate);
  if (t.length < 4 || c.length < 8) return false;
  if (c.includes(t)) return recent || t.length >= 6 || t.length / c.length > 0.08;
  if (t.includes(c) && c.length >= 12) return true;
  const transcriptWords = wordSet(transcript);
  const candidateWords = wordSet(candidate);
  const overlap =
    transcriptWords.size >= 3 && candidateWords.size >= 3
      ? countShared(transcriptWords, candidateWords) / transcriptWords.size
      : 0;
  if (overlap >= (recent ? 0.58 : 0.72)) return true;
  const transcriptGrams = trigramSet(t);
  const candidateGrams = trigramSet(c);
  const total = transcriptGrams.size + candidateGrams.size;
  const dice = transcriptGrams.size && candidateGrams.size ? (2 * countShared(transcriptGrams, candidateGrams)) / total : 0;
  return dice >= (recent ? 0.46 : 0.62);
}

/** The list of recent replies after a new final reply: newest first, distinct, at most four. */
export function withRecentReply(recentReplies: readonly string[], text: string): string[] {
  return [text, ...recentReplies.filter((reply) => reply !== text)].slice(0, RECENT_REPLIES_KEPT);
}

const NON_SPEECH_WORDS = [
  "typing", "keyboard", "keyboard typing", "typewriter", "click", "clicking",
  "mouse click", "mouse clicking", "tap", "tapping", "background noise", "noise",
];

/** Whether a transcript only names a noise, as speech services tag typing or clicks. */
export function isNonSpeechTag(transcript: string): boolean {
  const form = spacedForm(transcript);
  if (form === "") return false;
  return NON_SPEECH_WORDS.some((word) => form === word || form === `${word} sound` || form === `sound of ${word}`);
}

export interface ApprovalRequest {
  commandText: string;
  reason: string;
  rawText: string;
}

export type ApprovalCommand = "/approve always" | "/approve session" | "/deny" | "/approve";

export const DEFAULT_APPROVAL_REASON = "Hermes is requesting approval before executing this command.";

export function isApprovalRequest(text: string): boolean {
  const lower = text.toLowerCase();
  return (
    lower.includes("dangerous command requires approval") ||
    (lower.includes("reply `/approve`") && lower.includes("`/deny`"))
  );
}

export function parseApprovalRequest(text: string): ApprovalRequest | null {
  if (!isApprovalRequest(text)) return null;
  const command = /Dangerous command requires approval:\s*```([\s\S]*?)```/i.exec(text);
  const reason = /Reason:\s*([\s\S]*?)(?=Reply\s+`\/approve`|$)/i.exec(text);
  return {
    commandText: (command ? command[1] : text).trim(),
    reason: (reason ? reason[1] : DEFAULT_APPROVAL_REASON).trim(),
    rawText: text,
  };
}

const APPROVAL_LIKE_PHRASES = [
  "dangerous command requires approval", "command requires approval", "requires approval",
  "approval required", "permission required", "permission denied",
];

/** Replies about approvals or permissions are shown as system notes and never spoken. */
export function isApprovalLike(text: string): boolean {
  const lower = text.toLowerCase();
  return APPROVAL_LIKE_PHRASES.some((phrase) => lower.includes(phrase));
}

const ANSWER_ROWS: ReadonlyArray<{ command: ApprovalCommand; words: string[] }> = [
  { command: "/approve always", words: ["approve always", "always approve", "permanently approve", "항상 승인", "영구 승인"] },
  { command: "/approve session", words: ["approve session", "session approve", "세션 승인", "이번 세션 승인"] },
  { command: "/deny", words: ["deny", "cancel", "거절", "거부", "취소"] },
  { command: "/approve", words: ["approve", "승인", "허용", "실행"] },
];

const ENGLISH_NEGATION = /(^|[^a-z])(not|no|never|nope|don'?t|doesn'?t|won'?t|shouldn'?t|can'?t|cannot)([^a-z]|$)|n't([^a-z]|$)|(dis|un)\s?approv/;
const KOREAN_NEGATION = /(^|\s)안(\s|$|해|돼|되|됨|함|할|합)|지\s*(마|말|않)|말고|불허|미승인|못\s*해|못해|하면\s*안/;
// Said with a yes, these carry a negative word without negating anything.
const ASSENTING_IDIOMS = /(?<![a-z])(?:no (?:problem|worries|rush|hurry)|not a problem|(?:don'?t|do not) mind|why not)(?![a-z])/g;

const REFUSAL_COMMAND: ApprovalCommand = "/deny";

/**
 * The answer command that an answer to a pending approval gives. A refusal
 * word refuses whatever else the answer says ("no, deny", "don't approve,
 * deny"): denying is always safe. Otherwise an answer that negates anything
 * gives none, so a negated approval never approves and the approval simply
 * stays pending; idioms of assent ("no problem", "why not") do not negate.
 * What is left goes by the rows' precedence: the first row with a word in it.
 */
export function approvalCommandFor(answer: string): ApprovalCommand | null {
  const form = answer.toLowerCase().replace(/[.,!?]/g, " ").replace(/\s+/g, " ").trim();
  if (form === "") return null;
  const matching = ANSWER_ROWS.filter((row) => row.words.some((word) => form.includes(word)));
  if (matching.some((row) => row.command === REFUSAL_COMMAND)) return REFUSAL_COMMAND;
  const plain = form.replace(/[\u2018\u2019]/g, "'").replace(ASSENTING_IDIOMS, " ");
  if (ENGLISH_NEGATION.test(plain) || KOREAN_NEGATION.test(form)) return null;
  return matching[0]?.command ?? null;
}

const DROPPED_STATUS_PREFIX = "\u2139 codex gpt-5.5 caps context at 272k";

/** Agent notices that are never shown, stored or spoken. */
export function isDroppedStatus(text: string): boolean {
  const form = text.trim().toLowerCase();
  return (
    form.startsWith(DROPPED_STATUS_PREFIX) ||
    (form.includes("auto-compaction was raised") && form.includes("codex_gpt55_autoraise"))
  );
}
