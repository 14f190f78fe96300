// What the settings page holds and the records its core commands answer with.
import type { IssueForm } from "../../../shared/issueReport";
import type { SettingsState } from "../../../shared/settings";

export type TabId =
  | "general"
  | "hermes"
  | "voice"
  | "elevenlabs"
  | "deepgram"
  | "openai"
  | "cartesia"
  | "diagnostics"
  | "support"
  | "developer";

export interface TabInfo {
  id: TabId;
  label: string;
  detail: string;
  savedMessage: string;
}

export const TABS: readonly TabInfo[] = Object.freeze([
  { id: "general", label: "General", detail: "App behavior and theme", savedMessage: "General settings saved." },
  { id: "hermes", label: "Hermes", detail: "Health, secrets, and turn delivery", savedMessage: "Hermes connection settings saved." },
  { id: "voice", label: "Voice", detail: "Hands-free behavior", savedMessage: "Voice behavior settings saved." },
  { id: "elevenlabs", label: "ElevenLabs", detail: "Recommended STT and TTS provider", savedMessage: "ElevenLabs provider settings saved." },
  { id: "deepgram", label: "Deepgram", detail: "Alternate STT provider", savedMessage: "Deepgram provider settings saved." },
  { id: "openai", label: "OpenAI", detail: "Advanced realtime STT provider", savedMessage: "OpenAI provider settings saved." },
  { id: "cartesia", label: "Cartesia", detail: "TTS provider", savedMessage: "Cartesia provider settings saved." },
  { id: "diagnostics", label: "Device", detail: "Audio devices and microphone", savedMessage: "Device settings saved." },
  { id: "support", label: "Support", detail: "Report bugs and product issues", savedMessage: "Support settings saved." },
  { id: "developer", label: "Developer", detail: "Manual test actions", savedMessage: "Developer settings saved." },
]);

export function tabInfo(id: string): TabInfo | undefined {
  return TABS.find((tab) => tab.id === id);
}

export function savedMessageOf(id: string): string {
  return tabInfo(id)?.savedMessage ?? "Settings saved.";
}

export interface OutputSlot {
  result: string;
  error: string;
}

export interface AudioStatus {
  listening: boolean;
  pushToTalkDown: boolean;
  sampleRate: number | null;
  channels: number | null;
  capturedSamples: number;
}

export interface AudioDeviceInfo {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface CallbackServerInfo {
  host: string;
  port: number;
  healthUrl: string;
  replyUrl: string;
}

export interface HermesReply {
  kind: string;
  turn_id: string | null;
  text?: string | null;
  [key: string]: unknown;
}

export interface ElevenLabsVoiceSummary {
  voiceId: string;
  name: string;
  category?: string | null;
  description?: string | null;
  previewUrl?: string | null;
}

export interface SystemInputVolume {
  available?: boolean;
  volumePercent?: number | null;
  detail?: string | null;
}

export interface MediaPermissionStatus {
  platform?: string;
  available: boolean;
  granted: boolean;
  detail?: string | null;
}

export type CheckState = "idle" | "checking" | "ok" | "error";

export interface AgentSetupState {
  state: CheckState;
  message?: string;
  cliAvailable?: boolean;
  cliPath?: string | null;
  baseUrl?: string | null;
  gatewayReachable?: boolean;
  gatewayStatus?: number | null;
  gatewayMessage?: string | null;
  subscriptionConfigured?: boolean;
  callbackConfigured?: boolean;
  hermesSecretConfigured?: boolean;
  replySecretConfigured?: boolean;
  callbackUrl?: string | null;
  detail?: string | null;
}

export interface GatewayHealthState {
  state: CheckState;
  status?: number;
  url?: string;
  message?: string;
}

export interface ModelAuthState {
  state: CheckState;
  configured?: boolean;
  needsAuth?: boolean;
  model?: string | null;
  provider?: string | null;
  message?: string;
  detail?: string;
}

export interface HermesSetupState {
  agentSetup: AgentSetupState;
  gatewayHealth: GatewayHealthState;
  healthCheckSequence: number;
  modelAuth: ModelAuthState;
  providerField: string;
  modelField: string;
  knownCallbackServer: CallbackServerInfo | null;
}

export type VoiceCatalogMode = "catalog" | "custom";

/** A listed voice, or a voice known by its id and a name only. */
export type SelectedVoice = Pick<ElevenLabsVoiceSummary, "voiceId" | "name"> & Partial<ElevenLabsVoiceSummary>;

export interface VoiceCatalogState {
  mode: VoiceCatalogMode;
  searchText: string;
  selected: SelectedVoice | null;
  voices: ElevenLabsVoiceSummary[];
  loading: boolean;
  note: string;
  menuOpen: boolean;
  inputFocused: boolean;
  highlight: number;
  lookupStatus: string;
  listRequests: number;
  lookupRequests: number;
}

export interface VoiceSettingsState {
  systemVolumeAvailable: boolean;
  systemVolumeDetail: string;
  languageSearchText: string;
  mediaPermission: MediaPermissionStatus | null;
  calibrationStatus: string;
}

// The page's state is one object the page makes reactive; each part of the
// page owns the slice below that it reads and writes.

export interface PageAccessState {
  readiness: "checking" | "ready";
}

export interface BusyState {
  /** How many runs of each busy key are under way; a key with no run is absent. */
  busy: Record<string, number>;
}

export interface TabOutputsState {
  outputs: Partial<Record<TabId, OutputSlot>>;
}

export interface PageMicrophoneState {
  /** The busy key of the microphone action under way, "" when none: they run one at a time. */
  micAction: string;
  micStatus: AudioStatus | null;
}

export interface LevelMeterState {
  meterLevel: number;
  meterPeak: number;
}

export interface SystemChecksState {
  inputDevices: AudioDeviceInfo[];
  outputDevices: AudioDeviceInfo[];
}

/** The Test Text and Test Language fields the provider tests and the test turn send. */
export interface TestInputState {
  testLanguage: string;
  testText: string;
}

export interface SettingsPageState
  extends PageAccessState, BusyState, TabOutputsState, PageMicrophoneState, LevelMeterState, SystemChecksState, TestInputState {
  activeTab: TabId;
  settings: SettingsState;
  picker: VoiceCatalogState;
  hermes: HermesSetupState;
  voice: VoiceSettingsState;
  /** The Support tab's issue report form, kept while the page lives so typed text survives a tab switch. */
  issueForm: IssueForm;
}
