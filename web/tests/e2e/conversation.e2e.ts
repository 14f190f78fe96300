import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type FakeCore, type Harness, type PageSession } from "../harness";
import { CONVERSATION_SETTINGS as SETTINGS, MIC_STATUS as STATUS, answerConversationStart } from "../harness/conversationCore";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});


function coreAnswers(core: FakeCore): void {
  answerConversationStart(core)
    .handle("clear_callback_replies", null)
    .handle("get_callback_replies", [])
    .handle("send_hermes_test_turn", { url: "http://127.0.0.1:8644/webhooks/orvane", status: 202, accepted: true, responsePreview: "accepted" })
    .handle("transcribe_captured_audio_elevenlabs", { transcript: "what is the weather", languageCode: "eng", audioBytes: 6400 });
}

async function openConversation(): Promise<PageSession> {
  const session = await harness.openPage({ path: "/", beforeLoad: (_page, core) => coreAnswers(core) });
  await session.page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
  return session;
}

async function speak(session: PageSession): Promise<void> {
  await session.page.getByRole("button", { name: "Speak" }).click();
  await session.page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
}

const captions = (session: PageSession) =>
  session.page.locator(".caption-feed article").evaluateAll((articles) =>
    articles.map((article) => [article.className.replace("caption ", ""), article.querySelector("p")?.textContent ?? ""]),
  );

describe("the conversation page", () => {
  it("captures a hands-free turn, posts it and shows the reply once", async () => {
    const session = await openConversation();
    const { page, core } = session;
    await speak(session);
    for (const rms of [0.03, 0.03, 0.03, 0.03, 0.03, 0.03]) {
      await core.emit("audio.level", { rms });
      await page.waitForTimeout(100);
    }
    core.handle("get_recent_audio_level", { rms: 0.0005 });
    const posted = await core.waitForCall("send_hermes_test_turn");
    const request = posted.request as Record<string, unknown>;
    expect(request).toMatchObject({ route: "orvane", chatId: "orvane-dev", text: "what is the weather", callbackUrl: "http://127.0.0.1:8645/reply" });
    expect(request.turnId).toMatch(/^voice-\d{13}$/);
    await page.locator(".caption.pending", { hasText: "Hermes is preparing a reply" }).waitFor();
    const reply = { kind: "final", turn_id: request.turnId, text: "It is <b>sunny</b>.", detail: null, code: null, message: null, usage: null };
    await core.emit("agent.reply", reply);
    core.handle("get_callback_replies", [reply]);
    await core.emit("agent.reply", reply);
    await page.waitForTimeout(1200);
    expect(await captions(session)).toEqual([
      ["user", "what is the weather"],
      ["assistant", "It is <b>sunny</b>."],
    ]);
    expect(await page.locator(".caption b").count()).toBe(0);
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("sends a push-to-talk turn and a typed turn, and restores the record after a reload", async () => {
    const session = await openConversation();
    const { page, core } = session;
    await page.getByRole("button", { name: "Speak" }).click();
    await page.getByRole("button", { name: "Silence" }).waitFor();
    await page.getByRole("button", { name: "Silence" }).click();
    await page.getByRole("button", { name: "Speak" }).waitFor();
    await core.emit("hotkey.push_to_talk", { shortcut: "CommandOrControl+Shift+Backslash", pressed: true });
    await core.emit("hotkey.push_to_talk", { shortcut: "CommandOrControl+Shift+Backslash", pressed: false });
    const voice = (await core.waitForCall("send_hermes_test_turn")).request as Record<string, unknown>;
    expect(voice.turnId).toMatch(/^voice-/);
    await core.emit("agent.reply", { kind: "final", turn_id: voice.turnId, text: "First answer" });

    await page.getByRole("button", { name: "Open typed turn input" }).click();
    await page.getByLabel("Typed turn", { exact: true }).fill("  and tomorrow?  ");
    await page.getByLabel("Typed turn", { exact: true }).press("Enter");
    const typed = (await core.waitForCall("send_hermes_test_turn", 2)).request as Record<string, unknown> & { history: unknown[] };
    expect(typed.text).toBe("and tomorrow?");
    expect(typed.turnId).toMatch(/^typed-/);
    expect(typed.history.at(-1)).toEqual({ role: "user", text: "and tomorrow?", phase: "sent" });
    await core.emit("agent.reply", { kind: "final", turn_id: typed.turnId, text: "Rain tomorrow" });
    await page.locator(".caption.assistant", { hasText: "Rain tomorrow" }).waitFor();

    await page.reload();
    await page.locator(".caption.assistant", { hasText: "Rain tomorrow" }).waitFor();
    expect(await captions(session)).toEqual([
      ["user", "what is the weather"],
      ["assistant", "First answer"],
      ["user", "and tomorrow?"],
      ["assistant", "Rain tomorrow"],
    ]);
    await session.close();
  });

  it("leaves capture off when Silence is pressed while the gate is opening", async () => {
    const session = await openConversation();
    const { page, core } = session;
    const clears = core.defer("clear_captured_audio");
    await page.getByRole("button", { name: "Speak" }).click();
    (await clears.nextCall()).resolve(STATUS);
    await page.getByRole("button", { name: "Silence" }).waitFor();
    // The gate's own clear is now waiting; Silence comes before it is answered.
    const opening = await clears.nextCall();
    await page.getByRole("button", { name: "Silence" }).click();
    opening.resolve(STATUS);
    await page.getByRole("button", { name: "Speak" }).waitFor();
    await page.waitForTimeout(300);
    expect(core.callsOf("push_to_talk").some((args) => args.down === true)).toBe(false);
    expect(await page.locator(".voice-state strong").textContent()).toBe("Silenced");
    await session.close();
  });
});
