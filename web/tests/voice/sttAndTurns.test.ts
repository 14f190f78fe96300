import { describe, expect, it } from "vitest";
import { createFakeCore, settingsRecord, type FakeCore } from "./fakeCore";
import { fakeClockPerTest, armedLoop, createLoop, holdLevel, settle, type LoopFixture } from "./loopFixture";

let fixture: LoopFixture | undefined;
fakeClockPerTest(() => {
  fixture?.dispose();
  fixture = undefined;
});

async function speakOneTurn(f: LoopFixture): Promise<void> {
  await holdLevel(f, 3, 800);
  await holdLevel(f, 0.1, 2600);
}

const realtime = (overrides: Record<string, unknown> = {}) =>
  createFakeCore(settingsRecord({ elevenlabsSttInputMode: "realtime", ...overrides }));

describe("the speech-to-text path", () => {
  it("takes the live transcription's result and sends it as a voice turn", async () => {
    const core = realtime();
    fixture = await armedLoop(core);
    const live = core.argsOf("transcribe_live_audio_elevenlabs")[0].request as Record<string, unknown>;
    expect(live).toEqual({ apiKey: "el-key", modelId: "scribe_v2_realtime", languageCode: "kor", turnId: expect.stringMatching(/^stt-\d{13}$/) });
    core.emit("stt.transcript", { turnId: live.turnId, transcript: " hello there ", delta: "hello", isFinal: false });
    expect(fixture.loop.state.entries.map((e) => [e.role, e.text, e.phase])).toEqual([["user", "hello there", "transcribing"]]);
    await speakOneTurn(fixture);
    expect(core.commands()).not.toContain("transcribe_captured_audio_elevenlabs");
    expect(core.argsOf("send_hermes_test_turn")[0].request).toMatchObject({ text: "hello there friend" });
    expect(fixture.loop.state.entries.map((e) => [e.role, e.text, e.phase])).toEqual([["user", "hello there friend", "sent"]]);
  });

  it("falls back to the captured audio when the live result is empty, and logs it", async () => {
    const core = realtime().answer("transcribe_live_audio_elevenlabs", () => {
      throw "ElevenLabs Realtime STT returned no transcript";
    });
    fixture = await armedLoop(core);
    await speakOneTurn(fixture);
    expect(fixture.activity).toContainEqual(["STT", "Realtime STT fallback to captured audio: ElevenLabs Realtime STT returned no transcript"]);
    expect(core.argsOf("transcribe_captured_audio_elevenlabs")[0].request).toEqual({
      apiKey: "el-key", modelId: "scribe_v2", languageCode: "kor", turnId: null,
    });
    expect(fixture.loop.state.errorText).toBe("");
    expect(core.argsOf("send_hermes_test_turn")).toHaveLength(1);
  });

  it("after a barge-in sends the captured command the live-style record, then the plain one", async () => {
    const core = realtime().answer("transcribe_captured_audio_elevenlabs", (args: { request: { turnId: unknown } }) => ({
      transcript: args.request.turnId ? "" : "second try",
    }));
    fixture = await armedLoop(core);
    // A gate reopened for an interruption has no live transcription.
    fixture.loop.state.liveTranscription = null;
    await speakOneTurn(fixture);
    const requests = core.argsOf("transcribe_captured_audio_elevenlabs").map((args) => args.request as Record<string, unknown>);
    expect(requests.map((request) => [request.modelId, typeof request.turnId])).toEqual([
      ["scribe_v2_realtime", "string"],
      ["scribe_v2", "object"],
    ]);
    expect(core.argsOf("send_hermes_test_turn")[0].request).toMatchObject({ text: "second try" });
  });

  const filtered: Array<{ name: string; transcript: string; prepare?: (f: LoopFixture) => void; status: string; entry?: [string, string, string] }> = [
    {
      name: "an echo of the last reply",
      transcript: "Thanks for asking",
      prepare: (f) => void (f.loop.state.recentReplies = ["Thanks for asking, here is the plan"]),
      status: "Ignored Hey Orvane echo: Thanks for asking",
    },
    { name: "a noise tag", transcript: "[Keyboard typing]", status: "Filtered non-speech sound: [Keyboard typing]", entry: ["system", "[Keyboard typing]", "filtered"] },
    {
      name: "a non-answer while an approval is pending",
      transcript: "yes",
      prepare: (f) => void (f.loop.state.pendingApproval = { commandText: "rm -rf /tmp/x", reason: "cleanup", rawText: "" }),
      status: 'Approval is pending. Say "approve", "approve session", "approve always", or "deny". Heard: yes',
    },
    {
      name: "a blank Hermes secret",
      transcript: "hello there friend",
      prepare: (f) => void (f.loop.state.settings.values.hermesSecret = "  "),
      status: "ElevenLabs transcript captured: hello there friend. Add a Hermes secret in Settings to send turns to Hermes.",
      entry: ["user", "hello there friend", "sent"],
    },
  ];
  it.each(filtered)("sends nothing for $name", async ({ transcript, prepare, status, entry }) => {
    const core = createFakeCore().answer("transcribe_captured_audio_elevenlabs", { transcript });
    fixture = await armedLoop(core);
    prepare?.(fixture);
    await speakOneTurn(fixture);
    expect(core.commands()).not.toContain("send_hermes_test_turn");
    expect(fixture.statuses).toContain(status);
    if (entry) expect(fixture.loop.state.entries.map((e) => [e.role, e.text, e.phase])).toEqual([entry]);
  });

  it.each([
    ["승인해 주세요", "/approve"],
    ["Approve, no problem.", "/approve"],
    ["approve, approve session", "/approve session"],
  ])("sends the spoken approval answer %s as %s", async (transcript, command) => {
    const core = createFakeCore().answer("transcribe_captured_audio_elevenlabs", { transcript });
    fixture = await armedLoop(core);
    fixture.loop.state.pendingApproval = { commandText: "ls", reason: "r", rawText: "" };
    await speakOneTurn(fixture);
    const request = core.argsOf("send_hermes_test_turn")[0].request as Record<string, unknown>;
    expect(request.text).toBe(command);
    expect(request.turnId).toMatch(/^approval-\d{13}$/);
    expect(fixture.loop.state.pendingApproval).toBeNull();
  });
});

