import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { friendlyElevenLabsError } from "../../pages/settings/tabs/voiceCatalog";
import { createPageFixture, flush, mountPage, settingsRecord, type PageFixture } from "./settingsPageFixture";

beforeEach(() => useFakeClock());
afterEach(() => restoreClock());

const VOICES = [
  { voiceId: "voice-1", name: "Aria", category: "premade", description: "calm", previewUrl: null },
  { voiceId: "voice-2", name: "Brian", category: "", description: "", previewUrl: null },
];
const PERMISSION_ERROR =
  'ElevenLabs voices returned HTTP 401: {"detail":{"status":"missing_permissions","message":"The API key is missing the permission voices_read"}}';

async function elevenLabsTab(record = settingsRecord()): Promise<PageFixture> {
  const fixture = createPageFixture({ record });
  fixture.core.answer("list_elevenlabs_voices", { voices: VOICES, totalCount: 2, hasMore: false });
  await mountPage(fixture);
  fixture.page.selectTab("elevenlabs");
  await vi.advanceTimersByTimeAsync(350);
  await flush();
  fixture.core.calls.length = 0;
  return fixture;
}

describe("voice search", () => {
  it("sends one request 350 ms after the last keystroke, with the trimmed text", async () => {
    const { page, core, state } = await elevenLabsTab();
    const answers = core.defer("list_elevenlabs_voices");
    for (const text of ["a", "ar", "ari", " aria "]) {
      page.picker.searchTyped(text);
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(core.argsOf("list_elevenlabs_voices")).toEqual([]);
    await vi.advanceTimersByTimeAsync(150);
    expect(state.picker.note).toBe('Searching "aria"...');
    expect(state.picker.loading).toBe(true);
    answers[0].resolve({ voices: VOICES });
    await flush();
    expect(core.argsOf("list_elevenlabs_voices")).toEqual([{ request: { apiKey: "el-key", search: "aria", pageSize: 50 } }]);
    expect(state.picker.note).toBe("2 listed voices available");
    expect(state.picker.loading).toBe(false);
  });

  it("drops an answer to an older request that arrives after a newer one", async () => {
    const { page, core, state } = await elevenLabsTab();
    const answers = core.defer("list_elevenlabs_voices");
    page.picker.searchTyped("ar");
    await vi.advanceTimersByTimeAsync(350);
    page.picker.searchTyped("br");
    await vi.advanceTimersByTimeAsync(350);
    answers[1].resolve({ voices: [VOICES[1]] });
    await flush();
    answers[0].resolve({ voices: VOICES });
    await flush();
    expect(state.picker.voices.map((voice) => voice.name)).toEqual(["Brian"]);
    expect(state.picker.loading).toBe(false);
  });

  it("asks nothing without a key, and stops waiting when the tab is left", async () => {
    const { page, core, state } = await elevenLabsTab();
    page.setField("elevenlabsApiKey", "  ");
    expect(state.picker.voices).toEqual([]);
    expect(state.picker.note).toBe("Enter an ElevenLabs API key to search voices");
    page.setField("elevenlabsApiKey", "el-key-2");
    page.selectTab("general");
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.argsOf("list_elevenlabs_voices")).toEqual([]);
  });

  it("switches to direct voice id entry when the key lacks voices_read", async () => {
    const { page, core, state } = await elevenLabsTab(settingsRecord({ elevenlabsVoiceId: "" }));
    core.fail("list_elevenlabs_voices", PERMISSION_ERROR);
    core.fail("get_elevenlabs_voice", PERMISSION_ERROR);
    page.picker.searchTyped("x");
    await vi.advanceTimersByTimeAsync(350);
    await flush();
    expect(state.picker.note).toBe("Voice catalog permission missing");
    expect(state.picker.mode).toBe("custom");
    expect(page.values.elevenlabsVoiceId).toBe("21m00Tcm4TlvDq8ikWAM");
    expect(state.picker.selected).toEqual({ voiceId: "21m00Tcm4TlvDq8ikWAM", name: "Direct voice ID" });
    expect(page.outputOf("elevenlabs").error).toBe(friendlyElevenLabsError(PERMISSION_ERROR));
    expect(page.outputOf("elevenlabs").error).toContain("Enable voices_read to search voices");
  });

  it("words permission errors for the user and leaves others as they are", () => {
    expect(friendlyElevenLabsError("HTTP 401: missing_permissions text_to_speech")).toMatch(/^ElevenLabs API key is missing a required permission\./);
    expect(friendlyElevenLabsError("failed to reach ElevenLabs")).toBe("failed to reach ElevenLabs");
  });
});

