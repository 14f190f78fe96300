// The presence canvas in the built page: at rest it asks the browser for no
// animation frame, and it still follows the state, the theme and the size.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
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
  answerConversationStart(core);
}

// Counts every animation frame the page asks for.
function countFrames(): void {
  const request = window.requestAnimationFrame.bind(window);
  const counted = window as unknown as { framesRequested: number };
  counted.framesRequested = 0;
  window.requestAnimationFrame = (callback) => {
    counted.framesRequested += 1;
    return request(callback);
  };
}

async function openConversation(): Promise<PageSession> {
  const session = await harness.openPage({
    path: "/",
    // Frames come only as the test moves the page's time (the counter wraps the clock's own frames).
    clock: true,
    beforeLoad: async (page, core) => {
      coreAnswers(core);
      await page.addInitScript(countFrames);
    },
  });
  await session.page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
  return session;
}

const framesRequested = (page: Page) => page.evaluate(() => (window as unknown as { framesRequested: number }).framesRequested);

/** The frames asked for over `ms` of the page's own time. */
async function framesOver(page: Page, ms: number): Promise<number> {
  const before = await framesRequested(page);
  await page.clock.runFor(ms);
  return (await framesRequested(page)) - before;
}

/** The colour at the canvas's centre (the presence core) and its backing size. */
const canvasPicture = (page: Page) =>
  page.locator("canvas.presence-canvas").evaluate((canvas: HTMLCanvasElement) => {
    const pixel = canvas.getContext("2d")!.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
    return { centre: Array.from(pixel).join(","), width: canvas.width, height: canvas.height };
  });

/** Moves the page's time until the canvas has been drawn again and the page has come to rest. */
async function atRest(page: Page): Promise<void> {
  for (let tries = 0; tries < 20; tries++) if ((await framesOver(page, 300)) === 0) return;
  throw new Error("the canvas kept asking for frames over 6 s of page time");
}

/** The canvas's picture once `changed` holds for it, the page's time moving a frame at a time (at most 2 s). */
async function pictureWhen(page: Page, changed: (picture: Awaited<ReturnType<typeof canvasPicture>>) => boolean) {
  for (let frames = 0; frames < 120; frames++) {
    const picture = await canvasPicture(page);
    if (changed(picture)) return picture;
    await page.clock.runFor(17);
  }
  throw new Error("the canvas did not change over 2 s of page time");
}

describe("the presence canvas", () => {
  it("asks for no frame at rest, animates while listening, and repaints the still picture on a theme change or a resize", async () => {
    const session = await openConversation();
    const { page } = session;
    await atRest(page);
    const idle = await canvasPicture(page);
    expect(idle.centre).not.toBe("0,0,0,0");
    expect(await framesOver(page, 1000)).toBe(0);

    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    expect(await framesOver(page, 500)).toBeGreaterThan(5);
    expect((await canvasPicture(page)).centre).not.toBe(idle.centre);

    await page.getByRole("button", { name: "Silence" }).click();
    await page.locator(".voice-state strong", { hasText: "Silenced" }).waitFor();
    await atRest(page);
    expect((await canvasPicture(page)).centre).toBe(idle.centre);

    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await pictureWhen(page, (picture) => picture.centre !== idle.centre);
    await atRest(page);

    await page.setViewportSize({ width: 900, height: 700 });
    await pictureWhen(page, (picture) => picture.width !== idle.width);
    await atRest(page);
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("asks for no frame while the page is hidden, and draws again once it is shown", async () => {
    const session = await openConversation();
    const { page } = session;
    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    expect(await framesOver(page, 500)).toBeGreaterThan(5);

    // As the window does when it is minimised: the page reads "hidden" and hears of the change.
    const setVisibility = (state: "hidden" | "visible") =>
      page.evaluate((value) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => value });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    await setVisibility("hidden");
    expect(await framesOver(page, 2000)).toBe(0);
    await setVisibility("visible");
    expect(await framesOver(page, 500)).toBeGreaterThan(5);
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("moves the level bar without laying the page out", async () => {
    const session = await openConversation();
    const { page, core } = session;
    await page.getByRole("button", { name: "Speak" }).click();
    await page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const layouts = async () => (await cdp.send("Performance.getMetrics")).metrics.find((metric) => metric.name === "LayoutCount")!.value;
    const bar = page.locator(".voice-console .level > span");
    const track = await page.locator(".voice-console .level").evaluate((element) => element.getBoundingClientRect().width);
    await page.clock.runFor(200);
    const before = await layouts();
    // The fill keeps the track's width and slides its end to the level (-48 dBFS stands at a fifth);
    // levels under the start threshold, so that no speech begins and the gauges keep their words.
    for (const [rms, fill] of [[0.004, 20.07], [0.002, 10.03], [0.00001, 0]]) {
      core.handle("get_recent_audio_level", { rms }); // the level poll hears what the event says
      await core.emit("audio.level", { rms });
      await page.clock.runFor(100);
      const shown = Number(/^--fill: ([\d.]+)%/.exec((await bar.getAttribute("style")) ?? "")?.[1]);
      expect(shown).toBeCloseTo(fill, 1);
      expect(await bar.evaluate((element) => element.getBoundingClientRect().width)).toBeCloseTo(track, 3);
    }
    expect(await bar.getAttribute("style")).toMatch(/^--fill: 0%;?$/);
    expect(await layouts()).toBe(before);
    expect(session.errors).toEqual([]);
    await session.close();
  });
});
