// The settings page's shell: the page's own microphone and the provider tests.
// Access, load and save, field edits, the busy set, the Output slots and the
// toast are parts of their own that it makes and hands to whatever needs them.
// Framework-free: the page hands in its reactive state object and the ports;
// components only render the state and call these operations.
import type { CommandArgs, CommandPort, EventPort, Unlisten } from "../../../shared/bridge";
import { createIssueForm } from "../../../shared/issueReport";
import { deepgramLanguageCode, elevenlabsLanguageCode, openaiLanguageCode } from "../../../shared/languages";
import { createSettingsState, type PageSettings, type RandomFill, type SettingKey } from "../../../shared/settings";
import { applyThemeMode } from "../../../shared/theme";
import { globalTimers, type TimerPort } from "../../../shared/timers";
import type { Toast, ToastKind } from "../../../shared/toast";
import { PageAccess } from "./access";
import type { SettingsAccountPort } from "./accountPort";
import { BusySet } from "./busy";
import { FieldEdits, type WatchedKey } from "./fieldEdits";
import { HermesSetup, createHermesSetupState } from "./hermesSetup";
import { failureText, resultText } from "./format";
import { PageLifetime } from "./lifetime";
import { SettingsLoadSave } from "./loadSave";
import { TabOutputs } from "./outputs";
import { PageToast } from "./pageToast";
import type { HermesSetupHost, VoiceCatalogHost, VoiceSettingsHost } from "./tabHost";
import { VoiceCatalog, createVoiceCatalogState } from "./voiceCatalog";
import { VoiceSettings, createVoiceSettingsState } from "./voiceSettings";
import type { AudioDeviceInfo, AudioStatus, OutputSlot, SettingsPageState, TabId } from "./types";

export const LEVEL_POLL_MS = 120;
export const TEST_CAPTURE_MS = 3000;

export interface SettingsPagePorts {
  core: CommandPort & EventPort;
  account: SettingsAccountPort;
  navigate(path: string): void;
  timers?: TimerPort;
  applyTheme?(mode: string): void;
  random?: RandomFill;
  /** Runs the callback once the page has drawn its next frame. */
  nextFrame?(callback: () => void): void;
  /** Calls the handler whenever the window gains focus or the page's visibility changes; gives the removal. */
  watchFocus?(handler: () => void): () => void;
  pageVisible?(): boolean;
}

export function createSettingsPageState(): SettingsPageState {
  return {
    readiness: "checking",
    activeTab: "general",
    busy: {},
    micAction: "",
    outputs: {},
    settings: createSettingsState(),
    micStatus: null,
    meterLevel: 0,
    meterPeak: 0,
    inputDevices: [],
    outputDevices: [],
    testLanguage: "en-US",
    testText: "say hello in English",
    picker: createVoiceCatalogState(),
    hermes: createHermesSetupState(),
    voice: createVoiceSettingsState(),
    issueForm: createIssueForm(),
  };
}

function roundTo2(value: number): number {
  return Math.round(value * 100) / 100;
}

function rmsOf(payload: unknown): number {
  const rms = (payload as { rms?: unknown } | null | undefined)?.rms;
  return typeof rms === "number" && Number.isFinite(rms) ? rms : 0;
}

export class SettingsPageController implements HermesSetupHost, VoiceCatalogHost, VoiceSettingsHost {
  readonly toast: Toast;
  readonly lifetime: PageLifetime;
  readonly hermes: HermesSetup;
  readonly voiceTab: VoiceSettings;
  readonly picker: VoiceCatalog;
  readonly core: CommandPort & EventPort;
  readonly account: SettingsAccountPort;

  private readonly busy: BusySet;
  private readonly outputs: TabOutputs;
  private readonly notices: PageToast;
  private readonly access: PageAccess;
  private readonly edits: FieldEdits;
  private readonly loadSave: SettingsLoadSave;
  private stopPoll: (() => void) | undefined;
  private readonly releases: Array<() => void> = [];

