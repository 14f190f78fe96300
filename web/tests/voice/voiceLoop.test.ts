import { describe, expect, it } from "vitest";
import { createFakeCore, settingsRecord } from "./fakeCore";
import { fakeClockPerTest, armedLoop, createLoop, holdLevel, settle, type LoopFixture } from "./loopFixture";

const isPoll = (command: string) => command === "get_recent_audio_level";

let fixture: LoopFixture | undefined;
fakeClockPerTest(() => {
  fixture?.dispose();
  fixture = undefined;
});

describe("starting the voice chat", () => {
  it("loads, saves, starts the server, the microphone and the shortcut, then arms", async () => {
    const core = createFakeCore(settingsRecord({ pauseOtherMediaOnSpeech: true, microphoneInputVolume: 150 }));
    fixture = await armedLoop(core);
    const sent = core.calls.filter((call) => !isPoll(call.command));
    expect(sent.map((call) => call.command)).toEqual([
      "load_provider_settings",
      "set_system_input_volume",
      "load_provider_settings",
      "save_provider_settings",
      "start_callback_server",
      "start_listening",
      "clear_captured_audio",
      "register_push_to_talk_shortcut",
      "pause_other_media",
      "clear_captured_audio",
      "push_to_talk",
    ]);
    expect(core.argsOf("set_system_input_volume")[0]).toEqual({ request: { volumePercent: 150 } });
    expect(core.argsOf("start_callback_server")[0]).toEqual({ replySecret: "reply-secret", preferredPort: 8645 });
    expect(core.argsOf("register_push_to_talk_shortcut")[0]).toEqual({ request: { shortcut: "CommandOrControl+Shift+Backslash" } });
    expect(core.argsOf("pause_other_media")[0]).toEqual({ request: { allowMediaKeyFallback: false } });
    expect(core.argsOf("push_to_talk")[0]).toEqual({ down: true, seedPreRoll: false });
    const saved = core.argsOf("save_provider_settings")[0].settings as Record<string, unknown>;
    expect(saved.themeMode).toBe("dark");
    const { state } = fixture.loop;
    expect(state).toMatchObject({ chatActive: true, speakMode: true, gateOpen: true, gateState: "armed", busyAction: "" });
  });

  it("starts without the shortcut when it cannot be registered, and says so", async () => {
    const core = createFakeCore().fail("register_push_to_talk_shortcut", "failed to register shortcut: taken");
    fixture = await armedLoop(core);
    expect(fixture.activity).toContainEqual(["Hotkey", "Voice shortcut is unavailable: failed to register shortcut: taken"]);
    expect(fixture.loop.state.chatActive).toBe(true);
  });

  it("stops at a callback server that cannot start and offers Retry", async () => {
    const core = createFakeCore().fail("start_callback_server", "failed to bind callback server on 127.0.0.1:8645-8654");
    fixture = await armedLoop(core);
    expect(core.commands()).not.toContain("start_listening");
    expect(fixture.loop.state).toMatchObject({
      chatActive: false,
      startAttempted: true,
      errorText: "failed to bind callback server on 127.0.0.1:8645-8654",
    });
  });

  it("asks the keyring once per press of Retry while its unlock prompt is dismissed", async () => {
    const locked =
      "failed to read provider secrets from Secret Service: the keyring is locked: its unlock prompt was dismissed or could not be shown";
    const core = createFakeCore(settingsRecord({ replySecret: "" })).fail("load_provider_settings", locked);
    fixture = createLoop(core);
    await fixture.loop.mount();
    await fixture.loop.pageReady();
    const loadsBefore = core.argsOf("load_provider_settings").length;
    await fixture.loop.retryVoiceChat();
    await settle();
    expect(core.argsOf("load_provider_settings")).toHaveLength(loadsBefore + 1);
    expect(core.commands()).not.toContain("start_callback_server");
    expect(fixture.loop.state).toMatchObject({ chatActive: false, errorText: locked });
  });

  it("reports a browser preview and sends nothing without the desktop bridge", async () => {
    const core = createFakeCore();
    fixture = createLoop(core, { hasBridge: false });
    await fixture.loop.mount();
    await fixture.loop.pageReady();
    expect(core.calls).toEqual([]);
    expect(core.listenerCount()).toBe(0);
    expect(fixture.loop.state.statusText).toContain("Desktop runtime is unavailable in this browser preview.");
  });

  it("sends pause_other_media once when Speak mode is toggled on twice within 2,500 ms", async () => {
    fixture = await armedLoop(createFakeCore(settingsRecord({ pauseOtherMediaOnSpeech: true })));
    await fixture.loop.toggleSpeakMode();
    await settle(1000);
    await fixture.loop.toggleSpeakMode();
    await settle();
    expect(fixture.core.argsOf("pause_other_media")).toHaveLength(1);
  });
});

