import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createActivityLog } from "../../shared/activity";
import { createPageClock } from "../../shared/pageClock";
import { globalTimers } from "../../shared/timers";
import {
  MONITOR_OPEN_KEY,
  chipTone,
  createMonitorWatchers,
  keyLabel,
  readMonitorOpen,
  saveMonitorOpen,
  statusSummary,
  statusType,
  usageText,
  valueText,
  type MonitorWatchers,
} from "../../pages/conversation/loop/monitor";
import { createVoiceLoopState } from "../../pages/conversation/loop/state";
import { TTS_NOT_CONFIGURED_STATUS, VoiceLoop } from "../../pages/conversation/loop/VoiceLoop";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { createFakeCore, settingsRecord, type FakeCore } from "./fakeCore";
import { MemoryStorage, holdLevel, settle, type LoopFixture } from "./loopFixture";

const json = (value: unknown) => JSON.stringify(value, null, 2);

describe("type and summary of a status text", () => {
  const longText = `Voice chat ${"x".repeat(189)}`;
  it.each([
    {
      name: "the start_listening status of a 48 kHz mono device",
      text: json({ listening: true, pushToTalkDown: false, sampleRate: 48000, channels: 1, capturedSamples: 1234 }),
      type: "Audio",
      summary: "capture: 48000 Hz · 1 ch · 1234 samples",
    },
    {
      name: "a push_to_talk status without a format",
      text: json({ listening: true, pushToTalkDown: true, sampleRate: null, channels: null, capturedSamples: 0 }),
      type: "Audio",
      summary: "capture: 0 samples",
    },
    {
      name: "a capture record without any number",
      text: json({ sampleRate: null, channels: "two" }),
      type: "Audio",
      summary: "capture: none",
    },
    {
      name: "the callback server's info",
      text: json({ host: "127.0.0.1", port: 8645, healthUrl: "http://127.0.0.1:8645/health", replyUrl: "http://127.0.0.1:8645/reply" }),
      type: "System",
      summary: "host: 127.0.0.1 · port: 8645 · health url: http://127.0.0.1:8645/health · reply url: http://127.0.0.1:8645/reply",
    },
    {
      name: "a post result",
      text: json({ url: "http://127.0.0.1:8644/webhooks/orvane", status: 202, accepted: true, responsePreview: "accepted" }),
      type: "System",
      summary: "delivery: 202",
    },
    {
      name: "an agent reply with token usage",
      text: json({ kind: "final", turn_id: "voice-1", text: "Hi", usage: { input_tokens: 12, output_tokens: 3, total_tokens: 15 } }),
      type: "Response",
      summary: "usage: input 12, output 3, total 15",
    },
    {
      name: "an agent reply without usage",
      text: json({ kind: "final", turn_id: "voice-1", text: "Hi", usage: null }),
      type: "Response",
      summary: "usage: none",
    },
    {
      name: "usage under the prompt and completion names, no total",
      text: json({ usage: { prompt_tokens: 7, completion_tokens: 2 } }),
      type: "Response",
      summary: "usage: input 7, output 2",
    },
    {
      name: "usage as an object without counts",
      text: json({ usage: { cost: 1 } }),
      type: "Response",
      summary: "usage: {cost}",
    },
    {
      name: "usage as plain text",
      text: json({ usage: "n/a" }),
      type: "Response",
      summary: "usage: n/a",
    },
    {
      name: "a reply taken from the post's preview",
      text: json({ kind: "final", turn_id: "voice-1", text: "Inline" }),
      type: "System",
      summary: "kind: final · turn _id: voice-1 · text: Inline",
    },
    {
      name: "a transcript record",
      text: json({ transcript: "hello there", languageCode: "kor", audioBytes: 3200 }),
      type: "STT",
      summary: "transcript: hello there · language code: kor · audio bytes: 3200",
    },
    {
      name: "an agent delivery: only present, non-empty route and event count",
      text: json({ status: "accepted", route: "orvane", event: "", delivery_id: "d-9" }),
      type: "Agent",
      summary: "delivery: accepted · orvane · delivery d-9",
    },
    {
      name: "route and event both empty add no delivery item",
      text: json({ route: null, event: "" }),
      type: "Agent",
      summary: "route: none · event: none",
    },
    {
      name: "route and event joined by a slash",
      text: json({ route: "orvane", event: "push" }),
      type: "Agent",
      summary: "delivery: orvane / push",
    },
    {
      name: "nested values by the same rule, and the first four keys only",
      text: json({ payload: { detail: "", id: "p-1" }, items: [1], list: [1, 2], extra: { a: 1, b: 2, c: 3, d: 4, e: 5 }, fifth: 5 }),
      type: "System",
      summary: "payload: p-1 · items: 1 item · list: 2 items · extra: {a, b, c, d}",
    },
    {
      name: "a nested object's own text key",
      text: json({ response: { message: { text: "deep" } } }),
      type: "Response",
      summary: "response: deep",
    },
    { name: "an empty object", text: "{}", type: "System", summary: "Structured action result received." },
    {
      name: "a JSON array with line breaks",
      text: '[\n  "one",\n    "two"\n]',
      type: "System",
      summary: '[\n  "one",\n    "two"\n]',
    },
    { name: "a JSON number", text: "42", type: "System", summary: "42" },
    { name: "the ready text", text: "Voice chat is ready to start.", type: "Voice", summary: "Voice chat is ready to start." },
    { name: "an echo verdict", text: "Ignored speaker echo (0.91).", type: "Voice", summary: "Ignored speaker echo (0.91)." },
    { name: "a transcript message", text: "No transcript was returned.", type: "STT", summary: "No transcript was returned." },
    {
      name: "a reply time-out",
      text: "Timed out waiting for Hermes reply for typed-1.",
      type: "Response",
      summary: "Timed out waiting for Hermes reply for typed-1.",
    },
    { name: "anything else", text: "Hermes replied. TTS failed.", type: "System", summary: "Hermes replied. TTS failed." },
    { name: "broken JSON is plain text", text: '{"reply": ', type: "Response", summary: '{"reply": ' },
    { name: "200 characters", text: longText, type: "Voice", summary: longText },
  ])("$name", ({ text, type, summary }) => {
    expect(statusType(text)).toBe(type);
    expect(statusSummary(text)).toBe(summary);
  });

  it("leaves shortening to the log: 200 characters become 179 and an ellipsis, a JSON array one line", () => {
    const log = createActivityLog();
    const text = "a".repeat(200);
    log.logActivity(statusType(text), statusSummary(text));
    log.logActivity(statusType('[\n  "one",\n    "two"\n]'), statusSummary('[\n  "one",\n    "two"\n]'));
    expect(log.get().map((entry) => [entry.type, entry.summary])).toEqual([
      ["System", `${"a".repeat(179)}...`],
      ["System", '[ "one", "two" ]'],
    ]);
  });

  it.each([
    [undefined, "none"],
    [null, "none"],
    ["", "none"],
    [false, "false"],
    [0, "0"],
    [[], "0 items"],
    [{}, "{}"],
    [{ text: null, message: "", model: "m" }, "m"],
  ])("value text of %j is %s", (value, text) => {
    expect(valueText(value)).toBe(text);
  });

  it("usage text of a non-object is its value text", () => {
    expect(usageText([1, 2, 3])).toBe("3 items");
    expect(usageText({ input: 0, total: null, total_tokens: 9 })).toBe("input 0, total 9");
  });

  it.each([
    ["capturedSamples", "captured samples"],
    ["healthUrl", "health url"],
    ["turn_id", "turn _id"],
    ["delivery_id", "delivery _id"],
    ["HTTPStatus", "h t t p status"],
    ["plain", "plain"],
  ])("key label of %s is %s", (key, label) => {
    expect(keyLabel(key)).toBe(label);
  });

  it.each([
    ["ON", "ok"],
    ["recording", "ok"],
    ["capturing", "ok"],
    ["Transcribing", "ok"],
    ["interrupt pending", "warn"],
    ["interrupt listening", "warn"],
    ["interrupted - listening", "warn"],
    ["off", "idle"],
    ["standby", "idle"],
    ["armed", "idle"],
    ["echo guarded", "idle"],
  ])("the chip %s has the tone %s", (text, tone) => {
    expect(chipTone(text)).toBe(tone);
  });
});

