// The Voice tab: the system input volume, the spoken language field, voice
// calibration and the media-control permission card.
import { languageLabel, languagesForProvider, localeFromLanguageText } from "../../../shared/languages";
import { normalizeMicrophoneInputVolume, offeredLocale } from "../../../shared/settings";
import {
  calibratedLevels,
  isVoiceTooQuiet,
  lowerMicrophoneVolume,
  percentilesOf,
  scaledPercentiles,
} from "./calibration";
import { failureText } from "./format";
import type { VoiceSettingsHost } from "./tabHost";
import type { AudioStatus, MediaPermissionStatus, SystemInputVolume, VoiceSettingsState } from "./types";

export const NOISE_SAMPLE_MS = 1400;
export const VOICE_SAMPLE_MS = 3200;
export const LEVEL_SAMPLE_GAP_MS = 100;
export const MEDIA_PERMISSION_POLL_MS = 1500;
export const MEDIA_PERMISSION_POLL_READS = 20;

export function createVoiceSettingsState(): VoiceSettingsState {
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

export class VoiceSettings {
  private stopPermissionPoll: (() => void) | undefined;

  constructor(
    private readonly host: VoiceSettingsHost,
    private readonly state: VoiceSettingsState,
  ) {}

  // -------------------------------------------------------------------------
  // System input volume.

  private takeVolumeAnswer(answer: SystemInputVolume | null | undefined): void {
    this.state.systemVolumeAvailable = answer?.available === true;
    this.state.systemVolumeDetail = typeof answer?.detail === "string" ? answer.detail : "";
    if (isFiniteNumber(answer?.volumePercent)) {
      this.host.values.microphoneInputVolume = normalizeMicrophoneInputVolume(answer.volumePercent);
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
      const answer = await this.host.invoke<SystemInputVolume>("get_system_input_volume");
      if (this.host.left) return undefined;
      this.takeVolumeAnswer(answer);
      return isFiniteNumber(answer?.volumePercent) ? answer.volumePercent : undefined;
    } catch (reason) {
      if (!this.host.left) this.volumeFailed(reason);
      return undefined;
    }
  }

  /** Sets the system input volume from the field; true when the core answered. */
  async applyMicrophoneVolume({ silent = false } = {}): Promise<boolean> {
    const values = this.host.values;
    const volume = normalizeMicrophoneInputVolume(values.microphoneInputVolume);
    this.host.writeSetting("microphoneInputVolume", volume);
    try {
      const answer = await this.host.invoke<SystemInputVolume>("set_system_input_volume", { request: { volumePercent: volume } });
      if (this.host.left) return false;
      this.takeVolumeAnswer(answer);
      if (!silent) {
        this.host.showSettingsToast(`Microphone input volume set to ${values.microphoneInputVolume}%.`, "success");
      }
      return true;
    } catch (reason) {
      if (this.host.left) return false;
      const text = this.volumeFailed(reason);
      if (!silent) this.host.showSettingsToast(text, "error");
      return false;
    }
  }

  // -------------------------------------------------------------------------
  // Spoken language.

  languageOptions(): string[] {
    return languagesForProvider(this.host.values.realtimeSttProvider).map((row) => languageLabel(row.locale));
  }

  /** A locale the provider does not offer becomes "auto"; the field then shows the locale's label. */
  syncSpokenLanguage(): void {
    const values = this.host.values;
    const offered = offeredLocale(values.realtimeSttProvider, values.conversationLocale);
    if (offered !== values.conversationLocale) this.host.writeSetting("conversationLocale", offered);
    this.state.languageSearchText = languageLabel(offered);
  }

  languageTyped(text: string): void {
    this.state.languageSearchText = text;
    const locale = localeFromLanguageText(text);
    if (!locale) return;
    const provider = this.host.values.realtimeSttProvider;
    if (!languagesForProvider(provider).some((row) => row.locale === locale)) return;
    this.host.setField("conversationLocale", locale);
    this.state.languageSearchText = languageLabel(locale);
  }

  languageFieldLeft(): void {
    this.state.languageSearchText = languageLabel(this.host.values.conversationLocale);
  }

  // -------------------------------------------------------------------------
  // Calibration.

  resetPeak(): void {
    this.host.resetMeter();
    this.state.calibrationStatus = "";
  }

  calibrate(): Promise<void> {
    return this.host.asMicAction("voice-calibration", () => this.runCalibration()).then(() => {});
  }

  private async runCalibration(): Promise<void> {
    const host = this.host;
    const endBusy = host.beginBusy("voice-calibration");
    host.clearSettingsToast();
    const micWasOff = !host.micListening();
    let startedMic = false;
    try {
      if (micWasOff) {
        host.holdMicStatus(await host.invoke<AudioStatus>("start_listening"));
        startedMic = true;
        this.stopIfLeft();
        host.startLevelPoll();
      }
      await this.measureAndApply();
    } catch (reason) {
      if (reason !== PAGE_LEFT && !host.left) {
        this.state.calibrationStatus = "Calibration failed";
        host.showSettingsToast(failureText(reason), "error");
      }
    } finally {
      if (startedMic) await host.stopOwnMicrophone();
      endBusy();
    }
  }

  private stopIfLeft(): void {
    if (this.host.left) throw PAGE_LEFT;
  }

  private async measureAndApply(): Promise<void> {
    const host = this.host;
    this.resetPeak();
    this.state.calibrationStatus = "Measuring room noise";
    host.showSettingsToast("Stay quiet for a moment.", "success");
    const noise = await this.sampleLevels(NOISE_SAMPLE_MS);
    this.state.calibrationStatus = "Measuring voice";
    host.showSettingsToast("Speak normally until calibration finishes.", "success");
    const voice = await this.sampleLevels(VOICE_SAMPLE_MS);
    const measured = percentilesOf(noise, voice);
    if (isVoiceTooQuiet(measured)) {
      this.state.calibrationStatus = "Voice sample was too quiet";
      host.showSettingsToast("Calibration needs a clearer voice sample.", "error");
      return;
    }
    const levels = scaledPercentiles(measured, await this.lowerVolumeFor(measured.peak));
    this.stopIfLeft();
    const calibrated = calibratedLevels(levels);
    host.setField("vadStartLevel", calibrated.vadStartLevel);
    host.setField("vadStopLevel", calibrated.vadStopLevel);
    host.setField("interruptStartLevel", calibrated.interruptStartLevel);
    this.state.calibrationStatus = `Calibration applied · input ${host.values.microphoneInputVolume}%`;
    host.showSettingsToast("Voice calibration applied. Save settings to keep it.", "success");
  }

  /**
   * Lowers the microphone for a loud voice. Gives the factor the measured
   * levels change by: the volume the core reports back over the one in use,
   * or 1 when the volume stays or could not be set (the field then returns).
   */
  private async lowerVolumeFor(peak: number): Promise<number> {
    const values = this.host.values;
    const current = normalizeMicrophoneInputVolume(values.microphoneInputVolume);
    const target = lowerMicrophoneVolume(peak, current);
    if (target === undefined) return 1;
    this.stopIfLeft();
    values.microphoneInputVolume = target;
    const applied = await this.applyMicrophoneVolume({ silent: true });
    this.stopIfLeft();
    if (!applied) {
      this.host.setField("microphoneInputVolume", current);
      return 1;
    }
    return normalizeMicrophoneInputVolume(values.microphoneInputVolume) / current;
  }

  private async sampleLevels(durationMs: number): Promise<number[]> {
    const host = this.host;
    const levels: number[] = [];
    const startedAt = host.lifetime.now();
    while (host.lifetime.now() - startedAt < durationMs) {
      const answer = await host.invoke<{ rms?: unknown }>("get_recent_audio_level");
      this.stopIfLeft();
      const rms = typeof answer?.rms === "number" && answer.rms > 0 ? answer.rms : 0;
      const level = Math.round(rms * 100 * 100) / 100;
      levels.push(level);
      host.updateMeterLevel(level / 100);
      if (!(await host.lifetime.wait(LEVEL_SAMPLE_GAP_MS))) throw PAGE_LEFT;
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
      const status = await this.host.invoke<MediaPermissionStatus>("get_system_media_control_permission_status");
      if (this.host.left) return;
      this.state.mediaPermission = status;
      if (status?.granted === true) this.stopMediaPermissionPoll();
    } catch (reason) {
      if (this.host.left) return;
      this.host.setTabOutput("voice", "", failureText(reason));
    }
  }

  focusOrVisibilityChanged(): void {
    if (!this.host.showing("voice") || !this.host.pageVisible()) return;
    void this.refreshMediaPermission();
  }

  async openAccessibilitySettings(): Promise<void> {
    await this.host.runTabAction("media", () => this.host.invoke("open_system_media_control_settings"));
    await this.refreshMediaPermission();
  }

  async grantMediaPermission(): Promise<void> {
    if (this.permissionGranted()) {
      await this.openAccessibilitySettings();
      return;
    }
    await this.host.runTabAction("media", () => this.host.invoke("request_system_media_control_permission"));
    await this.refreshMediaPermission();
    const status = this.state.mediaPermission;
    if (status?.available === true && status.granted !== true && !this.host.left) {
      this.pollMediaPermission();
      await this.openAccessibilitySettings();
    }
  }

  async resetMediaGrant(): Promise<void> {
    await this.host.runTabAction("media", () => this.host.invoke("reset_system_media_control_permission"));
    await this.refreshMediaPermission();
    await this.openAccessibilitySettings();
    if (!this.host.left) this.pollMediaPermission();
  }

  pollMediaPermission(): void {
    this.stopMediaPermissionPoll();
    let reads = 0;
    const stop = this.host.lifetime.every(MEDIA_PERMISSION_POLL_MS, () => {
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
