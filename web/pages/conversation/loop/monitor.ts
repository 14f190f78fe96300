// The monitoring panel's rules and watchers: how a status text is typed and
// summarised for the activity log, the status chips' tones, the microphone
// format kept from the last start, and the three watchers that log status,
// error and gate changes at the moment each is written.
import { writable, type Readable } from "../../../shared/store";
import type { KeyValueStore } from "./conversation";
import type { AudioStatus, VoiceLoopState } from "./state";

export const MONITOR_OPEN_KEY = "orvane.monitoring.open.v1";
export const STRUCTURED_RESULT_SUMMARY = "Structured action result received.";

const PART_SEPARATOR = " · ";
const NESTED_TEXT_KEYS = ["text", "message", "detail", "status", "id", "model"] as const;
const LOGGED_GATES = new Set(["armed", "capturing", "transcribing", "interrupt pending", "interrupted - listening"]);

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isBlank(value: unknown): boolean {
  return value === undefined || value === null || value === "";
}

const has = (object: JsonObject, key: string) => Object.hasOwn(object, key);

/** The parsed text, or `undefined` when it does not read as JSON. */
function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// -------------------------------------------------------------------------
// Value, usage and key texts.

export function valueText(value: unknown): string {
  if (isBlank(value)) return "none";
  if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") return String(value);
  if (Array.isArray(value)) return `${value.length} ${value.length === 1 ? "item" : "items"}`;
  if (isObject(value)) {
    const key = NESTED_TEXT_KEYS.find((candidate) => has(value, candidate) && !isBlank(value[candidate]));
    if (key) return valueText(value[key]);
    return `{${Object.keys(value).slice(0, 4).join(", ")}}`;
  }
  return String(value);
}

function firstPresent(object: JsonObject, keys: readonly string[]): unknown {
  const key = keys.find((candidate) => object[candidate] !== undefined && object[candidate] !== null);
  return key === undefined ? undefined : object[key];
}

export function usageText(value: unknown): string {
  if (!isObject(value)) return valueText(value);
  const counts: Array<[string, unknown]> = [
    ["input", firstPresent(value, ["input", "input_tokens", "prompt_tokens"])],
    ["output", firstPresent(value, ["output", "output_tokens", "completion_tokens"])],
    ["total", firstPresent(value, ["total", "total_tokens"])],
  ];
  const found = counts.filter(([, count]) => count !== undefined).map(([name, count]) => `${name} ${valueText(count)}`);
  return found.length > 0 ? found.join(", ") : valueText(value);
}

/** `capturedSamples` reads captured samples, `turn_id` turn _id. */
export function keyLabel(key: string): string {
  return key
    .replace(/(\p{Lu}|_)/gu, " $1")
    .replace(/\s+/gu, " ")
    .trim()
    .toLowerCase();
}

// -------------------------------------------------------------------------
// Type and summary of a status text.

export function statusType(text: string): string {
  const parsed = parseJson(text);
  if (isObject(parsed)) {
    if (has(parsed, "response") || has(parsed, "usage")) return "Response";
    if (has(parsed, "transcript")) return "STT";
    if (has(parsed, "sampleRate") || has(parsed, "capturedSamples")) return "Audio";
    if (has(parsed, "event") || has(parsed, "route") || has(parsed, "delivery_id")) return "Agent";
    return "System";
  }
  if (parsed !== undefined) return "System";
  const lower = text.toLowerCase();
  if (["silence", "speak", "voice chat"].some((word) => lower.includes(word))) return "Voice";
  if (["transcript", "speech"].some((word) => lower.includes(word))) return "STT";
  if (["reply", "response"].some((word) => lower.includes(word))) return "Response";
  return "System";
}

function deliveryPart(record: JsonObject): string {
  const items: string[] = [];
  if (has(record, "status")) items.push(valueText(record.status));
  if (has(record, "route") || has(record, "event")) {
    const named = [record.route, record.event].filter((value) => !isBlank(value)).map(valueText);
    if (named.length > 0) items.push(named.join(" / "));
  }
  if (has(record, "delivery_id")) items.push(`delivery ${valueText(record.delivery_id)}`);
  return items.length > 0 ? `delivery: ${items.join(PART_SEPARATOR)}` : "";
}

function capturePart(record: JsonObject): string {
  if (!["sampleRate", "channels", "capturedSamples"].some((key) => has(record, key))) return "";
  const items = (
    [
      ["sampleRate", " Hz"],
      ["channels", " ch"],
      ["capturedSamples", " samples"],
    ] as const
  )
    .filter(([key]) => typeof record[key] === "number")
    .map(([key, unit]) => `${String(record[key])}${unit}`);
  return `capture: ${items.length > 0 ? items.join(PART_SEPARATOR) : "none"}`;
}