describe("the monitoring panel's open flag", () => {
  const throwing = {
    getItem: () => {
      throw new Error("SecurityError");
    },
    setItem: () => {
      throw new Error("QuotaExceededError");
    },
    removeItem: () => {},
  };

  it("is open only for a stored true, and saves each change", () => {
    const storage = new MemoryStorage();
    expect(readMonitorOpen(storage)).toBe(false);
    saveMonitorOpen(storage, true);
    expect(storage.items.get(MONITOR_OPEN_KEY)).toBe("true");
    expect(readMonitorOpen(storage)).toBe(true);
    saveMonitorOpen(storage, false);
    expect(readMonitorOpen(storage)).toBe(false);
    storage.items.set(MONITOR_OPEN_KEY, "yes");
    expect(readMonitorOpen(storage)).toBe(false);
  });

  it("starts closed and ignores saving when storage throws", () => {
    expect(readMonitorOpen(throwing)).toBe(false);
    expect(() => saveMonitorOpen(throwing, true)).not.toThrow();
    expect(readMonitorOpen(null)).toBe(false);
  });
});

// -------------------------------------------------------------------------
// The watchers on the real loop.

interface WatchedLoop extends LoopFixture {
  watchers: MonitorWatchers;
  /** The activity log's entries as [type, summary]. */
  logged(): Array<[string, string]>;
  gates(): string[];
}