describe("the combobox", () => {
  it("moves the highlight within the options and chooses by Enter", async () => {
    const { page, state } = await elevenLabsTab();
    page.picker.focused();
    expect(page.picker.keyPressed("ArrowUp")).toBe(true);
    expect(state.picker.highlight).toBe(0);
    for (let press = 0; press < 4; press += 1) page.picker.keyPressed("ArrowDown");
    expect(state.picker.highlight).toBe(2);
    page.picker.keyPressed("Enter");
    expect(page.values.elevenlabsVoiceId).toBe("voice-2");
    expect(state.picker.mode).toBe("catalog");
    expect(state.picker.menuOpen).toBe(false);
    expect(page.picker.keyPressed("Enter")).toBe(false);
  });

  it("Enter on the first option chooses direct entry and moves the focus on", async () => {
    const { page, state } = await elevenLabsTab();
    let focused = false;
    page.picker.focused();
    page.picker.keyPressed("ArrowDown");
    page.picker.keyPressed("ArrowUp");
    expect(page.picker.keyPressed("Enter", () => (focused = true))).toBe(true);
    expect(state.picker.mode).toBe("custom");
    expect(state.picker.menuOpen).toBe(false);
    expect(focused).toBe(true);
  });

  it.each([
    ["with no search text, asks for nothing", "", 0],
    ["after a search, lists once more for the emptied text", "bri", 1],
  ])("a choice keeps the menu closed: %s", async (_name, typed, searchesAfterChoice) => {
    const { page, core, state } = await elevenLabsTab();
    page.picker.focused();
    if (typed) {
      page.picker.searchTyped(typed);
      await vi.advanceTimersByTimeAsync(350);
      await flush();
    }
    core.calls.length = 0;
    page.picker.chooseVoice(VOICES[1]);
    expect(state.picker.menuOpen).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    await flush();
    expect(core.argsOf("list_elevenlabs_voices")).toHaveLength(searchesAfterChoice);
    expect(state.picker.menuOpen).toBe(false);
    expect(state.picker.searchText).toBe("");
    page.picker.searchTyped("a");
    await vi.advanceTimersByTimeAsync(350);
    await flush();
    expect(state.picker.menuOpen).toBe(true);
  });
});

describe("voice lookup", () => {
  it("looks a typed voice id up 450 ms after the last change", async () => {
    const { page, core, state } = await elevenLabsTab();
    core.answer("get_elevenlabs_voice", { voiceId: "custom-9", name: "Nine", category: "cloned", description: "", previewUrl: null });
    page.picker.chooseDirectEntry();
    page.picker.voiceIdTyped("custom");
    await vi.advanceTimersByTimeAsync(300);
    page.picker.voiceIdTyped(" custom-9 ");
    await vi.advanceTimersByTimeAsync(449);
    expect(core.argsOf("get_elevenlabs_voice")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(core.argsOf("get_elevenlabs_voice")).toEqual([{ request: { apiKey: "el-key", voiceId: "custom-9" } }]);
    expect(state.picker.lookupStatus).toBe("Voice found");
    expect(page.picker.selectedCard()).toEqual({ empty: false, name: "Nine", lines: ["cloned", " custom-9 "] });
  });

  it("shows a failed lookup's friendly text and clears the selection", async () => {
    const { page, core, state } = await elevenLabsTab();
    core.fail("get_elevenlabs_voice", "ElevenLabs voice returned HTTP 404: voice_not_found");
    page.picker.voiceIdTyped("gone");
    await vi.advanceTimersByTimeAsync(450);
    await flush();
    expect(state.picker.lookupStatus).toBe("ElevenLabs voice returned HTTP 404: voice_not_found");
    expect(page.picker.selectedCard()).toEqual({ empty: false, name: "Custom voice ID", lines: ["gone"] });
  });

  it("drops a pending lookup once a listed voice is chosen", async () => {
    const { page, core, state } = await elevenLabsTab();
    core.answer("get_elevenlabs_voice", { voiceId: "typed", name: "Typed", category: "", description: "", previewUrl: null });
    page.picker.voiceIdTyped("typed");
    await vi.advanceTimersByTimeAsync(200);
    page.picker.chooseVoice(VOICES[0]);
    await vi.advanceTimersByTimeAsync(1000);
    await flush();
    expect(core.argsOf("get_elevenlabs_voice")).toEqual([]);
    expect(page.picker.selectedCard()).toEqual({ empty: false, name: "Aria", lines: ["voice-1"] });
    expect(state.picker.mode).toBe("catalog");
  });

  it("opens a stored empty voice id in direct entry with the default id", async () => {
    const fixture = createPageFixture({ record: settingsRecord({ elevenlabsVoiceId: "" }) });
    await mountPage(fixture);
    expect(fixture.state.picker.mode).toBe("custom");
    expect(fixture.page.values.elevenlabsVoiceId).toBe("21m00Tcm4TlvDq8ikWAM");
    expect(fixture.state.picker.selected?.name).toBe("Default ElevenLabs voice");
  });
});
