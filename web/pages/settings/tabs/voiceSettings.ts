// The Voice tab: the system input volume, the spoken language field, voice
// calibration and the media-control permission card.
import { languageLabel, languagesForProvider, localeFromLanguageText } from "../../../shared/languages";
import { normalizeMicrophoneInputVolume, offeredLocale, setSetting } from "../../../shared/settings";
import {
  calibratedLevels,
  isVoiceTooQuiet,
  lowerMicrophoneVolume,
  percentilesOf,
  scaledPercentiles,
} from "./calibration";
import { failureText } from "./format";
import type { SettingsPageController } from "./page";
import type { AudioStatus, MediaPermissionStatus, SystemInputVolume, VoiceTabState } from "./types";

export const NOISE_SAMPLE_MS = 1400;
export const VOICE_SAMPLE_MS = 3200;
export const LEVEL_SAMPLE_GAP_MS = 100;
export const MEDIA_PERMISSION_POLL_MS = 1500;
export const MEDIA_PERMISSION_POLL_READS = 20;

export function createVoiceTabState(): VoiceTabState {
  return {
    systemVolumeAvailable: false,
    systemVolumeDetail: "",
    languageSearchText: "",
    mediaPermission: null,
    calibrationStatus: "",
  };
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** Thrown out of the calibration when the page is left: it ends without a word. */
const PAGE_LEFT = Symbol("page left");

export class VoiceTab {
  private stopPermissionPoll: (() => void) | undefined;

  constructor(private readonly page: SettingsPageController) {}

  private get state(): VoiceTabState {
    return this.page.state.voice;
  }

  // -------------------------------------------------------------------------
  // System input volume.

  private takeVolumeAnswer(answer: SystemInputVolume | null | undefined): void {
    this.state.systemVolumeAvailable = answer?.available === true;
    this.state.systemVolumeDetail = typeof answer?.detail === "string" ? answer.detail : "";
    if (isFiniteNumber(answer?.volumePercent)) {
      this.page.values.microphoneInputVolume = normalizeMicrophoneInputVolume(answer.volumePercent);
    }
  }

  private volumeFailed(reason: unknown): string {
    const text = failureText(reason);
    this.state.systemVolumeAvailable = false;
    this.state.systemVolumeDetail = text;
    return text;
  }

  /** Reads the system input volume into the field; gives the volume read, if any. */
  async readMicrophoneVolume(): Promise<number | undefined> {
    try {
      const answer = await this.page.invoke<SystemInputVolume>("get_system_input_volume");
      if (this.page.left) return undefined;
      this.takeVolumeAnswer(answer);
      return isFiniteNumber(answer?.volumePercent) ? answer.volumePercent : undefined;
    } catch (reason) {
      if (!this.page.left) this.volumeFailed(reason);
      return undefined;
    }
  }

  /** Sets the system input volume from the field; true when the core answered. */
  async applyMicrophoneVolume({ silent = false } = {}): Promise<boolean> {
    const settings = this.page.state.settings;
    const volume = normalizeMicrophoneInputVolume(settings.values.microphoneInputVolume);
    setSetting(settings, "microphoneInputVolume", volume);
    try {
      const answer = await this.page.invoke<SystemInputVolume>("set_system_input_volume", { request: { volumePercent: volume } });
      if (this.page.left) return false;
      this.takeVolumeAnswer(answer);
      if (!silent) {
        this.page.showSettingsToast(`Microphone input volume set to ${settings.values.microphoneInputVolume}%.`, "success");
      }
      return true;
    } catch (reason) {
      if (this.page.left) return false;
      const text = this.volumeFailed(reason);
      if (!silent) this.page.showSettingsToast(text, "error");
      return false;
    }
  }

  // -------------------------------------------------------------------------
  // Spoken language.

  languageOptions(): string[] {
    return languagesForProvider(this.page.values.realtimeSttProvider).map((row) => languageLabel(row.locale));
  }

  /** A locale the provider does not offer becomes "auto"; the field then shows the locale's label. */
  syncSpokenLanguage(): void {
    const values = this.page.values;
    const offered = offeredLocale(values.realtimeSttProvider, values.conversationLocale);
    if (offered !== values.conversationLocale) setSetting(this.page.state.settings, "conversationLocale", offered);
    this.state.languageSearchText = languageLabel(offered);
  }

  languageTyped(text: string): void {
    this.state.languageSearchText = text;
    const locale = localeFromLanguageText(text);
    if (!locale) return;
    const provider = this.page.values.realtimeSttProvider;
    if (!languagesForProvider(provider).some((row) => row.locale === locale)) return;
    this.page.setField("conversationLocale", locale);
    this.state.languageSearchText = languageLabel(locale);
  }

  languageFieldLeft(): void {
    this.state.languageSearchText = languageLabel(this.page.values.conversationLocale);
  }

  // -------------------------------------------------------------------------
  // Calibration.

  resetPeak(): void {
    this.page.state.meterLevel = 0;
    this.page.state.meterPeak = 0;
    this.state.calibrationStatus = "";
  }

  async calibrate(): Promise<void> {
    const page = this.page;
    if (page.micActionRunning() || page.left) return;
    page.state.micAction = "voice-calibration";
    const endBusy = page.beginBusy("voice-calibration");
    page.clearSettingsToast();
    const micWasOff = !page.micListening();
    let startedMic = false;
    try {
      if (micWasOff) {
        page.holdMicStatus(await page.invoke<AudioStatus>("start_listening"));
        startedMic = true;
        this.stopIfLeft();
        page.startLevelPoll();
      }
      await this.measureAndApply();
    } catch (reason) {
      if (reason !== PAGE_LEFT && !page.left) {
        this.state.calibrationStatus = "Calibration failed";
        page.showSettingsToast(failureText(reason), "error");
      }
    } finally {
      if (startedMic) await page.stopOwnMicrophone();
      endBusy();
      page.state.micAction = "";
    }
  }

  private stopIfLeft(): void {
    if (this.page.left) throw PAGE_LEFT;
  }

  private async measureAndApply(): Promise<void> {
    const page = this.page;
    this.resetPeak();
    this.state.calibrationStatus = "Measuring room noise";
    page.showSettingsToast("Stay quiet for a moment.", "success");
    const noise = await this.sampleLevels(NOISE_SAMPLE_MS);
    this.state.calibrationStatus = "Measuring voice";
    page.showSettingsToast("Speak normally until calibration finishes.", "success");
    const voice = await this.sampleLevels(VOICE_SAMPLE_MS);
    const measured = percentilesOf(noise, voice);
    if (isVoiceTooQuiet(measured)) {
      this.state.calibrationStatus = "Voice sample was too quiet";
      page.showSettingsToast("Calibration needs a clearer voice sample.", "error");
      return;
    }
    const levels = scaledPercentiles(measured, await this.lowerVolumeFor(measured.peak));
    this.stopIfLeft();
    const calibrated = calibratedLevels(levels);
    page.setField("vadStartLevel", calibrated.vadStartLevel);
    page.setField("vadStopLevel", calibrated.vadStopLevel);
    page.setField("interruptStartLevel", calibrated.interruptStartLevel);
    this.state.calibrationStatus = `Calibration applied · input ${page.values.microphoneInputVolume}%`;
    page.showSettingsToast("Voice calibration applied. Save settings to keep it.", "success");
  }

  /**
   * Lowers the microphone for a loud voice. Gives the factor the measured
   * levels change by: the volume the core reports back over the one in use,
   * or 1 when the volume stays or could not be set (the field then returns).
   */
  private async lowerVolumeFor(peak: number): Promise<number> {
    const values = this.page.values;
    const current = normalizeMicrophoneInputVolume(values.microphoneInputVolume);
    const target = lowerMicrophoneVolume(peak, current);
    if (target === undefined) return 1;
    this.stopIfLeft();
    values.microphoneInputVolume = target;
    const applied = await this.applyMicrophoneVolume({ silent: true });
    this.stopIfLeft();
    if (!applied) {
      this.page.setField("microphoneInputVolume", current);
      return 1;
    }
    return normalizeMicrophoneInputVolume(values.microphoneInputVolume) / current;
  }

  private async sampleLevels(durationMs: number): Promise<number[]> {
    const page = this.page;
    const levels: number[] = [];
    const startedAt = page.lifetime.now();
    while (page.lifetime.now() - startedAt < durationMs) {
      const answer = await page.invoke<{ rms?: unknown }>("get_recent_audio_level");
      this.stopIfLeft();
      const rms = typeof answer?.rms === "number" && answer.rms > 0 ? answer.rms : 0;
      const level = Math.round(rms * 100 * 100) / 100;
      levels.push(level);
      page.updateMeterLevel(level / 100);
      if (!(await page.lifetime.wait(LEVEL_SAMPLE_GAP_MS))) throw PAGE_LEFT;
    }
    return levels;
  }

  // -------------------------------------------------------------------------
  // Media-control permission.

  permissionGranted(): boolean {
    return this.state.mediaPermission?.granted === true;
  }

  async refreshMediaPermission(): Promise<void> {
    try {
      const status = await this.page.invoke<MediaPermissionStatus>("get_system_media_control_permission_status");
      if (this.page.left) return;
      this.state.mediaPermission = status;
      if (status?.granted === true) this.stopMediaPermissionPoll();
    } catch (reason) {
      if (this.page.left) return;
      this.page.setTabOutput("voice", "", failureText(reason));
    }
  }

  focusOrVisibilityChanged(): void {
    if (this.page.state.readiness !== "ready" || this.page.state.activeTab !== "voice" || !this.page.pageVisible()) return;
    void this.refreshMediaPermission();
  }

  async openAccessibilitySettings(): Promise<void> {
    await this.page.runTabAction("media", () => this.page.invoke("open_system_media_control_settings"));
    await this.refreshMediaPermission();
  }

  async grantMediaPermission(): Promise<void> {
    if (this.permissionGranted()) {
      await this.openAccessibilitySettings();
      return;
    }
    await this.page.runTabAction("media", () => this.page.invoke("request_system_media_control_permission"));
    await this.refreshMediaPermission();
    const status = this.state.mediaPermission;
    if (status?.available === true && status.granted !== true && !this.page.left) {
      this.pollMediaPermission();
      await this.openAccessibilitySettings();
    }
  }

  async resetMediaGrant(): Promise<void> {
    await this.page.runTabAction("media", () => this.page.invoke("reset_system_media_control_permission"));
    await this.refreshMediaPermission();
    await this.openAccessibilitySettings();
    if (!this.page.left) this.pollMediaPermission();
  }

  pollMediaPermission(): void {
    this.stopMediaPermissionPoll();
    let reads = 0;
    const stop = this.page.lifetime.every(MEDIA_PERMISSION_POLL_MS, () => {
      reads += 1;
      if (reads >= MEDIA_PERMISSION_POLL_READS) this.stopMediaPermissionPoll();
      void this.refreshMediaPermission();
    });
    this.stopPermissionPoll = stop;
  }

  stopMediaPermissionPoll(): void {
    this.stopPermissionPoll?.();
    this.stopPermissionPoll = undefined;
  }
}