function watchedLoop(core: FakeCore = createFakeCore()): WatchedLoop {
  const storage = new MemoryStorage();
  const toasts: string[] = [];
  const log = createActivityLog();
  const watchers = createMonitorWatchers((type, text) => log.logActivity(type, text));
  const pageClock = createPageClock(globalTimers);
  pageClock.start();
  const keyTarget = new EventTarget();
  const loop = new VoiceLoop(watchers.watch(createVoiceLoopState()), {
    bridge: core,
    hasBridge: true,
    timers: globalTimers,
    pageClock: () => pageClock.get(),
    storage,
    toast: { show: (text) => toasts.push(text), clear: () => {} },
    logActivity: (type, text) => log.logActivity(type, text),
    randomFill: (bytes) => bytes.fill(7),
    currentPath: () => "/",
    keyTarget,
  });
  const logged = () => log.get().map((entry): [string, string] => [entry.type, entry.summary]);
  return {
    loop,
    core,
    storage,
    toasts,
    activity: [],
    statuses: [],
    keyTarget,
    watchers,
    logged,
    gates: () => logged().filter(([type]) => type === "Gate").map(([, summary]) => summary),
    dispose: () => {
      watchers.dispose();
      loop.dispose();
      pageClock.stop();
    },
  };
}

async function armed(fixture: WatchedLoop): Promise<WatchedLoop> {
  await fixture.loop.mount();
  await fixture.loop.pageReady();
  await fixture.loop.pressSpeak();
  await settle();
  return fixture;
}

function lastTurnId(core: FakeCore): string {
  const requests = core.argsOf("send_hermes_test_turn");
  return (requests[requests.length - 1].request as { turnId: string }).turnId;
}

