// The voice loop's timings, thresholds, fixed request values and its own status texts.

export const LEVEL_POLL_MS = 80;
export const STALE_LEVEL_MS = 500;
export const VAD_TICK_MS = 100;
export const MIN_SPEECH_MS = 450;
export const PEAK_DECAY = 0.92;
export const END_THRESHOLD_CAP = 1.25;
export const INTERRUPTED_START_FACTOR = 0.6;
export const INTERRUPTED_IGNORE_MS = 350;
export const INTERRUPTED_NO_SPEECH_MS = 2_500;
export const REARM_DELAY_MS = 1_200;
export const MEDIA_PAUSE_SPACING_MS = 2_500;
export const CALLBACK_PREFERRED_PORT = 8645;
export const PUSH_TO_TALK_SHORTCUT = "CommandOrControl+Shift+Backslash";
export const REPLY_POLL_MS = 500;
export const REPLY_WAIT_MS = 30_000;
export const CHAT_ID = "orvane-dev";
export const TURN_ROUTE = "orvane";
export const BARGE_IN_MIN_THRESHOLD = 3;
export const BARGE_IN_START_FACTOR = 2;
export const BARGE_IN_LOUD_MS = 650;
export const BARGE_IN_HOLD_MS = 1_400;
export const BARGE_IN_QUIET_MS = 700;
export const BARGE_IN_QUIET_FACTOR = 0.45;
export const BARGE_IN_MONITOR_MS = 100;
/** The monitor's level is taken over the newest 0.5 s of the capture. */
export const MONITOR_LEVEL_SAMPLES = 8_000;
export const INTERRUPT_REOPEN_MS = 260;
export const CARTESIA_TTS = { modelId: "sonic-3", outputFormat: "wav" } as const;
export const ELEVENLABS_TTS = { modelId: "eleven_flash_v2_5", outputFormat: "mp3_44100_128" } as const;

export const PREVIEW_STATUS =
  "Desktop runtime is unavailable in this browser preview. Open the packaged app for microphone capture, or use typed fallback to review the first-run flow.";
export const READY_STATUS = "Voice chat is ready to start.";
export const SILENCE_STATUS = "Silence mode enabled. Hey Orvane response playback and listening were stopped.";
export const NO_TRANSCRIPT_STATUS = "No transcript was returned for the captured speech.";
export const SPOKEN_APPROVAL_PENDING =
  'Approval is pending. Say "approve", "approve session", "approve always", or "deny". Heard: ';
export const TYPED_APPROVAL_PENDING =
  "Approval is pending. Type approve, approve session, approve always, or deny. Received: ";
export const MISSING_SECRET_HINT = ". Add a Hermes secret in Settings to send turns to Hermes.";
export const TTS_NOT_CONFIGURED_STATUS = "Hermes replied. TTS is not configured, so audio playback was skipped.";
export const TTS_FAILED_STATUS = "Hermes replied. TTS failed, so audio playback was skipped.";
export const INTERRUPTED_STATUS = "Interrupted local playback. Hermes will interrupt when this new turn is sent.";

export type TurnKind = "voice" | "typed" | "approval";
