import { describe, expect, it } from "vitest";
import {
  FIRST_RUN_OPEN_KEY,
  SECRET_SERVICE_ADVICE,
  createFirstRunFlag,
  firstRunProgress,
  secretServiceAdvice,
  LOCKED_KEYRING_ADVICE,
  type FirstRunInput,
} from "../../pages/conversation/loop/firstRun";
import { MemoryStorage } from "./loopFixture";

const noKeys = { hermesSecret: "", deepgramApiKey: "", openaiApiKey: "", elevenlabsApiKey: "" };
const saved = { ...noKeys, hermesSecret: "secret", elevenlabsApiKey: "el" };

function input(overrides: Partial<FirstRunInput> = {}): FirstRunInput {
  return { settings: noKeys, chatActive: false, lastTranscript: "", lastReplyText: "", entries: [], ...overrides };
}

describe("the first-run checks", () => {
  it.each([
    { name: "a first start", given: input(), checks: [false, false, false], text: "0/3" },
    { name: "the secret and a speech key", given: input({ settings: saved }), checks: [true, false, false], text: "1/3" },
    {
      name: "a Cartesia key only, with the secret",
      given: input({ settings: { ...noKeys, hermesSecret: "secret", cartesiaApiKey: "ca" } as FirstRunInput["settings"] }),
      checks: [false, false, false],
      text: "0/3",
    },
    { name: "a blank secret", given: input({ settings: { ...saved, hermesSecret: "  " } }), checks: [false, false, false], text: "0/3" },
    { name: "a blank-only key", given: input({ settings: { ...noKeys, hermesSecret: "s", openaiApiKey: " " } }), checks: [false, false, false], text: "0/3" },
    { name: "a Deepgram key", given: input({ settings: { ...noKeys, hermesSecret: "s", deepgramApiKey: "dg" } }), checks: [true, false, false], text: "1/3" },
    { name: "the chat started", given: input({ chatActive: true }), checks: [false, true, false], text: "1/3" },
    { name: "a transcript", given: input({ lastTranscript: "hello" }), checks: [false, true, false], text: "1/3" },
    {
      name: "restored entries of both roles",
      given: input({ settings: saved, entries: [{ role: "user" }, { role: "assistant" }] }),
      checks: [true, true, true],
      text: "3/3",
    },
    { name: "a system entry only", given: input({ entries: [{ role: "system" }] }), checks: [false, false, false], text: "0/3" },
    { name: "a reply text", given: input({ lastReplyText: "Hi" }), checks: [false, false, true], text: "1/3" },
    {
      name: "a clear after completion, the chat not active",
      given: input({ settings: saved, entries: [], lastTranscript: "", lastReplyText: "" }),
      checks: [true, false, false],
      text: "1/3",
    },
  ])("$name: $text", ({ given, checks, text }) => {
    const progress = firstRunProgress(given);
    expect([progress.setupSaved, progress.firstTurn, progress.firstReply]).toEqual(checks);
    expect(progress.text).toBe(text);
    expect(progress.complete).toBe(text === "3/3");
  });
});

describe("the first-run guide's open flag", () => {
  const throwing = {
    getItem: () => {
      throw new Error("SecurityError");
    },
    setItem: () => {
      throw new Error("QuotaExceededError");
    },
    removeItem: () => {},
  };

  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["1", false],
    ["", false],
  ])("stored %j opens it: %s", (stored, open) => {
    const storage = new MemoryStorage();
    if (stored !== null) storage.items.set(FIRST_RUN_OPEN_KEY, stored);
    expect(createFirstRunFlag(storage).get()).toBe(open);
  });

  it("changes the flag first and saves every change", () => {
    const storage = new MemoryStorage();
    const flag = createFirstRunFlag(storage);
    const seen: boolean[] = [];
    flag.subscribe((open) => seen.push(open));
    flag.close();
    expect(storage.items.get(FIRST_RUN_OPEN_KEY)).toBe("false");
    flag.open();
    expect(storage.items.get(FIRST_RUN_OPEN_KEY)).toBe("true");
    expect(seen).toEqual([true, false, true]);
  });

  it("is read once: a value stored later changes nothing", () => {
    const storage = new MemoryStorage();
    const flag = createFirstRunFlag(storage);
    storage.items.set(FIRST_RUN_OPEN_KEY, "false");
    expect(flag.get()).toBe(true);
  });

  it("starts open when storage throws, and still opens and closes for the page's life", () => {
    const flag = createFirstRunFlag(throwing);
    expect(flag.get()).toBe(true);
    expect(() => flag.close()).not.toThrow();
    expect(flag.get()).toBe(false);
    flag.open();
    expect(flag.get()).toBe(true);
    const refusing = new MemoryStorage();
    refusing.refuseWrites = true;
    const other = createFirstRunFlag(refusing);
    other.close();
    expect(other.get()).toBe(false);
    expect(refusing.items.size).toBe(0);
  });
});

describe("the advice for a desktop without a keyring", () => {
  it.each([
    { error: "failed to read provider secrets from Secret Service: no Secret Service is running: name has no owner", advised: true },
    {
      error: "failed to store provider secrets in Secret Service: no Secret Service is reachable without a D-Bus session bus: x",
      advised: true,
    },
    {
      error: "failed to read provider settings: the keyring is locked: its unlock prompt was dismissed or could not be shown",
      advised: "locked",
    },
    { error: "failed to read provider secrets from Secret Service: the collection is locked", advised: false },
    { error: "failed to parse provider settings: expected value", advised: false },
    { error: "", advised: false },
  ])("$error", ({ error, advised }) => {
    const expected = advised === "locked" ? LOCKED_KEYRING_ADVICE : advised ? SECRET_SERVICE_ADVICE : null;
    expect(secretServiceAdvice(error)).toBe(expected);
  });
});