function recordSummary(record: JsonObject): string {
  const parts = [
    deliveryPart(record),
    capturePart(record),
    has(record, "response") ? `response: ${valueText(record.response)}` : "",
    has(record, "usage") ? `usage: ${usageText(record.usage)}` : "",
  ].filter((part) => part !== "");
  if (parts.length === 0) {
    for (const key of Object.keys(record).slice(0, 4)) parts.push(`${keyLabel(key)}: ${valueText(record[key])}`);
  }
  return parts.length > 0 ? parts.join(PART_SEPARATOR) : STRUCTURED_RESULT_SUMMARY;
}

/** What the log says of a status text; `logActivity` shortens it. */
export function statusSummary(text: string): string {
  const parsed = parseJson(text);
  return isObject(parsed) ? recordSummary(parsed) : text;
}

// -------------------------------------------------------------------------
// Status chips and provider rows.

export type ChipTone = "ok" | "warn" | "idle";

const OK_TEXTS = new Set(["on", "recording", "capturing", "transcribing"]);
const WARN_TEXTS = new Set(["interrupt pending", "interrupt listening", "interrupted - listening"]);

export function chipTone(text: string): ChipTone {
  const lower = text.toLowerCase();
  if (OK_TEXTS.has(lower)) return "ok";
  if (WARN_TEXTS.has(lower)) return "warn";
  return "idle";
}

/** The gate as the panel shows and logs it: "off" outside Speak mode. */
export function gateValue(state: Pick<VoiceLoopState, "speakMode" | "gateState">): string {
  return state.speakMode ? state.gateState : "off";
}

// -------------------------------------------------------------------------
// The panel's open flag.

export function readMonitorOpen(storage: KeyValueStore | null): boolean {
  try {
    return storage?.getItem(MONITOR_OPEN_KEY) === "true";
  } catch {
    return false;
  }
}

export function saveMonitorOpen(storage: KeyValueStore | null, open: boolean): void {
  try {
    storage?.setItem(MONITOR_OPEN_KEY, open ? "true" : "false");
  } catch {
    // The panel still opens and closes; only the next visit forgets it.
  }
}

// -------------------------------------------------------------------------
// The watchers.

/** The microphone's format from the last start; empty until one reports it. */
export interface MicFormat {
  sampleRate: number | null;
  channels: number | null;
}

const positive = (value: unknown): value is number => typeof value === "number" && value > 0;

export interface MonitorWatchers {
  readonly format: Readable<MicFormat>;
  /**
   * The state the loop is to change: every write to it reaches the watchers
   * at once, in write order, so that a status overwritten in the same step is
   * still logged.
   */
  watch<T extends VoiceLoopState>(state: T): T;
  /** At unmount: nothing is logged or kept after it. */
  dispose(): void;
}

export function createMonitorWatchers(logActivity: (type: string, text: string) => void): MonitorWatchers {
  const format = writable<MicFormat>({ sampleRate: null, channels: null });
  let lastStatus = "";
  let lastError = "";
  let lastGate = "";
  let disposed = false;

  const onStatus = (text: string) => {
    if (!text || text === lastStatus) return;
    lastStatus = text;
    logActivity(statusType(text), statusSummary(text));
  };
  const onError = (text: string) => {
    if (!text || text === lastError) return;
    lastError = text;
    logActivity("Error", text);
  };
  const onGate = (state: VoiceLoopState) => {
    const gate = gateValue(state);
    if (gate === lastGate || !LOGGED_GATES.has(gate)) return;
    lastGate = gate;
    logActivity("Gate", gate);
  };
  const onMicStatus = (status: AudioStatus | null) => {
    const current = format.get();
    const sampleRate = positive(status?.sampleRate) ? status.sampleRate : current.sampleRate;
    const channels = positive(status?.channels) ? status.channels : current.channels;
    if (sampleRate !== current.sampleRate || channels !== current.channels) format.set({ sampleRate, channels });
  };

  return {
    format,
    watch(state) {
      return new Proxy(state, {
        get: (target, key) => Reflect.get(target, key),
        set(target, key, value) {
          const written = Reflect.set(target, key, value);
          if (disposed) return written;
          if (key === "statusText") onStatus(target.statusText);
          else if (key === "errorText") onError(target.errorText);
          else if (key === "gateState" || key === "speakMode") onGate(target);
          else if (key === "micStatus") onMicStatus(target.micStatus);
          return written;
        },
      });
    },
    dispose() {
      disposed = true;
    },
  };
}
