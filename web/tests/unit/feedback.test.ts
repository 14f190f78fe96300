import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { vi } from "vitest";
import { compactErrorText, errorMessageOf } from "../../shared/errors";
import { activityEntries, createActivityLog, shortenText, timeOfDay } from "../../shared/activity";
import { createErrorToaster, createToast } from "../../shared/toast";
import { createPageClock } from "../../shared/pageClock";
import { FAKE_START_MS, restoreClock, useFakeClock } from "../harness/fakeTime";

describe("compactErrorText", () => {
  const long = "x".repeat(300);
  it.each([
    [JSON.stringify({ message: "", detail: "gateway down" }), "gateway down"],
    [JSON.stringify({ error: "bad key", message: 3 }), "bad key"],
    [JSON.stringify({ status: "offline" }), "offline"],
    [JSON.stringify({ code: 5 }), JSON.stringify({ code: 5 })],
    [JSON.stringify(["message"]), JSON.stringify(["message"])],
    ['"just a string"', '"just a string"'],
    ["plain failure", "plain failure"],
    ["", "Check settings or retry"],
    [long, `${"x".repeat(117)}...`],
    ["y".repeat(120), "y".repeat(120)],
  ])("%j gives %j", (input, expected) => {
    expect(compactErrorText(input)).toBe(expected);
  });

  it("errorMessageOf reads error objects and the text of anything else", () => {
    expect(errorMessageOf(new Error("boom"))).toBe("boom");
    expect(errorMessageOf("failed to read")).toBe("failed to read");
    expect(errorMessageOf({ message: "shaped" })).toBe("shaped");
    expect(errorMessageOf(42)).toBe("42");
    expect(errorMessageOf(undefined)).toBe("");
  });
});

describe("activity log", () => {
  beforeEach(() => useFakeClock(new Date(2026, 0, 15, 14, 5, 9).getTime()));
  afterEach(restoreClock);

  it("adds trimmed, shortened entries with the local time and drops blanks", () => {
    const log = createActivityLog(undefined, () => 0.25);
    log.logActivity("Audio", "   ");
    log.logActivity("Agent", `  first\n\n  line\t${"z".repeat(200)}  `);
    const [entry] = log.get();
    expect(log.get()).toHaveLength(1);
    expect(entry.time).toBe("14:05:09");
    expect(entry.id).toBe(Date.now() + 0.25);
    expect(entry.summary).toHaveLength(182);
    expect(entry.summary.startsWith("first line zz")).toBe(true);
    expect(entry.summary.endsWith("...")).toBe(true);
  });

  it("keeps the newest 80 entries", () => {
    const log = createActivityLog();
    for (let index = 1; index <= 81; index++) log.logActivity("Voice", `entry ${index}`);
    const entries = log.get();
    expect(entries).toHaveLength(80);
    expect(entries[0].summary).toBe("entry 2");
    expect(entries[79].summary).toBe("entry 81");
    log.clear();
    expect(log.get()).toEqual([]);
  });

  it("shortens to n - 1 characters and an ellipsis", () => {
    expect(shortenText("a".repeat(200), 180)).toBe(`${"a".repeat(179)}...`);
    expect(shortenText("a".repeat(180), 180)).toBe("a".repeat(180));
    expect(timeOfDay(new Date(2026, 0, 1, 3, 4, 5).getTime())).toBe("03:04:05");
  });

  it.each([
    [activityEntries.microphoneVolumeFailed(JSON.stringify({ message: "denied" })), ["Audio", "Could not set microphone input volume: denied"]],
    [activityEntries.shortcutUnavailable(new Error("x".repeat(130))), ["Hotkey", `Voice shortcut is unavailable: ${"x".repeat(130)}`]],
    [activityEntries.realtimeSttFallback(""), ["STT", "Realtime STT fallback to captured audio"]],
    [activityEntries.realtimeSttFallback("socket closed"), ["STT", "Realtime STT fallback to captured audio: socket closed"]],
    [activityEntries.ttsBoostFailed(new Error("no context")), ["Audio", "Could not apply TTS output boost: no context"]],
    [activityEntries.echoGuardDecodeFailed("x".repeat(130)), ["Audio", `Echo guard could not decode TTS audio: ${"x".repeat(117)}...`]],
  ])("entry %#", (entry, expected) => {
    expect(entry).toEqual(expected);
  });
});

describe("toast and clock", () => {
  beforeEach(() => useFakeClock());
  afterEach(restoreClock);

  it("a toast lasts 4,200 ms from its last show", () => {
    const toast = createToast();
    toast.show("first");
    vi.advanceTimersByTime(3000);
    toast.show("second");
    vi.advanceTimersByTime(4199);
    expect(toast.get()).toEqual({ text: "second", kind: "error" });
    vi.advanceTimersByTime(1);
    expect(toast.get().text).toBe("");
    toast.show("third", "success");
    toast.clear();
    expect(toast.get().text).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("toasts each error text once, compacted, even after it was cleared between", () => {
    const shown: string[] = [];
    const toastError = createErrorToaster({ show: (text) => shown.push(text) });
    for (const errorText of ["boom", "", "boom", JSON.stringify({ detail: "down" }), "boom"]) toastError(errorText);
    expect(shown).toEqual(["boom", "down", "boom"]);
  });

  it("the page clock starts at mounting and moves in 250 ms steps with the timers", () => {
    const clock = createPageClock();
    const seen: number[] = [];
    const unsubscribe = clock.subscribe((value) => seen.push(value));
    clock.start();
    vi.advanceTimersByTime(600);
    expect(clock.get()).toBe(FAKE_START_MS + 500);
    clock.stop();
    vi.advanceTimersByTime(1000);
    expect(clock.get()).toBe(FAKE_START_MS + 500);
    expect(seen).toEqual([FAKE_START_MS, FAKE_START_MS + 250, FAKE_START_MS + 500]);
    unsubscribe();
  });
});
