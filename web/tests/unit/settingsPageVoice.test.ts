import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { levelPercentile, meterPosition, roundToStep } from "../../pages/settings/tabs/calibration";
import { createPageFixture, flush, mountPage, settingsRecord, type PageFixture } from "./settingsPageFixture";

beforeEach(() => useFakeClock());
afterEach(() => restoreClock());

async function readyPage(record: Record<string, unknown> = settingsRecord({ microphoneInputVolume: 70 })): Promise<PageFixture> {
  const fixture = createPageFixture({ record });
  fixture.core.answer("set_system_input_volume", (args: { request?: { volumePercent?: number } }) => ({
    available: true,
    volumePercent: Math.min(100, args.request?.volumePercent ?? 0),
    detail: "Using the sound server's input volume",
  }));
  await mountPage(fixture);
  fixture.page.selectTab("voice");
  await flush();
  fixture.core.calls.length = 0;
  return fixture;
}

/**
 * Levels (page scale) the core reports: the noise level while the room is
 * measured, then the voice level for the first 2.4 s of the voice sample (24
 * of its 32 samples) and the peak level after. Timed, so the shell's level
 * poll reading the same command does not shift the script.
 */
function scriptLevels(fixture: PageFixture, noise: number, voice: number, peak: number): void {
  let voiceStartedAt: number | undefined;
  fixture.core.answer("get_recent_audio_level", () => {
    if (fixture.state.voice.calibrationStatus !== "Measuring voice") return { rms: noise / 100 };
    voiceStartedAt ??= Date.now();
    return { rms: (Date.now() - voiceStartedAt < 2400 ? voice : peak) / 100 };
  });
}

async function calibrate(fixture: PageFixture): Promise<void> {
  const running = fixture.page.voiceTab.calibrate();
  await vi.advanceTimersByTimeAsync(5000);
  await running;
}

const triggers = (fixture: PageFixture) => {
  const { vadStartLevel, vadStopLevel, interruptStartLevel, microphoneInputVolume } = fixture.page.values;
  return { vadStartLevel, vadStopLevel, interruptStartLevel, microphoneInputVolume };
};

