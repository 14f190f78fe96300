// The settings page's controller. Each of the page's jobs lives in a part of
// its own (access, load and save, field edits, the busy set, the Output slots,
// the toast, the page's microphone and meter, the test capture, the provider
// tests and the system checks); this class makes them, wires each to the few
// calls it needs of the others, and is the host the tabs' controllers see.
// Framework-free: the page hands in its reactive state object and the ports;
// components only render the state and call these operations.
import type { CommandArgs, CommandPort, EventPort, Unlisten } from "../../../shared/bridge";
import { createIssueForm } from "../../../shared/issueReport";
import { createSettingsState, type PageSettings, type RandomFill, type SettingKey } from "../../../shared/settings";
import { applyThemeMode } from "../../../shared/theme";
import { globalTimers, type TimerPort } from "../../../shared/timers";
import type { Toast, ToastKind } from "../../../shared/toast";
import { PageAccess } from "./access";
import type { SettingsAccountPort } from "./accountPort";
import { BusySet } from "./busy";
import { FieldEdits, type WatchedKey } from "./fieldEdits";
import { HermesSetup, createHermesSetupState } from "./hermesSetup";
import { PageLifetime } from "./lifetime";
import { SettingsLoadSave } from "./loadSave";
import { LevelMeter, rmsOf } from "./meter";
import { PageMicrophone } from "./microphone";
import { TabOutputs } from "./outputs";
import { PageToast } from "./pageToast";
import { ProviderTests } from "./providerTests";
import { SystemChecks } from "./systemChecks";
import type { HermesSetupHost, VoiceCatalogHost, VoiceSettingsHost } from "./tabHost";
import { TestCapture } from "./testCapture";
import type { AudioStatus, OutputSlot, SettingsPageState, TabId } from "./types";
import { VoiceCatalog, createVoiceCatalogState } from "./voiceCatalog";
import { VoiceSettings, createVoiceSettingsState } from "./voiceSettings";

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
  private readonly meter: LevelMeter;
  private readonly microphone: PageMicrophone;
  private readonly providerTests: ProviderTests;
  private readonly systemChecks: SystemChecks;
  private readonly releases: Array<() => void> = [];

  constructor(
    readonly state: SettingsPageState,
    private readonly ports: SettingsPagePorts,
  ) {
    const timers = ports.timers ?? globalTimers;
    const lifetime = new PageLifetime(timers);
    const activeTab = () => this.state.activeTab;
    this.core = ports.core;
    this.account = ports.account;
    this.lifetime = lifetime;
    this.notices = new PageToast(timers, lifetime);
    this.toast = this.notices.toast;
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
    this.meter = new LevelMeter(state, lifetime);
    this.microphone = new PageMicrophone(state, { core: ports.core, lifetime, meter: this.meter, outputs });
    const capture = new TestCapture({ microphone: this.microphone, lifetime, busy, outputs, activeTab });
    this.providerTests = new ProviderTests(state, { core: ports.core, values: () => this.values, outputs, capture });
    this.systemChecks = new SystemChecks(state, {
      core: ports.core,
      lifetime,
      outputs,
      refreshMediaPermission: () => this.voiceTab.refreshMediaPermission(),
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

  // -------------------------------------------------------------------------
  // What the tabs see of the page.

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

  isBusy(key: string): boolean {
    return this.busy.has(key);
  }

  anyBusy(): boolean {
    return this.busy.any();
  }

  beginBusy(key: string): () => void {
    return this.busy.begin(key);
  }

  outputOf(tab: TabId): OutputSlot {
    return this.outputs.of(tab);
  }

  setTabOutput(tab: TabId, result = "", error = ""): void {
    this.outputs.set(tab, result, error);
  }

  runTabAction<T>(key: string, action: () => Promise<T>): Promise<T | undefined> {
    return this.outputs.run(key, action);
  }

  showSettingsToast(text: string, kind: ToastKind): void {
    this.notices.show(text, kind);
  }

  clearSettingsToast(): void {
    this.notices.clear();
  }

  setField<K extends SettingKey>(key: K, value: PageSettings[K]): void {
    this.edits.edit(key, value);
  }

  writeSetting<K extends SettingKey>(key: K, value: PageSettings[K]): void {
    this.edits.write(key, value);
  }

  loadPageSettings(): Promise<void> {
    return this.loadSave.load();
  }

  loadSettled(): Promise<void> {
    return this.loadSave.settled();
  }

  micActionRunning(): boolean {
    return this.microphone.actionRunning();
  }

  asMicAction<T>(key: string, action: () => Promise<T>): Promise<T | undefined> {
    return this.microphone.asAction(key, action);
  }

  micListening(): boolean {
    return this.microphone.listening();
  }

  holdMicStatus(status: AudioStatus | null | undefined): void {
    this.microphone.hold(status);
  }

  startLevelPoll(): void {
    this.microphone.startLevelPoll();
  }

  stopOwnMicrophone(): Promise<void> {
    return this.microphone.stopOwn();
  }

  updateMeterLevel(rms: number): void {
    this.meter.update(rms);
  }

  resetMeter(): void {
    this.meter.reset();
  }

  // -------------------------------------------------------------------------
  // The page's life and its tabs.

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
    this.enterTab(this.state.activeTab);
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
    this.microphone.stopLevelPoll();
    this.voiceTab.stopMediaPermissionPoll();
    this.lifetime.end();
    for (const release of this.releases.splice(0)) release();
    this.notices.clear();
  }

  selectTab(tab: TabId): void {
    const previous = this.state.activeTab;
    if (previous === tab) return;
    if (previous === "elevenlabs") this.picker.tabLeft();
    if (previous === "hermes") this.hermes.tabLeft();
    this.state.activeTab = tab;
    if (this.state.readiness === "ready") this.enterTab(tab);
  }

  private enterTab(tab: TabId): void {
    if (tab === "elevenlabs") this.picker.tabEntered();
    if (tab === "hermes") this.hermes.tabEntered();
    if (tab === "voice") void this.voiceTab.refreshMediaPermission();
  }

  // -------------------------------------------------------------------------
  // The buttons' operations, each done by the part that owns it.

  savePageSettings(): Promise<void> {
    return this.loadSave.save();
  }

  logOutOfAccount(): Promise<void> {
    return this.access.logOut();
  }

  toggleMicrophone(): Promise<void> {
    return this.microphone.toggle();
  }

  transcribeWithElevenLabs(): Promise<unknown> {
    return this.providerTests.transcribeWithElevenLabs();
  }

  probeElevenLabsTts(): Promise<unknown> {
    return this.providerTests.probeElevenLabsTts();
  }

  probeDeepgramStream(): Promise<unknown> {
    return this.providerTests.probeDeepgramStream();
  }

  transcribeWithDeepgram(): Promise<unknown> {
    return this.providerTests.transcribeWithDeepgram();
  }

  transcribeWithOpenai(): Promise<unknown> {
    return this.providerTests.transcribeWithOpenai();
  }

  probeCartesiaTts(): Promise<unknown> {
    return this.providerTests.probeCartesiaTts();
  }

  listDevices(): Promise<unknown> {
    return this.systemChecks.listDevices();
  }

  testMediaPause(): Promise<void> {
    return this.systemChecks.testMediaPause();
  }
}
