// What a tab's controller may use of the settings page around it. Each tab
// keeps its own state object and reaches the page only through these calls,
// so the tabs never import the page and the page is free to change its insides.
import type { CommandArgs, CommandPort } from "../../../shared/bridge";
import type { PageSettings, RandomFill, SettingKey } from "../../../shared/settings";
import type { ToastKind } from "../../../shared/toast";
import type { PageLifetime } from "./lifetime";
import type { AudioStatus, TabId } from "./types";

export interface TabHost {
  /** True once the page is left: nothing that arrives later changes anything. */
  readonly left: boolean;
  /** The page's settings values, edited in place only where a field mirrors a core answer. */
  readonly values: PageSettings;
  /** Timers and waits that end with the page. */
  readonly lifetime: PageLifetime;
  invoke<T = unknown>(command: string, args?: CommandArgs): Promise<T>;
  /** The tab shown; a failure lands in its Output slot. */
  readonly activeTab: TabId;
  /** Whether the page is ready and shows `tab`. */
  showing(tab: TabId): boolean;
  setField<K extends SettingKey>(key: K, value: PageSettings[K]): void;
  /** Marks `key` busy until the returned end is called (once). */
  beginBusy(key: string): () => void;
  showSettingsToast(text: string, kind: ToastKind): void;
  clearSettingsToast(): void;
  setTabOutput(tab: TabId, result?: string, error?: string): void;
  /** Runs an action with the shown tab's Output slot: its result, or its failure. */
  runTabAction<T>(key: string, action: () => Promise<T>): Promise<T | undefined>;
}

/** The Hermes tab also saves a detected address and reloads the page's settings after setting up the agent. */
export interface HermesSetupHost extends TabHost {
  readonly core: CommandPort;
  readonly random: RandomFill | undefined;
  loadSettled(): Promise<void>;
  loadPageSettings(): Promise<void>;
  /** The Test Text and Test Language fields the developer test turn sends. */
  readonly testInput: { text: string; language: string };
}

/** The ElevenLabs voice catalog also waits for the next drawn frame. */
export interface VoiceCatalogHost extends TabHost {
  nextFrame(callback: () => void): void;
}

/** The Voice tab also shares the page's microphone and meter for its calibration. */
export interface VoiceSettingsHost extends TabHost {
  pageVisible(): boolean;
  /** Sets a value the tab settles itself (a normalized volume, an offered language) without the follow-ups of an edit. */
  writeSetting<K extends SettingKey>(key: K, value: PageSettings[K]): void;
  /** Runs `action` as the one microphone action under way; does nothing while another runs or once the page is left. */
  asMicAction<T>(key: string, action: () => Promise<T>): Promise<T | undefined>;
  micListening(): boolean;
  holdMicStatus(status: AudioStatus | null | undefined): void;
  startLevelPoll(): void;
  stopOwnMicrophone(): Promise<void>;
  updateMeterLevel(rms: number): void;
  resetMeter(): void;
}