  constructor(
    readonly state: SettingsPageState,
    private readonly ports: SettingsPagePorts,
  ) {
    const timers = ports.timers ?? globalTimers;
    this.core = ports.core;
    this.account = ports.account;
    const lifetime = new PageLifetime(timers);
    this.lifetime = lifetime;
    this.notices = new PageToast(timers, lifetime);
    this.toast = this.notices.toast;
    const activeTab = () => this.state.activeTab;
    const busy = (this.busy = new BusySet(state));
    const outputs = (this.outputs = new TabOutputs(state, { lifetime, busy, activeTab }));
    this.access = new PageAccess(state, { account: ports.account, navigate: ports.navigate, lifetime, busy, toast: this.notices });
    this.edits = new FieldEdits(state.settings, {
      lifetime,
      applyTheme: () => this.applyTheme(),
      followUp: (changed) => this.followUpEdits(changed),
    });
    this.loadSave = new SettingsLoadSave(state.settings, {
      core: ports.core,
      random: ports.random,
      lifetime,
      busy,
      outputs,
      toast: this.notices,
      edits: this.edits,
      activeTab,
      applyTheme: () => this.applyTheme(),
      tabs: {
        applyMicrophoneVolume: () => this.voiceTab.applyMicrophoneVolume({ silent: true }).then(() => {}),
        readSystemInputVolume: () => this.voiceTab.readMicrophoneVolume(),
        recordRead: (record) => this.picker.settingsLoaded(record?.elevenlabsVoiceId),
        loadEnded: () => this.voiceTab.syncSpokenLanguage(),
      },
    });
    this.hermes = new HermesSetup(this, state.hermes);
    this.voiceTab = new VoiceSettings(this, state.voice);
    this.picker = new VoiceCatalog(this, state.picker);
    this.voiceTab.syncSpokenLanguage();
  }

  /** What an edit or a load of a watched value starts on the tabs. */
  private followUpEdits(changed: (key: WatchedKey) => boolean): void {
    if (changed("realtimeSttProvider") || changed("conversationLocale")) this.voiceTab.syncSpokenLanguage();
    if (changed("hermesBaseUrl")) this.hermes.baseUrlChanged();
    if (changed("elevenlabsApiKey")) this.picker.keyChanged();
    else if (changed("elevenlabsVoiceId")) this.picker.voiceIdChanged();
  }

  get values(): PageSettings {
    return this.state.settings.values;
  }

  get left(): boolean {
    return this.lifetime.left;
  }

  get random(): RandomFill | undefined {
    return this.ports.random;
  }

  get activeTab(): TabId {
    return this.state.activeTab;
  }

  showing(tab: TabId): boolean {
    return this.state.readiness === "ready" && this.state.activeTab === tab;
  }

  /** What the developer test turn sends: the Test Text and Test Language fields. */
  get testInput(): { text: string; language: string } {
    return { text: this.state.testText, language: this.state.testLanguage };
  }