describe("voice detection", () => {
  // Levels in page units, held in steps; the defaults: start 0.5, stop 0.25, factor 0.45, delay 2,000 ms.
  const cases: Array<{ name: string; steps: Array<[number, number]>; submitted: boolean; state?: string }> = [
    { name: "a level equal to the start level starts speech", steps: [[0.5, 300]], submitted: false, state: "capturing" },
    { name: "a level just below the start level stays armed", steps: [[0.49, 600]], submitted: false, state: "armed" },
    { name: "speech then silence for the delay is submitted", steps: [[3, 800], [0.1, 2600]], submitted: true },
    { name: "a level equal to the end threshold's floor counts as silence", steps: [[3, 800], [0.25, 2600]], submitted: true },
    { name: "a level just above the end threshold keeps capturing", steps: [[3, 800], [0.26, 2600]], submitted: false, state: "capturing" },
    { name: "silence shorter than the delay is not submitted", steps: [[3, 800], [0.1, 1700]], submitted: false, state: "capturing" },
  ];
  it.each(cases)("$name", async ({ steps, submitted, state }) => {
    fixture = await armedLoop();
    for (const [level, ms] of steps) await holdLevel(fixture, level, ms);
    const closed = fixture.core.argsOf("push_to_talk").some((args) => args.down === false);
    expect(closed).toBe(submitted);
    if (state) expect(fixture.loop.state.gateState).toBe(state);
  });

  it("counts a stale level as silence and submits a short sound after the 450 ms minimum", async () => {
    fixture = await armedLoop();
    fixture.core.emit("audio.level", { rms: 0.03 });
    fixture.core.answer("get_recent_audio_level", () => new Promise(() => {}));
    await settle(100);
    expect(fixture.loop.state.speechActive).toBe(true);
    // No level arrives any more: after 500 ms the last one counts as 0.
    await settle(2000);
    expect(fixture.core.argsOf("push_to_talk").some((args) => args.down === false)).toBe(false);
    await settle(900);
    expect(fixture.core.argsOf("push_to_talk").at(-1)).toEqual({ down: false, seedPreRoll: false });
    expect(fixture.core.commands()).toContain("transcribe_captured_audio_elevenlabs");
  });

  it("submits an utterance that reaches the maximum length with the message", async () => {
    fixture = await armedLoop(createFakeCore(settingsRecord({ maxSpeechLengthMs: 30000 })));
    await holdLevel(fixture, 3, 29_900);
    expect(fixture.core.argsOf("push_to_talk").some((args) => args.down === false)).toBe(false);
    await holdLevel(fixture, 3, 200);
    expect(fixture.core.argsOf("push_to_talk").some((args) => args.down === false)).toBe(true);
    expect(fixture.statuses).toContain("Max speech length reached (30s). Sending captured speech.");
  });

  it("in interrupted mode ignores 350 ms, starts at 0.3 and closes after 2,500 ms without speech", async () => {
    fixture = await armedLoop();
    const { state } = fixture.loop;
    state.interrupted = true;
    state.interruptedAt = Date.now();
    await holdLevel(fixture, 0.35, 300);
    expect(state.speechActive).toBe(false);
    expect(state.gateState).toBe("interrupted - listening");
    await holdLevel(fixture, 0.35, 200);
    expect(state.speechActive).toBe(true);

    state.speechActive = false;
    state.interruptedAt = Date.now();
    await holdLevel(fixture, 0.1, 2600);
    expect(fixture.core.argsOf("push_to_talk").at(-1)).toEqual({ down: false, seedPreRoll: false });
    expect(fixture.core.commands()).not.toContain("transcribe_captured_audio_elevenlabs");
    const opensBefore = fixture.core.argsOf("push_to_talk").filter((args) => args.down).length;
    await settle(1250);
    expect(fixture.core.argsOf("push_to_talk").filter((args) => args.down).length).toBe(opensBefore + 1);
  });
});