describe("calibration", () => {
  const cases = [
    { name: "a normal voice", noise: 0.36, voice: 3.9, peak: 5.2, mic: 70, reported: undefined, expected: { vadStartLevel: 1.5, vadStopLevel: 0.65, interruptStartLevel: 3.9, microphoneInputVolume: 70 } },
    { name: "a loud voice halves the volume", noise: 1, voice: 15, peak: 24, mic: 70, reported: undefined, expected: { vadStartLevel: 2.85, vadStopLevel: 1.2, interruptStartLevel: 9, microphoneInputVolume: 35 } },
    { name: "a loud voice scaled by the volume read back", noise: 1, voice: 15, peak: 24, mic: 70, reported: 40, expected: { vadStartLevel: 3.25, vadStopLevel: 1.35, interruptStartLevel: 10.3, microphoneInputVolume: 40 } },
    { name: "a loud voice at the lowest volume", noise: 1, voice: 15, peak: 24, mic: 10, reported: undefined, expected: { vadStartLevel: 5.7, vadStopLevel: 2.4, interruptStartLevel: 18, microphoneInputVolume: 10 } },
  ];

  it.each(cases)("$name", async ({ noise, voice, peak, mic, reported, expected }) => {
    const fixture = await readyPage(settingsRecord({ microphoneInputVolume: mic }));
    scriptLevels(fixture, noise, voice, peak);
    if (reported !== undefined) fixture.core.answer("set_system_input_volume", { available: true, volumePercent: reported, detail: "" });
    await calibrate(fixture);
    expect(triggers(fixture)).toEqual(expected);
    expect(fixture.state.voice.calibrationStatus).toBe(`Calibration applied · input ${expected.microphoneInputVolume}%`);
    expect(fixture.page.toast.get()).toEqual({ text: "Voice calibration applied. Save settings to keep it.", kind: "success" });
    const volumeSets = fixture.core.argsOf("set_system_input_volume");
    expect(volumeSets).toEqual(expected.microphoneInputVolume === mic && reported === undefined ? [] : [{ request: { volumePercent: 35 } }]);
    expect(fixture.core.commands().at(-1)).toBe("stop_listening");
    expect(fixture.core.argsOf("get_recent_audio_level").length).toBeGreaterThanOrEqual(46);
  });

  it("keeps the levels unscaled and the volume as it was when setting the volume fails", async () => {
    const fixture = await readyPage();
    scriptLevels(fixture, 1, 15, 24);
    fixture.core.fail("set_system_input_volume", "pactl set-source-volume failed: no such source");
    await calibrate(fixture);
    expect(triggers(fixture)).toEqual({ vadStartLevel: 5.7, vadStopLevel: 2.4, interruptStartLevel: 18, microphoneInputVolume: 70 });
    expect(fixture.state.voice.systemVolumeAvailable).toBe(false);
    expect(fixture.state.voice.systemVolumeDetail).toBe("pactl set-source-volume failed: no such source");
  });

  it("changes nothing for a voice too quiet to tell from the room", async () => {
    const fixture = await readyPage();
    scriptLevels(fixture, 0.3, 0.5, 0.5);
    const before = triggers(fixture);
    await calibrate(fixture);
    expect(triggers(fixture)).toEqual(before);
    expect(fixture.state.voice.calibrationStatus).toBe("Voice sample was too quiet");
    expect(fixture.page.toast.get()).toEqual({ text: "Calibration needs a clearer voice sample.", kind: "error" });
  });

  it("reports a failed level read and stops the microphone it started", async () => {
    const fixture = await readyPage();
    fixture.core.fail("get_recent_audio_level", "audio level lock poisoned");
    await fixture.page.voiceTab.calibrate();
    expect(fixture.state.voice.calibrationStatus).toBe("Calibration failed");
    expect(fixture.page.toast.get()).toEqual({ text: "audio level lock poisoned", kind: "error" });
    expect(fixture.core.commands().at(-1)).toBe("stop_listening");
    expect(fixture.page.micActionRunning()).toBe(false);
  });

  it("leaves a microphone that was already on running", async () => {
    const fixture = await readyPage();
    await fixture.page.toggleMicrophone();
    scriptLevels(fixture, 0.36, 3.9, 5.2);
    await calibrate(fixture);
    expect(fixture.core.argsOf("stop_listening")).toEqual([]);
    expect(fixture.page.micListening()).toBe(true);
  });

  it("ends at once when the page is left: microphone stopped, no volume or field change", async () => {
    const fixture = await readyPage();
    scriptLevels(fixture, 1, 15, 24);
    const before = triggers(fixture);
    const running = fixture.page.voiceTab.calibrate();
    await vi.advanceTimersByTimeAsync(2000);
    fixture.page.dispose();
    await running;
    await vi.advanceTimersByTimeAsync(5000);
    expect(triggers(fixture)).toEqual(before);
    expect(fixture.core.argsOf("set_system_input_volume")).toEqual([]);
    expect(fixture.core.commands().at(-1)).toBe("stop_listening");
  });

  it("rounds halves up and takes nearest-rank percentiles", () => {
    expect(roundToStep(0.35, 0.1)).toBe(0.4);
    expect(roundToStep(1.482, 0.05)).toBe(1.5);
    expect(levelPercentile([], 0.9)).toBe(0);
    expect(levelPercentile([3, Number.NaN, 1, 2], 0.5)).toBe(2);
    expect(levelPercentile([1, 2, 3, 4], 0.5)).toBe(3);
    expect([1, 5, 10, 40].map((level) => Math.round(meterPosition(level) * 10) / 10)).toEqual([43.3, 68.2, 79.2, 100]);
  });
});

