import { describe, expect, it } from "vitest";
import { voiceStateOf } from "../../pages/conversation/loop/stage";
import { createFakeCore } from "./fakeCore";
import { fakeClockPerTest, armedLoop, settle, type LoopFixture } from "./loopFixture";

let fixture: LoopFixture | undefined;
fakeClockPerTest(() => {
  fixture?.dispose();
  fixture = undefined;
});

describe("the held shortcut record", () => {
  it("is the registration's result, then the last shortcut event", async () => {
    fixture = await armedLoop();
    expect(fixture.loop.state.shortcut).toEqual({ shortcut: "CommandOrControl+Shift+Backslash", registered: true });
    fixture.core.emit("hotkey.push_to_talk", { shortcut: "CommandOrControl+Shift+Backslash", pressed: true });
    expect(fixture.loop.state.shortcut).toEqual({ shortcut: "CommandOrControl+Shift+Backslash", pressed: true });
  });

  it("is cleared when a later registration fails, so no unregistered shortcut is shown", async () => {
    const core = createFakeCore();
    fixture = await armedLoop(core);
    expect(fixture.loop.state.shortcut).not.toBeNull();
    core.fail("register_push_to_talk_shortcut", "failed to register shortcut: taken");
    fixture.loop.state.errorText = "provoked";
    await fixture.loop.retryVoiceChat();
    expect(fixture.loop.state.chatActive).toBe(true);
    expect(fixture.loop.state.shortcut).toBeNull();
  });
});

describe("the level poll", () => {
  it("sends no new read while one is unanswered, and resumes once it is answered", async () => {
    const core = createFakeCore();
    fixture = await armedLoop(core);
    const reads = () => core.argsOf("get_recent_audio_level").length;
    const pending = core.defer("get_recent_audio_level");
    const before = reads();
    await settle(80 * 10);
    expect(reads()).toBe(before + 1);
    core.answer("get_recent_audio_level", { rms: 0.02 });
    pending[0].resolve({ rms: 0.01 });
    await settle(80 * 3);
    expect(reads()).toBe(before + 4);
    expect(fixture.loop.state.inputRms).toBe(0.02);
  });

  it("keeps polling after a failed read", async () => {
    const core = createFakeCore();
    fixture = await armedLoop(core);
    const pending = core.defer("get_recent_audio_level");
    await settle(80);
    const reads = core.argsOf("get_recent_audio_level").length;
    core.answer("get_recent_audio_level", { rms: 0.03 });
    pending[0].reject("audio level lock poisoned");
    await settle(80 * 2);
    expect(core.argsOf("get_recent_audio_level").length).toBe(reads + 2);
  });
});

describe("a microphone the sound server takes away while the loop waits for speech", () => {
  it("shows as lost from the next level read, and as back once the core reopened it", async () => {
    const core = createFakeCore();
    fixture = await armedLoop(core);
    expect(fixture.loop.state.micStatus?.listening).toBe(true);

    core.answer("get_recent_audio_level", { rms: 0, microphoneLost: true });
    await settle(80 * 2);
    expect(fixture.loop.state.micStatus?.listening).toBe(false);
    expect(voiceStateOf(fixture.loop.state, true).label).toBe("Microphone lost");

    core.answer("get_recent_audio_level", { rms: 0.02 });
    await settle(80 * 2);
    expect(fixture.loop.state.micStatus?.listening).toBe(true);
    expect(voiceStateOf(fixture.loop.state, true).label).not.toBe("Microphone lost");
  });
});
