import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type DeferredCommand, type FakeCore, type Harness, type PageSession } from "../harness";
import { CONVERSATION_SETTINGS as SETTINGS, MIC_STATUS as STATUS, answerConversationStart, speakThenFallSilent } from "../harness/conversationCore";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const TTS_NOT_CONFIGURED = "Hermes replied. TTS is not configured, so audio playback was skipped.";

function coreAnswers(core: FakeCore, settings: Record<string, unknown> = SETTINGS): void {
  answerConversationStart(core, { settings, listening: { capturedSamples: 1234 } })
    .handle("clear_callback_replies", null)
    .handle("get_callback_replies", [])
    .handle("send_hermes_test_turn", { url: "http://127.0.0.1:8644/webhooks/orvane", status: 202, accepted: true, responsePreview: "accepted" })
    .handle("transcribe_captured_audio_elevenlabs", { transcript: "what is the weather", languageCode: "eng", audioBytes: 6400 });
}

/**
 * The conversation page, ready; `firstVisit` starts with no stored guide flag, so the card is open;
 * `clock` holds the page's time still for the test to move.
 */
async function openConversation(settings: Record<string, unknown> = SETTINGS, firstVisit = false, clock = false): Promise<PageSession> {
  const session = await harness.openPage({
    path: "/",
    clock,
    firstRunGuideStored: firstVisit ? null : "false",
    beforeLoad: (_page, core) => coreAnswers(core, settings),
  });
  await session.page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
  return session;
}

async function openPanel(session: PageSession): Promise<void> {
  await panel(session).locator("summary").click();
  await panel(session).locator("summary strong", { hasText: "Hide" }).waitFor();
}

const panel = (session: PageSession) => session.page.locator("details.monitor-panel");

/** The panel's rows as name and shown value. */
async function rows(session: PageSession): Promise<Record<string, string>> {
  const pairs = await panel(session)
    .locator(".monitor-grid > div")
    .evaluateAll((divs) => divs.map((div) => [div.querySelector("dt")?.textContent ?? "", (div.querySelector("dd")?.textContent ?? "").replace(/\s+/g, " ").trim()]));
  return Object.fromEntries(pairs);
}

/** The activity log's entries as type and summary. */
const logged = (session: PageSession) =>
  panel(session)
    .locator(".activity-log-list > li:not(.activity-log-empty)")
    .evaluateAll((items) => items.map((item) => [item.querySelector("strong")?.textContent ?? "", item.querySelector("p")?.textContent ?? ""]));

/** 600 ms of speech, then silence until the turn is posted; on a page opened with its clock still. */
async function handsFreeTurn(session: PageSession): Promise<string> {
  const { core } = session;
  await speakThenFallSilent(session);
  await session.advanceUntil(() => core.callsOf("send_hermes_test_turn").length > 0, 100, 5_000);
  const posted = await core.waitForCall("send_hermes_test_turn");
  return (posted.request as { turnId: string }).turnId;
}

