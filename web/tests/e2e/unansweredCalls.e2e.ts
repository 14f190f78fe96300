// A turn whose post or synthesis the core gives up on: the core ends each
// call at its bound with an error, and the page must then show it and come
// back to listening, with no page switch. The fake core holds the call until
// the page's clock has passed the core's bound, then answers with the
// core's error, as the core does.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type FakeCore, type Harness, type PageSession } from "../harness";
import { CONVERSATION_SETTINGS, answerConversationStart, speakThenFallSilent } from "../harness/conversationCore";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const SETTINGS = { ...CONVERSATION_SETTINGS, elevenlabsApiKey: "el-key", elevenlabsVoiceId: "voice-1" };
// The core's bounds for these calls: silence from the gateway, and from the synthesis.
const TURN_POST_IDLE_MS = 15_000;
const SPEECH_IDLE_MS = 20_000;
const POST_GAVE_UP = "failed to post turn to Hermes: the Hermes gateway did not answer within 15 s";
const SYNTHESIS_GAVE_UP = "failed to call ElevenLabs TTS: ElevenLabs did not answer within 20 s";

function coreAnswers(core: FakeCore): void {
  answerConversationStart(core, { settings: SETTINGS })
    .handle("clear_callback_replies", null)
    .handle("get_callback_replies", [])
    .handle("get_captured_audio", { sampleRate: 16000, channels: 1, samples: [] })
    .handle("send_hermes_test_turn", { url: "http://127.0.0.1:8644/webhooks/orvane", status: 202, accepted: true, responsePreview: "Accepted" })
    .handle("transcribe_captured_audio_elevenlabs", { transcript: "what is the weather", languageCode: "eng", audioBytes: 6400 });
}

async function openConversation(): Promise<PageSession> {
  const session = await harness.openPage({ path: "/", clock: true, beforeLoad: (_page, core) => coreAnswers(core) });
  await session.page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
  return session;
}

const armings = (core: FakeCore) => core.callsOf("push_to_talk").filter((args) => args.down === true).length;
const stage = (session: PageSession) => session.page.locator(".voice-state strong").textContent();

/** Speak mode on, 600 ms of speech, then silence until the turn goes to the gateway. */
async function speakOneTurn(session: PageSession): Promise<void> {
  const { page, core } = session;
  await page.getByRole("button", { name: "Speak" }).click();
  await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
  await speakThenFallSilent(session);
  await session.advanceUntil(() => core.callsOf("send_hermes_test_turn").length > 0, 100, 5_000);
}

describe("a call the core gives up on", () => {
  it("a gateway that never answers ends the turn with the error and listens again", async () => {
    const session = await openConversation();
    const { page, core } = session;
    const posts = core.defer("send_hermes_test_turn");
    await speakOneTurn(session);
    const post = await posts.nextCall();
    expect(await stage(session)).toBe("Processing");
    expect(await page.getByRole("button", { name: "Silence" }).isDisabled()).toBe(true);
    const armed = armings(core);

    // Until the core's bound has passed, the page waits like the core.
    await session.advance(TURN_POST_IDLE_MS, 5_000);
    expect(await stage(session)).toBe("Processing");
    post.reject(POST_GAVE_UP);

    await page.locator("aside.settings-toast", { hasText: POST_GAVE_UP }).waitFor();
    // A refused spoken turn leaves the gate closed until the user's voice reopens it.
    await page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
    await core.emit("audio.level", { rms: 0.03 });
    await session.advanceUntil(() => armings(core) > armed, 100, 2_000);
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    expect(await page.getByRole("button", { name: "Silence" }).isEnabled()).toBe(true);
    expect(await page.locator(".caption.user", { hasText: "what is the weather" }).count()).toBe(1);

    // Speak and Send work again: silenced, a typed turn goes to the gateway.
    await page.getByRole("button", { name: "Silence" }).click();
    await page.getByRole("button", { name: "Speak" }).waitFor();
    await page.getByRole("button", { name: "Open typed turn input" }).click();
    await page.getByLabel("Typed turn", { exact: true }).fill("and tomorrow?");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    (await posts.nextCall()).resolve({ url: "http://127.0.0.1:8644/webhooks/orvane", status: 202, accepted: true, responsePreview: "Accepted" });
    await page.locator(".voice-state strong", { hasText: "Thinking" }).waitFor();
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("a synthesis that never answers shows the reply, says why it is silent and listens again", async () => {
    const session = await openConversation();
    const { page, core } = session;
    const syntheses = core.defer("synthesize_elevenlabs_tts");
    await speakOneTurn(session);
    const posted = (await core.waitForCall("send_hermes_test_turn")).request as Record<string, unknown>;
    await page.locator(".voice-state strong", { hasText: "Thinking" }).waitFor();
    const reply = { kind: "final", turn_id: posted.turnId, text: "It is sunny.", detail: null, code: null, message: null, usage: null };
    core.handle("get_callback_replies", [reply]);
    await core.emit("agent.reply", reply);
    const synthesis = await syntheses.nextCall();
    expect(synthesis.args.request).toMatchObject({ text: "It is sunny." });
    const armed = armings(core);

    await session.advance(SPEECH_IDLE_MS, 5_000);
    expect(armings(core)).toBe(armed);
    synthesis.reject(SYNTHESIS_GAVE_UP);

    await page.locator("aside.settings-toast", { hasText: `TTS failed: ${SYNTHESIS_GAVE_UP}` }).waitFor();
    const waited = await session.advanceUntil(() => armings(core) > armed, 100, 3_000);
    expect(waited).toBeGreaterThanOrEqual(1_200);
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    expect(await page.locator(".caption.assistant", { hasText: "It is sunny." }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Silence" }).isEnabled()).toBe(true);
    expect(session.errors).toEqual([]);
    await session.close();
  });
});
