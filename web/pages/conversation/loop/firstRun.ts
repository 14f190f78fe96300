// The first-run guide's three checks and its open flag. The checks read only
// what the loop holds: the settings as the page-ready load left them, the chat
// and the last transcript and reply, and the conversation entries.
import { writable, type Readable } from "../../../shared/store";
import type { PageSettings } from "../../../shared/settings";
import type { ConversationEntry, KeyValueStore } from "./conversation";

export const FIRST_RUN_OPEN_KEY = "orvane.firstRunGuide.open.v1";
export const FIRST_RUN_CHECK_COUNT = 3;

export interface FirstRunInput {
  settings: Pick<PageSettings, "hermesSecret" | "deepgramApiKey" | "openaiApiKey" | "elevenlabsApiKey">;
  chatActive: boolean;
  lastTranscript: string;
  lastReplyText: string;
  entries: readonly Pick<ConversationEntry, "role">[];
}

export interface FirstRunProgress {
  setupSaved: boolean;
  firstTurn: boolean;
  firstReply: boolean;
  /** "0/3" to "3/3". */
  text: string;
  complete: boolean;
}

/**
 * What a desktop without a keyring needs: the settings' API keys and secrets
 * live only in a Secret Service, so without one nothing can be loaded or saved.
 */
export const SECRET_SERVICE_ADVICE =
  "Hey Orvane keeps API keys and secrets in the desktop's keyring (a Secret Service), and none is running. " +
  "Start one, for example GNOME Keyring (gnome-keyring-daemon --start --components=secrets) or KeePassXC with " +
  "its Secret Service integration turned on, then open Settings again.";

/** A keyring that is there but locked holds the keys: they are not lost, only out of reach until unlocked. */
export const LOCKED_KEYRING_ADVICE =
  "Your desktop's keyring is locked, so Hey Orvane cannot read its API keys and secrets. Unlock it (its own " +
  "prompt, Seahorse or KeePassXC), then open Settings again.";

/** The advice when an error says no Secret Service answers or the keyring is locked; null for any other error. */
export function secretServiceAdvice(errorText: string): string | null {
  if (/\bno Secret Service is (running|reachable)\b/.test(errorText)) return SECRET_SERVICE_ADVICE;
  if (/\bthe keyring is locked\b/.test(errorText)) return LOCKED_KEYRING_ADVICE;
  return null;
}

const filled = (value: string | null | undefined) => typeof value === "string" && value.trim() !== "";

export function firstRunProgress(input: FirstRunInput): FirstRunProgress {
  const { settings, entries } = input;
  // A Cartesia key only speaks replies; the first turn needs a speech-to-text key.
  const setupSaved =
    filled(settings.hermesSecret) &&
    [settings.deepgramApiKey, settings.openaiApiKey, settings.elevenlabsApiKey].some(filled);
  const firstTurn = input.chatActive || input.lastTranscript !== "" || entries.some((entry) => entry.role === "user");
  const firstReply = input.lastReplyText !== "" || entries.some((entry) => entry.role === "assistant");
  const met = [setupSaved, firstTurn, firstReply].filter(Boolean).length;
  return {
    setupSaved,
    firstTurn,
    firstReply,
    text: `${met}/${FIRST_RUN_CHECK_COUNT}`,
    complete: met === FIRST_RUN_CHECK_COUNT,
  };
}

/** The guide's open flag: read once when made, saved on every change. */
export interface FirstRunFlag extends Readable<boolean> {
  open(): void;
  close(): void;
}

export function createFirstRunFlag(storage: KeyValueStore | null): FirstRunFlag {
  const flag = writable(readStoredOpen(storage));
  const change = (open: boolean) => {
    flag.set(open);
    try {
      storage?.setItem(FIRST_RUN_OPEN_KEY, open ? "true" : "false");
    } catch {
      // Without storage the guide's state lasts as long as the page.
    }
  };
  return {
    subscribe: flag.subscribe,
    get: flag.get,
    open: () => change(true),
    close: () => change(false),
  };
}

function readStoredOpen(storage: KeyValueStore | null): boolean {
  try {
    const stored = storage?.getItem(FIRST_RUN_OPEN_KEY);
    return stored === null || stored === undefined ? true : stored === "true";
  } catch {
    return true;
  }
}
