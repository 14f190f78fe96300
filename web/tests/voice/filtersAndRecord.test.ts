import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { ConversationRecord, type ConversationState } from "../../pages/conversation/loop/conversation";
import {
  approvalCommandFor,
  isApprovalLike,
  isNonSpeechTag,
  isTranscriptEcho,
  parseApprovalRequest,
  type EchoContext,
} from "../../pages/conversation/loop/filters";
import { inlineReplyFrom, pickStoredReply } from "../../pages/conversation/loop/replies";
import { createVoiceLoopState } from "../../pages/conversation/loop/state";
import { LoopStatus } from "../../pages/conversation/loop/status";
import { MemoryStorage } from "./loopFixture";

describe("approval answers", () => {
  it.each([
    ["approve", "/approve"],
    ["Approve it.", "/approve"],
    ["permanently approve", "/approve always"],
    ["always approve it", "/approve always"],
    ["approve session", "/approve session"],
    ["세션 승인해 주세요", "/approve session"],
    ["이번 세션 승인", "/approve session"],
    ["항상 승인", "/approve always"],
    ["승인", "/approve"],
    ["I deny that", "/deny"],
    ["cancel it", "/deny"],
    ["취소", "/deny"],
    ["yes", null],
    ["", null],
    // A refusal word refuses, whatever negation or other answer surrounds it.
    ["no, deny", "/deny"],
    ["No. Cancel that.", "/deny"],
    ["don't approve, deny", "/deny"],
    ["deny, no, approve", "/deny"],
    ["not now, deny it", "/deny"],
    ["approve always, no, cancel", "/deny"],
    ["허용 말고 거절", "/deny"],
    ["안 돼, 거부해", "/deny"],
    // A negated approval never approves: any negation holds the answer back.
    ["I don't approve", null],
    ["I don\u2019t approve", null],
    ["do not approve", null],
    ["disapprove", null],
    ["never approve that", null],
    ["no, approve session", null],
    ["don't approve, no problem", null],
    ["no problem, don't approve it", null],
    ["no rush, not now, approve", null],
    ["승인하지 마세요", null],
    ["승인 안 해", null],
    ["실행하지 않을게요", null],
    // Idioms of assent carry a negative word without negating the approval.
    ["approve, no problem", "/approve"],
    ["no problem, approve it", "/approve"],
    ["yes approve it, no rush", "/approve"],
    ["approve it, I don't mind", "/approve"],
    ["approve it, I don\u2019t mind", "/approve"],
    ["approve it, why not", "/approve"],
    ["no worries, no rush, approve session", "/approve session"],
    // With neither a negation nor a refusal, the rows' precedence decides.
    ["approve, approve session", "/approve session"],
    ["approve always, approve session", "/approve always"],
    ["approve session, approve always", "/approve always"],
  ])("%s gives %s", (answer, command) => {
    expect(approvalCommandFor(answer)).toBe(command);
  });

  it("parses the command and reason of a request, with the defaults when they are missing", () => {
    const text = "Dangerous command requires approval:\n```\nrm -rf build\n```\nReason: clean the tree\nReply `/approve` or `/deny`";
    expect(parseApprovalRequest(text)).toEqual({ commandText: "rm -rf build", reason: "clean the tree", rawText: text });
    const bare = "Please reply `/approve` to go on, or `/deny`.";
    expect(parseApprovalRequest(bare)).toEqual({
      commandText: bare, reason: "Hermes is requesting approval before executing this command.", rawText: bare,
    });
    expect(parseApprovalRequest("All done.")).toBeNull();
    expect(isApprovalLike("Permission denied for /etc")).toBe(true);
    expect(parseApprovalRequest("Permission denied for /etc")).toBeNull();
  });
});

describe("transcript filters", () => {
  const context = (overrides: Partial<EchoContext> = {}): EchoContext => ({
    recentReplies: [], assistantTexts: [], lastReplyText: "", lastReplyAt: 0, lastPlaybackEndAt: 0, now: 1_000_000, ...overrides,
  });
  const reply60 = "okay " + "a".repeat(56);
  it.each([
    ["containment of 6 units is an echo even long after", "Thanks", context({ recentReplies: ["Thanks for asking, here is the plan"] }), true],
    ["a short containment is an echo while recent", "okay", context({ lastReplyText: reply60, lastReplyAt: 990_000 }), true],
    ["a short containment is not an echo later", "okay", context({ lastReplyText: reply60 }), false],
    ["three units are never an echo", "yes", context({ lastReplyText: "yes yes yes yes" }), false],
    ["a reply under 8 units is never compared", "hello", context({ lastReplyText: "hello!" }), false],
    ["the transcript holding the whole reply", "well the weather is sunny today", context({ assistantTexts: ["The weather is sunny"] }), true],
    ["word overlap while recent", "the plan is ready for review now", context({ recentReplies: ["Your plan is ready for a review"], lastPlaybackEndAt: 999_000 }), true],
    ["an unrelated transcript", "book a table for two", context({ recentReplies: ["The weather is sunny today"] }), false],
  ])("%s", (_name, transcript, ctx, echo) => {
    expect(isTranscriptEcho(transcript, ctx)).toBe(echo);
  });

  it.each([
    ["(typing)", true], ["[Keyboard typing]", true], ["Sound of clicking.", true], ["noise sound", true],
    ["keyboard clicking", false], ["typing typing", false], ["tap tap", false], ["", false],
  ])("non-speech %s is %s", (text, tag) => {
    expect(isNonSpeechTag(text)).toBe(tag);
  });
});

