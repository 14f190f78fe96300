// Reading the agent's reply records: the events' payloads, the stored replies
// and the answer to a turn post.
import { isDroppedStatus } from "./filters";

/** One agent reply as the core stores and forwards it (the agent's own keys). */
export interface HermesReply {
  kind: string;
  turn_id?: string | null;
  text?: string | null;
  detail?: string | null;
  code?: string | null;
  message?: string | null;
  usage?: unknown;
}

export interface HermesPostResult {
  url: string;
  status: number;
  accepted: boolean;
  responsePreview: string;
}

function nonEmptyString(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The text a final reply or a stream part carries: `text`, else `message`, else `detail`. */
export function replyText(reply: Partial<HermesReply> | null | undefined): string {
  if (!reply) return "";
  return nonEmptyString(reply.text) || nonEmptyString(reply.message) || nonEmptyString(reply.detail);
}

/** The text of a status event: `detail`, else `text`, else `message`. */
export function statusEventText(reply: Partial<HermesReply> | null | undefined): string {
  if (!reply) return "";
  return nonEmptyString(reply.detail) || nonEmptyString(reply.text) || nonEmptyString(reply.message);
}

export function replyTurnId(reply: Partial<HermesReply> | null | undefined): string {
  return reply ? nonEmptyString(reply.turn_id) : "";
}

/** A reply belongs to the awaited turn unless it names another one. */
export function isForActiveTurn(reply: Partial<HermesReply>, activeTurnId: string | null): boolean {
  const turnId = replyTurnId(reply);
  return activeTurnId === null || turnId === "" || turnId === activeTurnId;
}

const REPLY_TEXT_KEYS = ["text", "content", "message", "response", "reply", "answer"];

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function replyTextOf(object: Record<string, unknown>): string {
  for (const key of REPLY_TEXT_KEYS) {
    const value = object[key];
    if (typeof value === "string" && value.trim() !== "") return value.trim();
  }
  return isPlainObject(object.payload) ? replyTextOf(object.payload) : "";
}

const PLAIN_ACKNOWLEDGEMENTS = new Set(["ok", "accepted", "queued"]);

/** The reply a gateway may put straight into its answer to the post. */
export function inlineReplyFrom(result: HermesPostResult, turnId: string): HermesReply | null {
  const preview = (result.responsePreview ?? "").trim();
  if (preview === "") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(preview);
  } catch {
    if (PLAIN_ACKNOWLEDGEMENTS.has(preview.toLowerCase())) return null;
    return { kind: "final", turn_id: turnId, text: preview };
  }
  if (!isPlainObject(parsed)) return null;
  const kind = typeof parsed.kind === "string" ? parsed.kind : "final";
  const text = replyTextOf(parsed);
  if (kind !== "final" || text === "") return null;
  return { kind: "final", turn_id: typeof parsed.turn_id === "string" ? parsed.turn_id : turnId, text };
}

/** The stored final reply for a turn: its own first, else the first that names no turn. */
export function pickStoredReply(replies: readonly HermesReply[], turnId: string): HermesReply | null {
  const finals = replies.filter((reply) => {
    if (reply?.kind !== "final") return false;
    const text = replyText(reply);
    return text === "" || !isDroppedStatus(text);
  });
  return (
    finals.find((reply) => replyTurnId(reply) === turnId) ??
    finals.find((reply) => replyTurnId(reply) === "") ??
    null
  );
}