describe("sending a turn", () => {
  it("posts the turn record with the history of the last 16 entries that are not system notes", async () => {
    const core = createFakeCore();
    fixture = createLoop(core);
    const entries = Array.from({ length: 30 }, (_, i) => ({
      id: i, role: i % 3 === 0 ? "system" : i % 2 ? "assistant" : "user", text: `t${i}`, phase: "reply", extra: true,
    }));
    fixture.storage.setItem("orvane.conversation.entries.v1", JSON.stringify(entries));
    await fixture.loop.mount();
    await fixture.loop.pageReady();
    fixture.loop.state.composerText = "  what's next?  ";
    await fixture.loop.submitTypedTurn();
    await settle();
    const request = core.argsOf("send_hermes_test_turn")[0].request as Record<string, unknown> & { history: unknown[] };
    expect(request).toMatchObject({
      baseUrl: "http://127.0.0.1:8644", route: "orvane", secret: "hermes-secret", text: "what's next?",
      chatId: "orvane-dev", locale: "ko-KR", callbackUrl: "http://127.0.0.1:8645/reply",
    });
    expect(request.turnId).toMatch(/^typed-\d{13}$/);
    expect(request.history).toHaveLength(16);
    expect(request.history.at(-1)).toEqual({ role: "user", text: "what's next?", phase: "sent" });
    expect(request.history[0]).toEqual({ role: "user", text: "t8", phase: "reply" });
    expect(core.commands().indexOf("clear_callback_replies")).toBeLessThan(core.commands().indexOf("send_hermes_test_turn"));
  });

  it("reports a refused post and re-arms", async () => {
    const core = createFakeCore().answer("send_hermes_test_turn", { url: "u", status: 401, accepted: false, responsePreview: "" });
    fixture = await armedLoop(core);
    fixture.loop.state.composerText = "hi";
    // The typed turn goes while the gate is closed.
    await fixture.loop.toggleSpeakMode();
    fixture.loop.state.composerText = "hi";
    await fixture.loop.submitTypedTurn();
    expect(fixture.loop.state.errorText).toBe("Hermes returned HTTP 401: no response body");
    expect(fixture.loop.state).toMatchObject({ activeTurnId: null, awaitingReply: false });
  });

  it("gives up waiting after 30 s and re-arms in Speak mode", async () => {
    const core = createFakeCore();
    fixture = await armedLoop(core);
    await speakOneTurn(fixture);
    const turnId = (core.argsOf("send_hermes_test_turn")[0].request as { turnId: string }).turnId;
    expect(fixture.loop.state.awaitingReply).toBe(true);
    await settle(30_000);
    expect(fixture.loop.state.awaitingReply).toBe(true);
    await settle(600);
    expect(fixture.loop.state).toMatchObject({ awaitingReply: false, activeTurnId: null, gateOpen: true, gateState: "armed" });
    expect(fixture.statuses).toContain(`Timed out waiting for Hermes reply for ${turnId}.`);
    const polls = core.argsOf("get_callback_replies").length;
    await settle(2000);
    expect(core.argsOf("get_callback_replies").length).toBe(polls);
  });
});