describe("the activity-log watchers on the voice loop", () => {
  let fixture: WatchedLoop | undefined;
  beforeEach(() => useFakeClock());
  afterEach(() => {
    fixture?.dispose();
    fixture = undefined;
    restoreClock();
  });

  it("logs a hands-free turn: the four gate values with the STT, delivery and reply entries between them", async () => {
    fixture = await armed(watchedLoop());
    const { core } = fixture;
    await holdLevel(fixture, 3, 800);
    await holdLevel(fixture, 0.1, 2600);
    core.emit("agent.reply", { kind: "final", turn_id: lastTurnId(core), text: "Hello back", usage: { input: 4, output: 2, total: 6 } });
    await settle(1300);
    expect(fixture.gates()).toEqual(["armed", "capturing", "transcribing", "armed"]);
    const logged = fixture.logged();
    const at = (entry: [string, string]) => logged.findIndex(([type, summary]) => type === entry[0] && summary === entry[1]);
    const order = [
      ["Gate", "capturing"],
      ["Gate", "transcribing"],
      ["STT", "transcript: hello there friend · language code: kor · audio bytes: 3200"],
      ["System", "delivery: 202"],
      ["Response", "usage: input 4, output 2, total 6"],
    ].map((entry) => at(entry as [string, string]));
    expect(order.every((index) => index >= 0)).toBe(true);
    expect(order).toEqual([...order].sort((a, b) => a - b));
    expect(logged).toContainEqual(["Voice", "Voice chat is ready to start."]);
    expect(logged).toContainEqual(["Audio", "capture: 48000 Hz · 1 ch · 0 samples"]);
  });

  it("logs armed, interrupt listening, armed as one gate entry", async () => {
    fixture = await armed(watchedLoop());
    const { core, loop } = fixture;
    await loop.sendTurn("status please", "voice");
    expect(loop.state.gateState).toBe("interrupt listening");
    core.emit("agent.reply", { kind: "final", turn_id: lastTurnId(core), text: "Done", usage: null });
    await settle(1300);
    expect(loop.state.gateState).toBe("armed");
    expect(fixture.gates()).toEqual(["armed"]);
  });

  it("logs one error entry for the same error twice with an empty error between", async () => {
    const core = createFakeCore().fail("start_callback_server", "failed to bind callback server on 127.0.0.1:8645-8654");
    fixture = watchedLoop(core);
    await fixture.loop.mount();
    await fixture.loop.pageReady();
    await fixture.loop.pressSpeak();
    await fixture.loop.retryVoiceChat();
    expect(core.argsOf("start_callback_server")).toHaveLength(2);
    expect(fixture.logged().filter(([type]) => type === "Error")).toEqual([
      ["Error", "failed to bind callback server on 127.0.0.1:8645-8654"],
    ]);
  });

  it("logs a reply whose status is overwritten in the same step by the TTS notice", async () => {
    const core = createFakeCore(settingsRecord({ elevenlabsApiKey: "", deepgramApiKey: "dg-key", realtimeSttProvider: "deepgram" }));
    fixture = watchedLoop(core);
    await fixture.loop.mount();
    await fixture.loop.pageReady();
    await fixture.loop.startVoiceChat();
    fixture.loop.state.composerText = "typed hello";
    await fixture.loop.submitTypedTurn();
    core.emit("agent.reply", { kind: "final", turn_id: lastTurnId(core), text: "Typed answer", usage: null });
    await settle();
    expect(fixture.loop.state.statusText).toBe(TTS_NOT_CONFIGURED_STATUS);
    expect(fixture.logged().slice(-2)).toEqual([
      ["Response", "usage: none"],
      ["System", TTS_NOT_CONFIGURED_STATUS],
    ]);
  });

  it("keeps the microphone format of the last start through statuses without one and after the stop", async () => {
    fixture = await armed(watchedLoop());
    const format = () => fixture!.watchers.format.get();
    expect(format()).toEqual({ sampleRate: 48000, channels: 1 });
    expect(fixture.loop.state.micStatus?.sampleRate).toBeNull();
    fixture.loop.state.errorText = "provoked";
    fixture.core.answer("start_listening", { listening: true, pushToTalkDown: false, sampleRate: 0, channels: 2, capturedSamples: 0 });
    await fixture.loop.retryVoiceChat();
    expect(fixture.core.commands()).toContain("stop_listening");
    expect(format()).toEqual({ sampleRate: 48000, channels: 2 });
  });

  it("logs nothing after unmount, even for a command that answers later", async () => {
    fixture = await armed(watchedLoop());
    const { core, loop } = fixture;
    const replies = core.defer("get_callback_replies");
    await loop.sendTurn("late", "voice");
    await settle(500);
    const before = fixture.logged().length;
    fixture.dispose();
    replies[0].resolve([{ kind: "final", turn_id: lastTurnId(core), text: "too late", usage: null }]);
    loop.state.statusText = "written after unmount";
    loop.state.errorText = "failed after unmount";
    loop.state.speakMode = true;
    loop.state.gateState = "capturing";
    await settle(2000);
    expect(fixture.logged()).toHaveLength(before);
    fixture = undefined;
  });
});
