// The conversation page's rolling activity log and the entries other parts add to it.

import { writable, type Readable } from "./store";
import { globalTimers, type TimerPort } from "./timers";
import { compactErrorText, compactFailure, errorMessageOf } from "./errors";

export interface ActivityLogEntry {
  id: number;
  time: string;
  type: string;
  summary: string;
}

export const ACTIVITY_LOG_LIMIT = 80;
export const ACTIVITY_SUMMARY_LIMIT = 180;

/** Whitespace runs become one space; a longer text keeps n - 1 characters and "...". */
export function shortenText(text: string, limit: number): string {
  const flat = String(text ?? "").replace(/\s+/gu, " ").trim();
  const characters = Array.from(flat);
  return characters.length > limit ? `${characters.slice(0, limit - 1).join("")}...` : flat;
}

function twoDigits(value: number): string {
  return String(value).padStart(2, "0");
}

/** Local time of day, 24-hour, as in 14:05:09. */
export function timeOfDay(ms: number): string {
  const date = new Date(ms);
  return `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}:${twoDigits(date.getSeconds())}`;
}

const ID_DRAWS = 16;

/** The list is keyed by id: two entries in the same millisecond must not share one. */
function uniqueId(kept: readonly ActivityLogEntry[], draw: () => number): number {
  const taken = new Set(kept.map((entry) => entry.id));
  for (let attempt = 0; attempt < ID_DRAWS; attempt++) {
    const id = draw();
    if (!taken.has(id)) return id;
  }
  // A source that keeps repeating itself: step past the largest id, by a step
  // that a millisecond count of this size can still hold.
  return Math.max(...taken) + 1 / 1024;
}

export interface ActivityLog extends Readable<ActivityLogEntry[]> {
  logActivity(type: string, text: string): void;
  clear(): void;
}

export function createActivityLog(
  timers: Pick<TimerPort, "now"> = globalTimers,
  random: () => number = Math.random,
): ActivityLog {
  const entries = writable<ActivityLogEntry[]>([]);
  return {
    subscribe: entries.subscribe,
    get: entries.get,
    logActivity(type, text) {
      const trimmed = String(text ?? "").trim();
      if (!trimmed) return;
      const now = timers.now();
      const kept = entries.get().slice(-(ACTIVITY_LOG_LIMIT - 1));
      const id = uniqueId(kept, () => now + random());
      const entry: ActivityLogEntry = {
        id,
        time: timeOfDay(now),
        type,
        summary: shortenText(trimmed, ACTIVITY_SUMMARY_LIMIT),
      };
      entries.set([...kept, entry]);
    },
    clear: () => entries.set([]),
  };
}

/** A type and a text, ready for `logActivity(...entry)`. */
export type ActivityEntry = [type: string, text: string];

export const activityEntries = {
  microphoneVolumeFailed: (failure: unknown): ActivityEntry => [
    "Audio",
    `Could not set microphone input volume: ${compactFailure(failure)}`,
  ],
  shortcutUnavailable: (failure: unknown): ActivityEntry => [
    "Hotkey",
    `Voice shortcut is unavailable: ${errorMessageOf(failure)}`,
  ],
  realtimeSttFallback: (errorText: string): ActivityEntry => [
    "STT",
    errorText ? `Realtime STT fallback to captured audio: ${compactErrorText(errorText)}` : "Realtime STT fallback to captured audio",
  ],
  ttsBoostFailed: (failure: unknown): ActivityEntry => [
    "Audio",
    `Could not apply TTS output boost: ${compactFailure(failure)}`,
  ],
  echoGuardDecodeFailed: (failure: unknown): ActivityEntry => [
    "Audio",
    `Echo guard could not decode TTS audio: ${compactFailure(failure)}`,
  ],
};
