// How failures read on the page.

const MESSAGE_KEYS = ["message", "error", "detail", "reason", "status"] as const;
const COMPACT_LIMIT = 120;

export const EMPTY_ERROR_TEXT = "Check settings or retry";

/** The text of a thrown value: an error object's message, anything else as text. */
export function errorMessageOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (value === null || value === undefined) return "";
  if (typeof value === "object" && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return String(value);
}

function messageFromJson(text: string): string | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return undefined;
  const fields = parsed as Record<string, unknown>;
  for (const key of MESSAGE_KEYS) {
    const value = fields[key];
    if (typeof value === "string" && value !== "") return value;
  }
  return undefined;
}

/** An error text short enough for a toast: a JSON body's message, at most 120 characters. */
export function compactErrorText(text: string): string {
  const source = String(text ?? "");
  const chosen = messageFromJson(source) ?? (source || EMPTY_ERROR_TEXT);
  const characters = Array.from(chosen);
  return characters.length > COMPACT_LIMIT ? `${characters.slice(0, COMPACT_LIMIT - 3).join("")}...` : chosen;
}

/** A failure as a toast or log line shows it: its message, compacted. */
export function compactFailure(value: unknown): string {
  return compactErrorText(errorMessageOf(value));
}