describe("replies", () => {
  async function typedTurnAwaiting(core: FakeCore): Promise<string> {
    fixture = createLoop(core);
    await fixture.loop.mount();
    await fixture.loop.pageReady();
    fixture.loop.state.composerText = "hello";
    await fixture.loop.submitTypedTurn();
    return (core.argsOf("send_hermes_test_turn")[0].request as { turnId: string }).turnId;
  }
  const assistantTexts = () => fixture!.loop.state.entries.filter((e) => e.role !== "user").map((e) => [e.role, e.text, e.phase]);

  it("shows a reply that comes by event and again by poll once", async () => {
    const core = createFakeCore();
    const turnId = await typedTurnAwaiting(core);
    const reply = { kind: "final", turn_id: turnId, text: "Here you go", detail: null, code: null, message: null, usage: null };
    const ticks = core.defer("get_callback_replies");
    await settle(500);
    core.emit("agent.reply", reply);
    await settle();
    ticks.forEach((tick) => tick.resolve([reply]));
    await settle();
    core.emit("agent.reply", reply);
    await settle(2000);
    expect(assistantTexts()).toEqual([["assistant", "Here you go", "reply"]]);
    expect(fixture!.loop.state.awaitingReply).toBe(false);
  });

  it("does not overlap poll ticks", async () => {
    const core = createFakeCore();
    await typedTurnAwaiting(core);
    core.defer("get_callback_replies");
    await settle(3000);
    expect(core.argsOf("get_callback_replies")).toHaveLength(1);
  });

  it("ignores a reply naming an earlier turn while a turn is awaited", async () => {
    const core = createFakeCore();
    await typedTurnAwaiting(core);
    core.emit("agent.reply", { kind: "final", turn_id: "typed-1", text: "old" });
    core.emit("agent.reply", { kind: "final", turn_id: null, text: "new" });
    await settle();
    expect(assistantTexts()).toEqual([["assistant", "new", "reply"]]);
  });

  it("builds one streaming bubble and turns it into the reply", async () => {
    const core = createFakeCore();
    const turnId = await typedTurnAwaiting(core);
    core.emit("agent.stream", { kind: "delta", turn_id: turnId, text: "Hel" });
    core.emit("agent.stream", { kind: "delta", turn_id: turnId, text: "lo" });
    expect(assistantTexts()).toEqual([["assistant", "Hello", "streaming"]]);
    core.emit("agent.reply", { kind: "final", turn_id: turnId, text: "Dangerous command requires approval: ```rm x``` Reason: tidy Reply `/approve` or `/deny`" });
    await settle();
    expect(assistantTexts()).toEqual([["system", expect.stringContaining("Dangerous command"), "reply"]]);
    expect(fixture!.loop.state.pendingApproval).toMatchObject({ commandText: "rm x", reason: "tidy" });
  });

  it("takes a status as thinking only while a turn is in flight", async () => {
    const core = createFakeCore();
    const turnId = await typedTurnAwaiting(core);
    core.emit("agent.reply", { kind: "final", turn_id: turnId, text: "done" });
    await settle();
    core.emit("agent.status", { kind: "status", turn_id: null, text: "working" });
    expect(fixture!.loop.state.awaitingReply).toBe(false);
    core.emit("agent.status", { kind: "status", detail: "\u2139 Codex gpt-5.5 caps context at 272K tokens" });
    expect(fixture!.statuses.some((s) => s.includes("caps context"))).toBe(false);
  });

  it("takes an inline reply from the post's answer and ignores it when the event brings it again", async () => {
    const core = createFakeCore().answer("send_hermes_test_turn", {
      url: "u", status: 200, accepted: true, responsePreview: JSON.stringify({ payload: { content: " Inline answer " } }),
    });
    const turnId = await typedTurnAwaiting(core);
    core.emit("agent.reply", { kind: "final", turn_id: turnId, text: "Inline answer" });
    await settle(1000);
    expect(assistantTexts()).toEqual([["assistant", "Inline answer", "reply"]]);
    expect(core.commands()).not.toContain("get_callback_replies");
  });

  it("changes nothing and writes nothing for results that arrive after the page is left", async () => {
    const core = createFakeCore();
    const turnId = await typedTurnAwaiting(core);
    const ticks = core.defer("get_callback_replies");
    await settle(500);
    const written = fixture!.storage.getItem("orvane.conversation.entries.v1");
    fixture!.dispose();
    ticks.forEach((tick) => tick.resolve([{ kind: "final", turn_id: turnId, text: "late" }]));
    core.emit("agent.reply", { kind: "final", turn_id: turnId, text: "late" });
    await settle(5000);
    expect(fixture!.storage.getItem("orvane.conversation.entries.v1")).toBe(written);
    expect(assistantTexts()).toEqual([]);
    fixture = undefined;
  });
});
