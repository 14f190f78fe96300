import { describe, expect, it } from "vitest";
import { createFakeCore, settingsRecord } from "./fakeCore";
import { fakeClockPerTest, armedLoop, createLoop, settle, type LoopFixture } from "./loopFixture";

let fixture: LoopFixture | undefined;
fakeClockPerTest(() => {
  fixture?.dispose();
  fixture = undefined;
});

async function activeSilenced(core = createFakeCore()): Promise<LoopFixture> {
  const started = createLoop(core);
  await started.loop.mount();
  await started.loop.pageReady();
  await started.loop.retryVoiceChat();
  await settle();
  return started;
}

describe("the capture gate", () => {
  it("stays closed when Silence comes while an opening awaits its commands", async () => {
    const core = createFakeCore();
    fixture = await activeSilenced(core);
    const clears = core.defer("clear_captured_audio");
    const toggled = fixture.loop.toggleSpeakMode();
    await settle();
    const silenced = fixture.loop.toggleSpeakMode();
    clears.forEach((clear) => clear.resolve({}));
    await settle();
    await Promise.all([toggled, silenced]);
    expect(core.argsOf("push_to_talk").some((args) => args.down === true)).toBe(false);
    expect(fixture.loop.state).toMatchObject({ gateOpen: false, speakMode: false, gateState: "silenced" });
  });

  it("closes a gate whose opening was already sent when Silence comes", async () => {
    const core = createFakeCore();
    fixture = await activeSilenced(core);
    const pushes = core.defer("push_to_talk");
    const toggled = fixture.loop.toggleSpeakMode();
    await settle();
    const silenced = fixture.loop.toggleSpeakMode();
    await settle();
    pushes.forEach((push) => push.resolve({}));
    await settle();
    pushes.forEach((push) => push.resolve({}));
    await settle();
    await Promise.all([toggled, silenced]);
    expect(core.argsOf("push_to_talk").map((args) => args.down)).toEqual([true, false]);
    expect(fixture.loop.state.gateOpen).toBe(false);
  });

  it("leaving the page during an opening leaves capture off and sends nothing more", async () => {
    const core = createFakeCore(settingsRecord({ elevenlabsSttInputMode: "realtime" }));
    fixture = await activeSilenced(core);
    const clears = core.defer("clear_captured_audio");
    void fixture.loop.toggleSpeakMode();
    await settle();
    fixture.dispose();
    clears.forEach((clear) => clear.resolve({}));
    await settle(5000);
    expect(core.argsOf("push_to_talk").map((args) => args.down)).toEqual([false]);
    expect(core.commands()).not.toContain("transcribe_live_audio_elevenlabs");
    fixture = undefined;
  });

  it("opens on a shortcut press outside Speak mode and transcribes on release", async () => {
    const core = createFakeCore();
    fixture = await activeSilenced(core);
    core.emit("hotkey.push_to_talk", { shortcut: "CommandOrControl+Shift+Backslash", pressed: true });
    await settle();
    expect(fixture.loop.state.gateOpen).toBe(true);
    core.emit("hotkey.push_to_talk", { shortcut: "CommandOrControl+Shift+Backslash", pressed: false });
    await settle();
    expect(core.commands()).toContain("transcribe_captured_audio_elevenlabs");
    expect(core.argsOf("send_hermes_test_turn")).toHaveLength(1);
  });

  it("re-arms after a shortcut release in Speak mode whose turn gave no transcript", async () => {
    const core = createFakeCore().answer("transcribe_captured_audio_elevenlabs", { transcript: "" });
    fixture = await armedLoop(core);
    core.emit("hotkey.push_to_talk", { pressed: true });
    core.emit("hotkey.push_to_talk", { pressed: false });
    await settle();
    expect(fixture.statuses).toContain("No transcript was returned for the captured speech.");
    const opens = () => core.argsOf("push_to_talk").filter((args) => args.down).length;
    const before = opens();
    core.emit("audio.level", { rms: 0.02 });
    await settle();
    expect(opens()).toBe(before + 1);
  });

  it("keeps the gate closed on a shortcut press while a reply is awaited", async () => {
    const core = createFakeCore();
    fixture = await activeSilenced(core);
    fixture.loop.state.awaitingReply = true;
    core.emit("hotkey.push_to_talk", { pressed: true });
    await settle();
    expect(fixture.loop.state.gateOpen).toBe(false);
    expect(fixture.statuses).toContain("Voice input is paused while Hermes is preparing a reply.");
  });
});

describe("the Space key", () => {
  const press = (target: EventTarget, init: KeyboardEventInit & { target?: { tagName: string } } = {}) => {
    const { target: origin, ...keys } = init;
    const event = Object.assign(new Event("keydown", { cancelable: true }), { code: "Space", repeat: false, metaKey: false, ctrlKey: false, altKey: false, ...keys });
    if (origin) Object.defineProperty(event, "target", { value: origin });
    target.dispatchEvent(event);
    return event;
  };
  const cases: Array<[string, KeyboardEventInit & { target?: { tagName: string } }, boolean]> = [
    ["a plain press toggles", {}, true],
    ["Shift may be held", { shiftKey: true }, true],
    ["Ctrl blocks", { ctrlKey: true }, false],
    ["Meta blocks", { metaKey: true }, false],
    ["Alt blocks", { altKey: true }, false],
    ["an auto-repeat is ignored", { repeat: true }, false],
    ["another key is ignored", { code: "Enter" }, false],
    ["typing into the composer is ignored", { target: { tagName: "INPUT" } }, false],
    ["a textarea is ignored", { target: { tagName: "TEXTAREA" } }, false],
  ];
  it.each(cases)("%s", async (_name, init, toggles) => {
    fixture = await activeSilenced();
    await fixture.loop.pageReady();
    const event = press(fixture.keyTarget, init);
    await settle();
    expect(fixture.loop.state.speakMode).toBe(toggles);
    expect(event.defaultPrevented).toBe(toggles);
  });

  it("does not toggle while a turn is posting", async () => {
    fixture = await activeSilenced();
    fixture.loop.state.busyAction = "turn";
    press(fixture.keyTarget);
    await settle();
    expect(fixture.loop.state.speakMode).toBe(false);
  });
});