describe("the microphone volume", () => {
  it("sets a stored volume at load and takes the one the core reads back", async () => {
    const fixture = createPageFixture({ record: settingsRecord({ microphoneInputVolume: 120 }) });
    fixture.core.answer("set_system_input_volume", { available: true, volumePercent: 100, detail: "Using the sound server's input volume" });
    await mountPage(fixture);
    expect(fixture.core.argsOf("set_system_input_volume")).toEqual([{ request: { volumePercent: 120 } }]);
    expect(fixture.page.values.microphoneInputVolume).toBe(100);
    expect(fixture.page.toast.get().text).toBe("");
  });

  it("reads the system volume when none is stored, without setting it", async () => {
    const fixture = createPageFixture({ record: settingsRecord({ microphoneInputVolume: null }) });
    await mountPage(fixture);
    expect(fixture.core.argsOf("set_system_input_volume")).toEqual([]);
    expect(fixture.page.values.microphoneInputVolume).toBe(64);
    expect(fixture.state.voice.systemVolumeAvailable).toBe(true);
  });

  it("toasts the slider's volume, or the error", async () => {
    const fixture = await readyPage();
    fixture.page.setField("microphoneInputVolume", 55);
    await fixture.page.voiceTab.applyMicrophoneVolume();
    expect(fixture.page.toast.get()).toEqual({ text: "Microphone input volume set to 55%.", kind: "success" });
    fixture.core.fail("set_system_input_volume", "failed to set input volume: pactl not found");
    await fixture.page.voiceTab.applyMicrophoneVolume();
    expect(fixture.page.toast.get()).toEqual({ text: "failed to set input volume: pactl not found", kind: "error" });
    expect(fixture.state.voice.systemVolumeAvailable).toBe(false);
  });
});

describe("the spoken language", () => {
  it("takes a typed language the provider offers and shows its label on leaving", async () => {
    const fixture = await readyPage(settingsRecord({ conversationLocale: "en-US" }));
    expect(fixture.state.voice.languageSearchText).toBe("English (en-US)");
    fixture.page.voiceTab.languageTyped("Korean");
    expect(fixture.page.values.conversationLocale).toBe("ko-KR");
    expect(fixture.state.voice.languageSearchText).toBe("Korean (ko-KR)");
    fixture.page.voiceTab.languageTyped("kor");
    expect(fixture.page.values.conversationLocale).toBe("ko-KR");
    fixture.page.voiceTab.languageFieldLeft();
    expect(fixture.state.voice.languageSearchText).toBe("Korean (ko-KR)");
  });

  it("turns a locale the provider does not offer into auto", async () => {
    const fixture = await readyPage(settingsRecord({ conversationLocale: "xx-XX" }));
    expect(fixture.page.values.conversationLocale).toBe("auto");
    expect(fixture.state.voice.languageSearchText).toBe("Auto detect / multilingual (auto)");
  });
});

describe("the media permission", () => {
  it("polls after Grant until the permission is granted", async () => {
    const fixture = await readyPage();
    let granted = false;
    fixture.core
      .answer("get_system_media_control_permission_status", () => ({ platform: "linux", available: true, granted, detail: "" }))
      .answer("request_system_media_control_permission", { platform: "linux", attempted: true, detail: "requested" })
      .answer("open_system_media_control_settings", { platform: "linux", attempted: false, detail: "failed to open privacy settings" });
    await fixture.page.voiceTab.grantMediaPermission();
    expect(fixture.page.outputOf("voice").result).toContain("failed to open privacy settings");
    const reads = () => fixture.core.argsOf("get_system_media_control_permission_status").length;
    const afterGrant = reads();
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads()).toBe(afterGrant + 2);
    granted = true;
    await vi.advanceTimersByTimeAsync(1500);
    expect(fixture.state.voice.mediaPermission?.granted).toBe(true);
    await vi.advanceTimersByTimeAsync(6000);
    expect(reads()).toBe(afterGrant + 3);
  });

  it("reads at most 20 times a poll", async () => {
    const fixture = await readyPage();
    fixture.page.voiceTab.pollMediaPermission();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fixture.core.argsOf("get_system_media_control_permission_status")).toHaveLength(20);
  });

  it("shows a failed read in the Voice slot and keeps the card", async () => {
    const fixture = await readyPage();
    const before = fixture.state.voice.mediaPermission;
    fixture.core.fail("get_system_media_control_permission_status", "permission read failed");
    await fixture.page.voiceTab.refreshMediaPermission();
    expect(fixture.page.outputOf("voice").error).toBe("permission read failed");
    expect(fixture.state.voice.mediaPermission).toEqual(before);
  });
});