describe("reply records", () => {
  const result = (responsePreview: string) => ({ url: "u", status: 200, accepted: true, responsePreview });
  it.each([
    ["Accepted", null],
    ["  OK ", null],
    ["queued", null],
    ["Sure, done.", { kind: "final", turn_id: "voice-1", text: "Sure, done." }],
    ['{"reply": "  spaced  "}', { kind: "final", turn_id: "voice-1", text: "spaced" }],
    ['{"payload": {"content": "deep"}, "turn_id": "other"}', { kind: "final", turn_id: "other", text: "deep" }],
    ['{"kind": "status", "text": "working"}', null],
    ['["a list"]', null],
    ['"a string"', null],
    ['{"text": "   "}', null],
    ["", null],
  ])("inline reply of %j", (preview, reply) => {
    expect(inlineReplyFrom(result(preview), "voice-1")).toEqual(reply);
  });

  it("picks the turn's own stored final reply, else one without a turn id", () => {
    const replies = [
      { kind: "status", turn_id: "t1", text: "working" },
      { kind: "final", turn_id: "t0", text: "old" },
      { kind: "final", turn_id: null, text: "anonymous" },
      { kind: "final", turn_id: "t1", text: "mine" },
    ];
    expect(pickStoredReply(replies, "t1")?.text).toBe("mine");
    expect(pickStoredReply(replies, "t2")?.text).toBe("anonymous");
    expect(pickStoredReply(replies.slice(0, 2), "t2")).toBeNull();
  });
});

describe("the conversation record", () => {
  beforeEach(() => useFakeClock());
  afterEach(() => restoreClock());
  const makeRecord = (storage = new MemoryStorage()) => {
    const state = createVoiceLoopState() as ConversationState & ReturnType<typeof createVoiceLoopState>;
    let n = 0;
    const record = new ConversationRecord(state, {
      storage, now: () => Date.now(), random: () => (n = (n + 0.01) % 1),
      setTimeout: (h, ms) => setTimeout(h, ms), clearTimeout: (h) => clearTimeout(h as number), alive: () => true,
      status: new LoopStatus(state),
    });
    return { state, record, storage };
  };

  it("keeps the newest 48 entries and stores them after every change", () => {
    const { state, record, storage } = makeRecord();
    for (let i = 0; i < 49; i += 1) record.appendEntry("user", ` turn ${i} `, "sent");
    expect(state.entries).toHaveLength(48);
    expect(state.entries[0].text).toBe("turn 1");
    expect(JSON.parse(storage.getItem("orvane.conversation.entries.v1")!)).toHaveLength(48);
    record.appendEntry("user", "   ", "sent");
    expect(state.entries).toHaveLength(48);
  });

  it("restores the newest 48 valid entries and reports unreadable history", () => {
    const storage = new MemoryStorage();
    const valid = Array.from({ length: 60 }, (_, i) => ({ id: i, role: "assistant", text: `r${i}`, phase: "any" }));
    storage.setItem("orvane.conversation.entries.v1", JSON.stringify([...valid, { id: "x", role: "user", text: "", phase: "" }, { id: 99, role: "robot", text: "", phase: "" }]));
    const { state, record } = makeRecord(storage);
    record.restoreEntries();
    expect(state.entries).toHaveLength(48);
    expect(state.entries[0].text).toBe("r12");

    storage.setItem("orvane.conversation.entries.v1", "{not json");
    const broken = makeRecord(storage);
    broken.record.restoreEntries();
    expect(broken.state.entries).toEqual([]);
    expect(broken.state.statusText).toMatch(/^Could not restore conversation history: /);

    storage.setItem("orvane.conversation.entries.v1", '{"an": "object"}');
    const other = makeRecord(storage);
    other.record.restoreEntries();
    expect(other.state.statusText).toBe("");
  });

  it("says so when storage refuses a write and keeps the list", () => {
    const { state, record, storage } = makeRecord();
    storage.refuseWrites = true;
    record.appendEntry("user", "hi", "sent");
    expect(state.entries).toHaveLength(1);
    expect(state.statusText).toBe("Could not save conversation history: QuotaExceededError");
  });

  it("clears only on a second click within 3,200 ms", () => {
    const { state, record, storage } = makeRecord();
    record.appendEntry("assistant", "hello", "reply");
    record.clearConversation();
    expect(state.clearConfirm).toBe(true);
    vi.advanceTimersByTime(3300);
    expect(state.clearConfirm).toBe(false);
    record.clearConversation();
    record.clearConversation();
    expect(state.entries).toEqual([]);
    expect(storage.getItem("orvane.conversation.entries.v1")).toBeNull();
  });

  it("replaces live partials and appends delta parts but replaces other stream parts", () => {
    const { state, record } = makeRecord();
    record.showLiveTranscript("hel", "transcribing");
    record.showLiveTranscript("hello", "transcribed");
    expect(state.entries.map((e) => [e.text, e.phase])).toEqual([["hello", "transcribed"]]);
    record.finishLiveTranscript("user", "hello", "sent");
    record.showStreamPart({ kind: "delta", turn_id: "t1" }, "a");
    record.showStreamPart({ kind: "delta", turn_id: "t1" }, "b");
    record.showStreamPart({ kind: "partial", turn_id: "t1" }, "c");
    record.showStreamPart({ kind: "delta", turn_id: "t2" }, "new");
    expect(state.entries.map((e) => e.text)).toEqual(["hello", "c", "new"]);
  });
});