  invoke<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
    return this.core.invoke<T>(command, args);
  }

  nextFrame(callback: () => void): void {
    const schedule = this.ports.nextFrame ?? ((run: () => void) => this.lifetime.after(0, run));
    schedule(() => {
      if (!this.left) callback();
    });
  }

  pageVisible(): boolean {
    return this.ports.pageVisible?.() ?? true;
  }

  applyTheme(): void {
    (this.ports.applyTheme ?? applyThemeMode)(this.values.themeMode);
  }

  // -------------------------------------------------------------------------
  // Busy set.

  isBusy(key: string): boolean {
    return this.busy.has(key);
  }

  anyBusy(): boolean {
    return this.busy.any();
  }

  beginBusy(key: string): () => void {
    return this.busy.begin(key);
  }

  /** The three test captures, calibration and the microphone toggles run one at a time. */
  micActionRunning(): boolean {
    return this.state.micAction !== "";
  }

  async asMicAction<T>(key: string, action: () => Promise<T>): Promise<T | undefined> {
    if (this.micActionRunning() || this.left) return undefined;
    this.state.micAction = key;
    try {
      return await action();
    } finally {
      this.state.micAction = "";
    }
  }

  // -------------------------------------------------------------------------
  // Output slots and toast.

  outputOf(tab: TabId): OutputSlot {
    return this.outputs.of(tab);
  }

  setTabOutput(tab: TabId, result = "", error = ""): void {
    this.outputs.set(tab, result, error);
  }

  showSettingsToast(text: string, kind: ToastKind): void {
    this.notices.show(text, kind);
  }

  clearSettingsToast(): void {
    this.notices.clear();
  }

  // -------------------------------------------------------------------------
  // Field edits.

  setField<K extends SettingKey>(key: K, value: PageSettings[K]): void {
    this.edits.edit(key, value);
  }

  writeSetting<K extends SettingKey>(key: K, value: PageSettings[K]): void {
    this.edits.write(key, value);
  }

  selectTab(tab: TabId): void {
    const previous = this.state.activeTab;
    if (previous === tab) return;
    if (previous === "elevenlabs") this.picker.tabLeft();
    if (previous === "hermes") this.hermes.tabLeft();
    this.state.activeTab = tab;
    if (this.state.readiness !== "ready") return;
    if (tab === "elevenlabs") this.picker.tabEntered();
    if (tab === "hermes") this.hermes.tabEntered();
    if (tab === "voice") void this.voiceTab.refreshMediaPermission();
  }

  // -------------------------------------------------------------------------
  // The page's life.

  async mount(): Promise<void> {
    if (!(await this.access.ensure()) || this.left) return;
    void this.loadPageSettings();
    void this.hermes.refreshCallbackStatus();
    void this.hermes.detectAgentSetup();
    void this.hermes.refreshModelAuth();
    this.subscribe("agent.reply", (payload) => this.setTabOutput("hermes", JSON.stringify(payload, null, 2)));
    this.subscribe("agent.status", (payload) => this.setTabOutput("hermes", JSON.stringify(payload, null, 2)));
    this.subscribe("session.error", (payload) => this.setTabOutput(this.state.activeTab, "", JSON.stringify(payload)));
    this.subscribe("audio.level", (payload) => this.updateMeterLevel(rmsOf(payload)));
    const removeFocusWatch = this.ports.watchFocus?.(() => this.voiceTab.focusOrVisibilityChanged());
    if (removeFocusWatch) this.releases.push(removeFocusWatch);
    const tab = this.state.activeTab;
    if (tab === "elevenlabs") this.picker.tabEntered();
    if (tab === "hermes") this.hermes.tabEntered();
    if (tab === "voice") void this.voiceTab.refreshMediaPermission();
  }

  private subscribe(event: string, handler: (payload: unknown) => void): void {
    this.core.listen(event, (payload) => {
      if (!this.left) handler(payload);
    }).then(
      (unlisten: Unlisten) => {
        if (this.left) unlisten();
        else this.releases.push(unlisten);
      },
      () => {},
    );
  }

  /** Leaving the page: everything it started stops, and no late answer changes anything. */
  dispose(): void {
    if (this.left) return;
    this.stopLevelPoll();
    this.voiceTab.stopMediaPermissionPoll();
    this.lifetime.end();
    for (const release of this.releases.splice(0)) release();
    this.notices.clear();
  }

  // -------------------------------------------------------------------------
  // Load and save.

  loadPageSettings(): Promise<void> {
    return this.loadSave.load();
  }

  loadSettled(): Promise<void> {
    return this.loadSave.settled();
  }

  savePageSettings(): Promise<void> {
    return this.loadSave.save();
  }

  // -------------------------------------------------------------------------
  // Actions with an Output slot.

  runTabAction<T>(key: string, action: () => Promise<T>): Promise<T | undefined> {
    return this.outputs.run(key, action);
  }

  /** Records a 3-second capture and transcribes it; a microphone it started is stopped again. */
  runTestCapture<T>(key: string, transcribe: () => Promise<T>): Promise<T | undefined> {
    return this.asMicAction(key, () => this.recordAndTranscribe(key, transcribe));
  }

  private async recordAndTranscribe<T>(key: string, transcribe: () => Promise<T>): Promise<T | undefined> {
    const tab = this.state.activeTab;
    const micWasOff = this.state.micStatus?.listening !== true;
    const endBusy = this.beginBusy(key);
    let pushedDown = false;
    this.setTabOutput(tab, "Recording a 3-second test capture. Speak now.");
    try {
      if (micWasOff) {
        this.holdMicStatus(await this.invoke<AudioStatus>("start_listening"));
        if (this.left) return undefined;
        this.startLevelPoll();
      }
      this.holdMicStatus(await this.pushToTalk(true));
      pushedDown = true;
      if (this.left || !(await this.lifetime.wait(TEST_CAPTURE_MS))) return undefined;
      this.holdMicStatus(await this.pushToTalk(false));
      pushedDown = false;
      if (this.left) return undefined;
      this.setTabOutput(tab, "Transcribing test capture...");
      const result = await transcribe();
      if (this.left) return undefined;
      this.setTabOutput(tab, resultText(result));
      return result;
    } catch (reason) {
      this.setTabOutput(tab, "", failureText(reason));
      return undefined;
    } finally {
      if (pushedDown) await this.pushToTalk(false).then((status) => this.holdMicStatus(status), () => {});
      if (micWasOff) await this.stopOwnMicrophone();
      endBusy();
    }
  }

  private pushToTalk(down: boolean): Promise<AudioStatus> {
    return this.invoke<AudioStatus>("push_to_talk", { down, seedPreRoll: false });
  }

  holdMicStatus(status: AudioStatus | null | undefined): void {
    if (!this.left) this.state.micStatus = status ?? null;
  }

  /** Stops a microphone an action started; a failed stop keeps the status held. */
  async stopOwnMicrophone(): Promise<void> {
    try {
      this.holdMicStatus(await this.invoke<AudioStatus>("stop_listening"));
    } catch {
      // The microphone's state is unknown; the held status stays.
    }
    this.stopLevelPoll();
  }

  // -------------------------------------------------------------------------
  // The page's own microphone and its meter.

  micListening(): boolean {
    return this.state.micStatus?.listening === true;
  }

  toggleMicrophone(): Promise<void> {
    return this.asMicAction("audio", async () => {
      if (this.micListening()) {
        const status = await this.runTabAction("audio", () => this.invoke<AudioStatus>("stop_listening"));
        this.holdMicStatus(status);
        this.stopLevelPoll();
        return;
      }
      const status = await this.runTabAction("audio", () => this.invoke<AudioStatus>("start_listening"));
      this.holdMicStatus(status);
      if (this.micListening() && !this.left) this.startLevelPoll();
    }).then(() => {});
  }

  startLevelPoll(): void {
    this.stopLevelPoll();
    this.stopPoll = this.lifetime.every(LEVEL_POLL_MS, () => {
      this.invoke<{ rms?: number }>("get_recent_audio_level").then(
        (level) => {
          if (this.stopPoll && !this.left) this.updateMeterLevel(rmsOf(level));
        },
        () => {},
      );
    });
  }

  stopLevelPoll(): void {
    this.stopPoll?.();
    this.stopPoll = undefined;
  }

  resetMeter(): void {
    this.state.meterLevel = 0;
    this.state.meterPeak = 0;
  }

  updateMeterLevel(rms: number): void {
    if (this.left) return;
    const level = roundTo2(Math.max(0, rms) * 100);
    this.state.meterLevel = level;
    this.state.meterPeak = Math.max(this.state.meterPeak, level);
  }

  // -------------------------------------------------------------------------
  // Log out.

  logOutOfAccount(): Promise<void> {
    return this.access.logOut();
  }

  // -------------------------------------------------------------------------
  // The provider, Device and Developer tabs' actions.

  transcribeWithElevenLabs(): Promise<unknown> {
    const { values } = this;
    return this.runTestCapture("elevenlabs", () =>
      this.invoke("transcribe_captured_audio_elevenlabs", {
        request: { apiKey: values.elevenlabsApiKey, modelId: "scribe_v2", languageCode: elevenlabsLanguageCode(this.state.testLanguage) },
      }),
    );
  }

  probeElevenLabsTts(): Promise<unknown> {
    const { values } = this;
    return this.runTabAction("elevenlabs", () =>
      this.invoke("test_elevenlabs_tts", {
        request: {
          apiKey: values.elevenlabsApiKey,
          voiceId: values.elevenlabsVoiceId,
          text: this.state.testText,
          modelId: "eleven_flash_v2_5",
          outputFormat: "mp3_44100_128",
        },
      }),
    );
  }

  probeDeepgramStream(): Promise<unknown> {
    return this.runTabAction("deepgram", () =>
      this.invoke("test_deepgram_stream", {
        request: { apiKey: this.values.deepgramApiKey, languageCode: deepgramLanguageCode(this.state.testLanguage) },
      }),
    );
  }

  transcribeWithDeepgram(): Promise<unknown> {
    return this.runTestCapture("deepgram", () =>
      this.invoke("transcribe_captured_audio", {
        request: { apiKey: this.values.deepgramApiKey, languageCode: deepgramLanguageCode(this.state.testLanguage) },
      }),
    );
  }

  transcribeWithOpenai(): Promise<unknown> {
    return this.runTestCapture("openai", () =>
      this.invoke("transcribe_captured_audio_openai", {
        request: { apiKey: this.values.openaiApiKey, model: "gpt-4o-transcribe", languageCode: openaiLanguageCode(this.state.testLanguage) },
      }),
    );
  }

  probeCartesiaTts(): Promise<unknown> {
    const { values } = this;
    return this.runTabAction("cartesia", () =>
      this.invoke("test_cartesia_tts", {
        request: { apiKey: values.cartesiaApiKey, voiceId: values.cartesiaVoiceId, text: this.state.testText },
      }),
    );
  }

  listDevices(): Promise<unknown> {
    return this.runTabAction("devices", async () => {
      const inputDevices = await this.invoke<AudioDeviceInfo[]>("list_input_devices");
      const outputDevices = await this.invoke<AudioDeviceInfo[]>("list_output_devices");
      if (!this.left) {
        this.state.inputDevices = inputDevices ?? [];
        this.state.outputDevices = outputDevices ?? [];
      }
      return { inputDevices, outputDevices };
    });
  }

  async testMediaPause(): Promise<void> {
    await this.runTabAction("media", () => this.invoke("pause_other_media", { request: { allowMediaKeyFallback: false } }));
    await this.voiceTab.refreshMediaPermission();
  }
}
