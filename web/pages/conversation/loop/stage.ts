// What the voice stage shows, derived from the loop's state.
import { normalizeMaxSpeechLengthMs, normalizeSpeechEndDelayMs } from "../../../shared/settings";
import type { VoiceLoopState } from "./state";

export type PresenceState = "speaking" | "thinking" | "listening" | "idle";

export function presenceStateOf(state: VoiceLoopState): PresenceState {
  if (state.replying) return "speaking";
  if (state.awaitingReply || state.busyAction === "turn") return "thinking";
  if (state.gateOpen || state.speakMode) return "listening";
  return "idle";
}

export function voiceStateOf(state: VoiceLoopState, runtimePresent: boolean): { label: string; detail: string } {
  const busy = state.busyAction;
  if (busy === "settings" || busy === "callback" || busy === "audio") return { label: "Preparing", detail: "Preparing voice chat" };
  if (state.replying) return { label: "Speaking", detail: "Hey Orvane is replying" };
  if (state.awaitingReply) return { label: "Thinking", detail: "Hermes is preparing a reply" };
  if (busy === "turn") return { label: "Processing", detail: "Processing your speech" };
  // The core's status says `listening` false while the chat runs only when the
  // microphone went away; it opens it again by itself once it is back.
  if (state.chatActive && state.micStatus?.listening === false) {
    return { label: "Microphone lost", detail: "Waiting for the microphone to come back" };
  }
  if (state.gateOpen) return { label: "Listening", detail: "Listening for your voice" };
  if (!state.chatActive && state.startAttempted && state.errorText !== "") {
    return { label: "Needs attention", detail: "Check settings or retry" };
  }
  if (runtimePresent && state.chatActive && !state.speakMode) return { label: "Silenced", detail: "Speak mode is off" };
  if (runtimePresent && state.speakMode) return { label: "Ready", detail: "Listening is armed" };
  if (runtimePresent) return { label: "Ready", detail: "Voice chat is ready" };
  return { label: "Preview", detail: "Open the packaged app for microphone capture" };
}

/** The level bar: -60 dBFS or less is empty, 0 dBFS full. */
export function levelBarPercent(inputRms: number): number {
  const dbfs = 20 * Math.log10(Math.max(inputRms, 0.000001));
  return Math.min(100, Math.max(0, ((dbfs + 60) / 60) * 100));
}

export function tipText(runtimePresent: boolean): string {
  return runtimePresent
    ? "Turn on Speak mode to start the conversation."
    : "Use typed fallback in this browser preview. Open the packaged app for microphone capture.";
}

const clampPercent = (value: number) => Math.min(100, Math.max(0, value));

/**
 * What is left of `total` ms since `since`, from 0 to `total`. The loop notes
 * `since` on the wall clock, while the page clock lags it by up to one step,
 * so at first the elapsed time may read below 0.
 */
function remainingMs(total: number, since: number, pageClock: number): number {
  return Math.min(total, Math.max(0, total - (pageClock - since)));
}

export function speechEndCountdown(state: VoiceLoopState, pageClock: number) {
  const delay = normalizeSpeechEndDelayMs(state.settings.values.speechEndDelayMs);
  if (state.gateOpen && state.speechActive && state.silenceStartedAt !== null) {
    const left = remainingMs(delay, state.silenceStartedAt, pageClock);
    return { label: "Ending speech", value: `${(left / 1000).toFixed(1)}s`, percent: clampPercent((left / delay) * 100), active: true };
  }
  if (state.gateOpen && state.speechActive) return { label: "Speech active", value: "Waiting for silence", percent: 100, active: false };
  return { label: "Speech end", value: `${(delay / 1000).toFixed(1)}s silence`, percent: 100, active: false };
}

export function speechLimitMeter(state: VoiceLoopState, pageClock: number) {
  const limit = normalizeMaxSpeechLengthMs(state.settings.values.maxSpeechLengthMs);
  if (state.gateOpen && state.speechActive && state.speechStartedAt !== null) {
    const left = remainingMs(limit, state.speechStartedAt, pageClock);
    return {
      value: `${Math.ceil(left / 1000)}s left`,
      note: "Current speech will be submitted automatically when this timer runs out.",
      percent: clampPercent((left / limit) * 100),
    };
  }
  const seconds = Math.round(limit / 1000);
  return { value: `${seconds}s max`, note: `Each speech turn ends automatically after ${seconds} seconds.`, percent: 100 };
}
