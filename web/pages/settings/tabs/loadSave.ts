// Loading the stored settings into the page and saving the page's values back.
// Until a record has been read, a save merges into what is stored, so the
// page's defaults never replace a record the page has not seen.
import type { CommandPort } from "../../../shared/bridge";
import {
  SETTING_KEYS,
  fullSaveSettings,
  loadSettings,
  mergeSaveSettings,
  readLoadedSettings,
  type ProviderSettingsRecord,
  type RandomFill,
  type SettingsState,
} from "../../../shared/settings";
import type { BusySet } from "./busy";
import type { FieldEdits } from "./fieldEdits";
import { failureText } from "./format";
import type { PageLifetime } from "./lifetime";
import type { TabOutputs } from "./outputs";
import type { PageToast } from "./pageToast";
import { savedMessageOf, type TabId } from "./types";

/** What a load starts on the tabs. */
export interface LoadFollowUps {
  applyMicrophoneVolume(): Promise<void>;
  readSystemInputVolume(): Promise<unknown>;
  /** The record has been read into the page's values. */
  recordRead(record: ProviderSettingsRecord): void;
  /** The load is over, read or failed, and the page is still there. */
  loadEnded(): void;
}

export interface SettingsLoadSavePorts {
  core: CommandPort;
  random: RandomFill | undefined;
  lifetime: Pick<PageLifetime, "left">;
  busy: Pick<BusySet, "begin">;
  outputs: Pick<TabOutputs, "set">;
  toast: Pick<PageToast, "show" | "clear">;
  edits: Pick<FieldEdits, "values" | "edit" | "watched" | "followUp">;
  /** The tab shown now: a load's failure lands in its Output slot, a save names it. */
  activeTab(): TabId;
  applyTheme(): void;
  tabs: LoadFollowUps;
}

export class SettingsLoadSave {
  private recordLoaded = false;
  private loadEnded: Promise<void> = Promise.resolve();

  constructor(
    private readonly settings: SettingsState,
    private readonly ports: SettingsLoadSavePorts,
  ) {}

  load(): Promise<void> {
    const run = this.runLoad();
    this.loadEnded = run.catch(() => {});
    return run;
  }

  /** Resolves once the load under way (if any) has ended. */
  settled(): Promise<void> {
    return this.loadEnded;
  }

  private async runLoad(): Promise<void> {
    const { busy, outputs, edits, lifetime } = this.ports;
    const endBusy = busy.begin("settings");
    const tab = this.ports.activeTab();
    outputs.set(tab);
    const before = edits.watched();
    try {
      const record = await loadSettings(this.ports.core);
      if (lifetime.left) return;
      this.recordLoaded = true;
      await this.read(record);
      this.ports.tabs.recordRead(record);
    } catch (reason) {
      outputs.set(tab, "", failureText(reason));
    } finally {
      endBusy();
      edits.followUp(before);
      if (!lifetime.left) this.ports.tabs.loadEnded();
    }
  }

  private read(record: ProviderSettingsRecord): Promise<void> {
    const { tabs } = this.ports;
    return readLoadedSettings(record, this.settings, {
      port: this.ports.core,
      random: this.ports.random,
      readThemeMode: true,
      applyTheme: () => this.ports.applyTheme(),
      applyMicrophoneVolume: () => tabs.applyMicrophoneVolume(),
      readSystemInputVolume: () => tabs.readSystemInputVolume(),
    });
  }

  async save(): Promise<void> {
    const { busy, outputs, toast } = this.ports;
    const tab = this.ports.activeTab();
    const endBusy = busy.begin("settings");
    toast.clear();
    outputs.set(tab);
    try {
      this.switchProviders(tab);
      await this.write();
      if (this.ports.lifetime.left) return;
      this.ports.applyTheme();
      toast.show(savedMessageOf(tab), "success");
    } catch (reason) {
      toast.show(failureText(reason), "error");
    } finally {
      endBusy();
    }
  }

  private write(): Promise<void> {
    const options = { port: this.ports.core, random: this.ports.random };
    // Without a loaded record the page's defaults must not replace what is stored.
    if (this.recordLoaded) return fullSaveSettings(this.settings, options);
    return mergeSaveSettings(this.settings, SETTING_KEYS, options);
  }

  /** Saving on a provider's tab makes it the provider, once its key (and voice) is there. */
  private switchProviders(tab: TabId): void {
    const { edits } = this.ports;
    const values = edits.values;
    const filled = (text: string) => text.trim() !== "";
    const set = <K extends "realtimeSttProvider" | "ttsProvider">(key: K, value: string) => {
      if (values[key] !== value) edits.edit(key, value);
    };
    if (tab === "openai" && filled(values.openaiApiKey)) set("realtimeSttProvider", "openai");
    else if (tab === "deepgram" && filled(values.deepgramApiKey)) set("realtimeSttProvider", "deepgram");
    if (tab === "cartesia" && filled(values.cartesiaApiKey) && filled(values.cartesiaVoiceId)) set("ttsProvider", "cartesia");
    else if (tab === "elevenlabs" && filled(values.elevenlabsApiKey) && filled(values.elevenlabsVoiceId)) set("ttsProvider", "elevenlabs");
  }
}