describe("the monitoring panel", () => {
  it("shows the rows before and after Speak, and keeps its open state across a reload", async () => {
    const session = await openConversation();
    const { page } = session;
    expect(await panel(session).locator("summary strong").textContent()).toBe("Show");
    await panel(session).locator("summary").click();
    expect(await panel(session).getAttribute("open")).not.toBeNull();
    expect(await panel(session).locator("summary strong").textContent()).toBe("Hide");
    expect(await page.evaluate(() => localStorage.getItem("orvane.monitoring.open.v1"))).toBe("true");
    expect(await rows(session)).toEqual({
      "Input level dBFS": "-60.0 dBFS",
      RMS: "0.00000",
      Recording: "standby",
      "Input gate": "off",
      "Turn state": "Ready",
      STT: "ElevenLabs",
      TTS: "ElevenLabs",
      "Mic stream": "OFF",
      "Push to talk": "OFF",
      "Sample rate": "Pending",
      Channels: "Pending",
      "Captured samples": "0",
    });
    // Both console gauges are on: the panel shows none of its own.
    expect(await panel(session).locator(".monitor-timers").count()).toBe(0);

    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    await page.getByText("48,000 Hz").waitFor();
    expect(await rows(session)).toMatchObject({
      Recording: "recording",
      "Input gate": "armed",
      "Turn state": "Listening",
      "Mic stream": "ON",
      "Push to talk": "ON",
      "Sample rate": "48,000 Hz",
      Channels: "1",
    });
    expect(await panel(session).locator(".status-chip.ok", { hasText: "recording" }).count()).toBe(1);
    expect(await panel(session).locator("p.inline-status").textContent()).toBe("CommandOrControl+Shift+Backslash: up");
    session.core.handle("get_recent_audio_level", { rms: 0.01 });
    await page.getByText("-40.0 dBFS").waitFor();
    expect(await panel(session).getByLabel("RMS gauge").locator("span").getAttribute("style")).toMatch(/^--fill: 10%;?$/);

    await page.reload();
    await page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
    expect(await panel(session).getAttribute("open")).not.toBeNull();
    expect(await rows(session)).toMatchObject({ "Sample rate": "Pending", Channels: "Pending" });
    await panel(session).locator("summary").click();
    expect(await panel(session).getAttribute("open")).toBeNull();
    expect(await page.evaluate(() => localStorage.getItem("orvane.monitoring.open.v1"))).toBe("false");
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("shows a gauge the console hides, at double column width, only while open", async () => {
    const session = await openConversation({ ...SETTINGS, showSpeechEndCountdown: false });
    const consoleGauges = session.page.locator(".voice-console .timer-stack");
    expect(await consoleGauges.getByLabel("Speech end countdown").count()).toBe(0);
    expect(await consoleGauges.getByLabel("Speech timeout").count()).toBe(1);
    expect(await panel(session).locator(".monitor-timers").count()).toBe(0);
    await openPanel(session);
    const own = panel(session).locator(".timer-stack.monitor-timers > *");
    expect(await own.evaluateAll((gauges) => gauges.map((gauge) => [gauge.getAttribute("aria-label"), gauge.classList.contains("span-2")]))).toEqual([
      ["Speech end countdown", true],
    ]);
    await panel(session).locator("summary").click();
    expect(await panel(session).locator(".monitor-timers").count()).toBe(0);
    await session.close();
  });

  it("logs a hands-free turn's gate values with its STT, delivery and both reply entries", async () => {
    const session = await openConversation(SETTINGS, false, true);
    const { page, core } = session;
    await openPanel(session);
    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    const turnId = await handsFreeTurn(session);
    await core.emit("agent.reply", { kind: "final", turn_id: turnId, text: "Sunny", detail: null, code: null, message: null, usage: null });
    const gates = async () => (await logged(session)).filter(([type]) => type === "Gate").map(([, summary]) => summary);
    // The unspoken reply (no TTS key) re-arms 1,200 ms later.
    await session.advanceUntil(async () => (await gates()).length >= 4, 100, 5_000);
    expect(await gates()).toEqual(["armed", "capturing", "transcribing", "armed"]);
    const entries = await logged(session);
    const index = (type: string, summary: string) => entries.findIndex(([t, s]) => t === type && s === summary);
    const order = [
      index("Gate", "transcribing"),
      index("STT", "transcript: what is the weather · language code: eng · audio bytes: 6400"),
      index("System", "delivery: 202"),
      index("Response", "usage: none"),
      index("System", TTS_NOT_CONFIGURED),
    ];
    expect(order.every((at) => at >= 0)).toBe(true);
    expect(order).toEqual([...order].sort((a, b) => a - b));
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("keeps the newest 80 entries, shortens long summaries and clears", async () => {
    const session = await openConversation();
    const { page, core } = session;
    await openPanel(session);
    const list = panel(session).locator(".activity-log-list > li");
    const clear = panel(session).getByRole("button", { name: "Clear" });
    for (let index = 1; index <= 85; index++) {
      await core.emit("agent.status", { kind: "status", turn_id: null, text: `step ${index} ${"z".repeat(index === 85 ? 300 : 0)}`.trim() });
    }
    await page.waitForFunction(() => document.querySelectorAll(".activity-log-list > li").length === 80);
    const entries = await logged(session);
    expect(entries).toHaveLength(80);
    expect(entries.some(([, summary]) => summary.includes("step 1 ") || summary.endsWith("step 1"))).toBe(false);
    const last = entries[entries.length - 1];
    expect(last[0]).toBe("System");
    expect(last[1]).toHaveLength(182);
    expect(last[1].startsWith("kind: status · turn _id: none · text: step 85 zzz")).toBe(true);
    expect(last[1].endsWith("...")).toBe(true);
    expect(await list.first().locator("span").textContent()).toMatch(/^\d\d:\d\d:\d\d$/);

    await clear.click();
    expect(await list.count()).toBe(1);
    expect(await list.first().getAttribute("class")).toBe("activity-log-empty");
    expect(await list.first().textContent()).toBe("--:--:--SystemNo activity yet.");
    expect(await clear.isDisabled()).toBe(true);
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("shows markup in an agent error as text, in full and in the log", async () => {
    const session = await openConversation();
    const { page, core } = session;
    await openPanel(session);
    const message = '<img src=x onerror="window.__injected=1"><b>bold</b> failed';
    await core.emit("session.error", { kind: "error", turn_id: null, message });
    const error = panel(session).locator("p.error");
    await error.waitFor();
    expect(await error.textContent()).toBe(JSON.stringify({ kind: "error", turn_id: null, message }));
    const entry = (await logged(session)).find(([type]) => type === "Error");
    expect(entry?.[1]).toContain("<b>bold</b>");
    expect(await panel(session).locator("b, img").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __injected?: number }).__injected)).toBeUndefined();
    await session.close();
  });
});

describe("the first-run guide", () => {
  const card = (session: PageSession) => session.page.locator(".presence-area > section.first-run-card");
  const launcher = (session: PageSession) => session.page.locator(".presence-area > button.first-run-launcher");

  it("shows nothing until the page-ready settings load has settled", async () => {
    let loads: DeferredCommand | undefined;
    const session = await harness.openPage({
      path: "/",
      beforeLoad: (_page, core) => {
        coreAnswers(core);
        loads = core.defer("load_provider_settings");
      },
    });
    // The layout's start loads the settings too; both loads wait.
    const held = [await loads!.nextCall(), await loads!.nextCall()];
    await session.settle();
    expect(await card(session).count()).toBe(0);
    expect(await launcher(session).count()).toBe(0);
    for (const load of held) load.resolve({ ...SETTINGS, deepgramApiKey: "dg-key" });
    await launcher(session).waitFor();
    expect(await launcher(session).locator("strong").textContent()).toBe("1/3");
    await session.close();
  });

  it("goes from 0/3 through close, reload and the launcher to complete, and stays away", async () => {
    const session = await openConversation(SETTINGS, true, true);
    const { page, core } = session;
    await card(session).waitFor();
    expect(await card(session).locator(".first-run-progress").textContent()).toBe("0/3");
    expect(await card(session).locator(".first-run-setup strong").textContent()).toBe("Setup required before the test");
    expect(await card(session).locator(".first-run-steps > li.done").count()).toBe(0);

    await page.getByRole("button", { name: "Close first-run guide" }).click();
    await launcher(session).waitFor();
    expect((await launcher(session).textContent())?.replace(/\s+/g, " ").trim()).toBe("First-run check 0/3");
    expect(await page.evaluate(() => localStorage.getItem("orvane.firstRunGuide.open.v1"))).toBe("false");

    // The key saved on the settings page counts once the conversation page loads again.
    coreAnswers(core, { ...SETTINGS, deepgramApiKey: "dg-key" });
    await page.reload();
    await launcher(session).waitFor();
    expect(await launcher(session).locator("strong").textContent()).toBe("1/3");
    expect(await card(session).count()).toBe(0);
    await launcher(session).click();
    await card(session).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("orvane.firstRunGuide.open.v1"))).toBe("true");
    expect(await card(session).locator(".first-run-setup").getAttribute("class")).toContain("done");
    expect(await card(session).locator(".first-run-setup strong").textContent()).toBe("Setup ready");

    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    expect(await card(session).locator(".first-run-progress").textContent()).toBe("2/3");
    const turnId = await handsFreeTurn(session);
    await core.emit("agent.reply", { kind: "final", turn_id: turnId, text: "Sunny", usage: null });
    await page.locator(".caption.assistant", { hasText: "Sunny" }).waitFor();
    expect(await card(session).count()).toBe(0);
    expect(await launcher(session).count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("orvane.firstRunGuide.open.v1"))).toBe("false");

    await page.reload();
    await page.locator(".caption.assistant", { hasText: "Sunny" }).waitFor();
    await page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
    expect(await card(session).count()).toBe(0);
    expect(await launcher(session).count()).toBe(0);
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("opens Settings inside the page: capture off, the same document, and no core call after", async () => {
    const session = await openConversation(SETTINGS, true, true);
    const { page, core } = session;
    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    await page.evaluate(() => ((window as unknown as { __sameDocument: boolean }).__sameDocument = true));
    const before = core.calls.length;
    await page.getByRole("link", { name: "Open Settings" }).click();
    await page.waitForURL(/\/settings$/);
    await page.locator(".settings-shell").waitFor();
    await session.settle();
    const after = core.calls.slice(before).filter((call) => call.command !== "get_recent_audio_level");
    // Past the release of the capture, only the settings page's own start asks the core anything.
    const settingsPageStart = ["load_provider_settings", "get_callback_server_status", "detect_hermes_agent_setup", "get_hermes_model_auth_status", "get_system_input_volume"];
    expect(after[0]).toEqual({ command: "push_to_talk", args: { down: false, seedPreRoll: false } });
    expect(after.slice(1).map((call) => call.command).filter((command) => !settingsPageStart.includes(command))).toEqual([]);
    // A second of page time: no timer of the conversation page is left to call the core.
    const settled = core.calls.length;
    await session.advance(1_000, 100);
    expect(core.calls.length).toBe(settled);
    expect(await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);
    expect(session.errors).toEqual([]);
    await session.close();
  });
});
