import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type FakeCore, type Harness, type PageSession } from "../harness";
import { CONVERSATION_SETTINGS as SETTINGS, MIC_STATUS as STATUS, answerConversationStart, speakThenFallSilent } from "../harness/conversationCore";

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

async function openConversation(options: { clock?: boolean; settings?: Record<string, unknown> } = {}): Promise<PageSession> {
  const session = await harness.openPage({
    path: "/",
    clock: options.clock,
    beforeLoad: (_page, core) => {
      coreAnswers(core);
      if (options.settings) core.handle("load_provider_settings", { ...SETTINGS, ...options.settings });
    },
  });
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
    // The page's time moves only when the test moves it: 600 ms of speech, then silence.
    const session = await openConversation({ clock: true });
    const { page, core } = session;
    await speak(session);
    // The level poll hears what the level events say, so no answer between them cuts the speech short.
    core.handle("get_recent_audio_level", { rms: 0.03 });
    for (let step = 0; step < 6; step++) {
      await core.emit("audio.level", { rms: 0.03 });
      await session.advance(100);
    }
    expect(await page.locator(".voice-state strong").textContent()).toBe("Listening");
    core.handle("get_recent_audio_level", { rms: 0.0005 });
    await core.emit("audio.level", { rms: 0.0005 });
    await session.advanceUntil(() => core.callsOf("send_hermes_test_turn").length > 0, 100, 5_000);
    const posted = await core.waitForCall("send_hermes_test_turn");
    const request = posted.request as Record<string, unknown>;
    expect(request).toMatchObject({ route: "orvane", chatId: "orvane-dev", text: "what is the weather", callbackUrl: "http://127.0.0.1:8645/reply" });
    expect(request.turnId).toMatch(/^voice-\d{13}$/);
    await page.locator(".caption.pending", { hasText: "Hermes is preparing a reply" }).waitFor();
    const reply = { kind: "final", turn_id: request.turnId, text: "It is <b>sunny</b>.", detail: null, code: null, message: null, usage: null };
    await core.emit("agent.reply", reply);
    core.handle("get_callback_replies", [reply]);
    await core.emit("agent.reply", reply);
    // The reply poll and the re-arm after the unspoken reply (no TTS key) have their turn; the reply stays one.
    const armed = core.callsOf("push_to_talk").filter((args) => args.down === true).length;
    await session.advanceUntil(() => core.callsOf("push_to_talk").filter((args) => args.down === true).length > armed, 100, 5_000);
    expect(await captions(session)).toEqual([
      ["user", "what is the weather"],
      ["assistant", "It is <b>sunny</b>."],
    ]);
    expect(await page.locator(".caption b").count()).toBe(0);
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("counts the speech end down from no more than its 2.0s delay, from the silence's first frame on", async () => {
    const session = await openConversation({ clock: true, settings: { speechEndDelayMs: 2000 } });
    const { page, core } = session;
    // Off the page clock's 250 ms steps, so the silence starts between two of them.
    await session.advance(130, 130);
    await speak(session);
    await speakThenFallSilent(session);
    const card = page.locator(".countdown-card");
    await session.advanceUntil(() => card.evaluate((element) => element.classList.contains("active")), 10, 1_000);
    const shown: number[] = [];
    while (await card.evaluate((element) => element.classList.contains("active"))) {
      expect(await card.locator("span").first().textContent()).toBe("Ending speech");
      shown.push(Number.parseFloat((await card.locator("strong").textContent()) ?? ""));
      await session.advance(50, 50);
    }
    expect(shown[0]).toBeLessThanOrEqual(2);
    expect(shown[0]).toBeGreaterThanOrEqual(1.75);
    expect(shown).toEqual([...shown].sort((a, b) => b - a));
    expect(core.callsOf("transcribe_captured_audio_elevenlabs")).toHaveLength(1);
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
    // The opening has been answered and handled: whatever it was to do, it has done.
    await session.settle();
    expect(core.callsOf("push_to_talk").some((args) => args.down === true)).toBe(false);
    expect(await page.locator(".voice-state strong").textContent()).toBe("Silenced");
    await session.close();
  });
});
