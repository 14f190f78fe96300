// The stylesheet's rules as they reach the built page: computed styles and
// boxes of the console, the monitoring panel, the first-run card, captions and
// the settings page's controls, in both themes, wide and at the 760px
// breakpoint. The page's time stands still, so nothing moves between reads.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { startHarness, type FakeCore, type Harness, type PageSession } from "../harness";
import { CONVERSATION_SETTINGS, answerConversationStart } from "../harness/conversationCore";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

type Theme = "light" | "dark";

// The tokens these rules use, as the browser reports them.
const TOKENS: Record<Theme, Record<string, string>> = {
  light: {
    action: "rgb(31, 90, 80)", thinking: "rgb(109, 91, 206)", error: "rgb(154, 30, 24)", idle: "rgb(185, 170, 153)",
    control: "rgb(241, 235, 227)", border: "rgb(216, 208, 197)", textSoft: "rgb(77, 73, 69)", textStrong: "rgb(23, 21, 20)",
    preBg: "rgb(23, 21, 20)", preText: "rgb(255, 253, 250)",
  },
  dark: {
    action: "rgb(47, 141, 124)", thinking: "rgb(155, 140, 255)", error: "rgb(255, 138, 122)", idle: "rgb(125, 112, 100)",
    control: "rgb(42, 37, 33)", border: "rgb(59, 52, 46)", textSoft: "rgb(199, 189, 177)", textStrong: "rgb(255, 250, 243)",
    preBg: "rgb(8, 8, 7)", preText: "rgb(248, 241, 232)",
  },
};

const WIDE = { width: 980, height: 800 };
const NARROW = { width: 760, height: 800 };

// The setup check met (secret and a provider key), so the first-run card shows one done step.
const SETTINGS = { ...CONVERSATION_SETTINGS, deepgramApiKey: "dg-key" };

function conversationCore(core: FakeCore): void {
  answerConversationStart(core, { settings: SETTINGS })
    .handle("clear_callback_replies", null)
    .handle("get_callback_replies", [])
    .handle("transcribe_captured_audio", { transcript: "hello", confidence: 1, audioBytes: 6400 });
}

async function openConversation(theme: Theme, viewport = WIDE, firstVisit = false): Promise<PageSession> {
  const session = await harness.openPage({
    path: "/",
    clock: true,
    colorScheme: theme,
    viewport,
    firstRunGuideStored: firstVisit ? null : "false",
    beforeLoad: (_page, core) => conversationCore(core),
  });
  await session.page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
  return session;
}

async function listening(session: PageSession): Promise<void> {
  await session.page.getByRole("button", { name: "Speak" }).click();
  await session.page.locator(".voice-state strong", { hasText: "Listening" }).waitFor();
}

/** The computed style properties and the box of the first element matching `selector`. */
async function styleOf(page: Page, selector: string, properties: string[]) {
  return page.locator(selector).first().evaluate((element, names) => {
    const style = getComputedStyle(element);
    const box = element.getBoundingClientRect();
    return {
      ...Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name)])),
      box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom, width: box.width, height: box.height },
      // The lines its text runs over (a range gives one box per line, whatever the element's display).
      lines: (() => {
        const range = document.createRange();
        range.selectNodeContents(element);
        return new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.top))).size;
      })(),
    } as Record<string, string> & { box: DOMRect; lines: number };
  }, properties);
}

const px = (value: string) => Number.parseFloat(value);

/** Whether the element is what the pointer meets at its centre. */
function uncovered(control: Locator): Promise<boolean> {
  return control.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit !== null && element.contains(hit);
  });
}

describe.each(["light", "dark"] as const)("the stylesheet in the %s theme", (theme) => {
  const colour = TOKENS[theme];

  it("separates the state word from its detail beside a 12px dot that follows the state", async () => {
    const session = await openConversation(theme);
    const { page } = session;
    const idleDot = await styleOf(page, ".voice-state .state-dot", ["background-color", "border-radius", "animation-name"]);
    expect([idleDot.box.width, idleDot.box.height, idleDot["background-color"], idleDot["animation-name"]]).toEqual([12, 12, colour.idle, "none"]);
    const label = await styleOf(page, ".voice-state strong", ["font-weight", "color", "display"]);
    const detail = await styleOf(page, ".voice-state div > span", ["font-weight", "color", "font-size"]);
    expect(label["font-weight"]).toBe("700");
    expect(label.color).toBe(colour.textStrong);
    expect(px(detail["font-weight"])).toBeLessThan(700);
    expect(detail.color).toBe(colour.textSoft);
    // The detail stands under the label, and both beside the dot.
    expect(detail.box.top).toBeGreaterThanOrEqual(label.box.bottom - 1);
    expect(Math.abs(detail.box.left - label.box.left)).toBeLessThan(1);
    expect(label.box.left).toBeGreaterThan(idleDot.box.right);

    await listening(session);
    // The dot pulses with the presence canvas's frames, not by an animation of its own: faint and
    // small at a pulse's start, whole half a pulse (650 ms) later.
    const pulse = async () => {
      const dot = await styleOf(page, ".voice-state .state-dot", ["background-color", "animation-name", "opacity", "transform"]);
      const scale = /^matrix\(([-\d.]+),/.exec(dot.transform)?.[1];
      return { colour: dot["background-color"], animation: dot["animation-name"], opacity: Number(dot.opacity), scale: Number(scale ?? 1) };
    };
    const readings = [];
    for (let step = 0; step < 14; step++) {
      readings.push(await pulse());
      await page.clock.runFor(100);
    }
    expect(new Set(readings.map((reading) => `${reading.colour} ${reading.animation}`))).toEqual(new Set([`${colour.action} none`]));
    const opacities = readings.map((reading) => reading.opacity);
    expect(Math.min(...opacities)).toBeLessThan(0.45);
    expect(Math.max(...opacities)).toBeGreaterThan(0.9);
    for (const reading of readings) expect(reading.scale).toBeCloseTo(0.85 + ((reading.opacity - 0.35) / 0.65) * 0.15, 2);
    expect(session.errors).toEqual([]);
    await session.close();
  });

  it("makes Speak/Silence, and Retry beside it, the console's full-width main buttons", async () => {
    const session = await openConversation(theme);
    const { page, core } = session;
    const consoleBox = await styleOf(page, ".voice-console", ["padding-left"]);
    const speak = await styleOf(page, ".silence-control > button", ["font-size"]);
    expect(speak.box.width).toBeCloseTo(consoleBox.box.width, 0);
    expect(speak.box.height).toBeGreaterThanOrEqual(52);
    expect(speak["font-size"]).toBe("16.8px");

    await listening(session);
    await core.emit("session.error", { kind: "error", turn_id: null, message: "gateway hiccup" });
    await page.getByRole("button", { name: "Retry" }).waitFor();
    for (const name of ["Retry", "Silence"]) {
      const button = await styleOf(page, `.voice-controls button:text-is("${name}")`, ["font-size"]);
      expect([button.box.width, button["font-size"]]).toEqual([consoleBox.box.width, "16.8px"]);
      expect(button.box.height).toBeGreaterThanOrEqual(52);
    }
    // The round mute button keeps its own place at the bottom right.
    const mute = await styleOf(page, ".audio-mute-control button", ["border-radius"]);
    expect([mute.box.width, mute.box.height]).toEqual([38, 38]);
    expect(mute.box.right).toBeCloseTo(consoleBox.box.right, 0);
    await session.close();
  });

  it("keeps a gauge's long value on one line in the narrow console", async () => {
    const session = await openConversation(theme);
    const { page, core } = session;
    await listening(session);
    core.handle("get_recent_audio_level", { rms: 0.03 });
    await core.emit("audio.level", { rms: 0.03 });
    await session.advance(100);
    const value = await styleOf(page, ".countdown-card > div:first-child > strong", ["white-space", "line-height"]);
    expect(await page.locator(".countdown-card > div:first-child > strong").textContent()).toBe("Waiting for silence");
    expect(value.lines).toBe(1);
    const card = await styleOf(page, ".countdown-card", []);
    expect(value.box.right).toBeLessThanOrEqual(card.box.right);
    await session.close();
  });

  it("draws status chips as pills with an 8px dot by tone, and monitoring values as values", async () => {
    const session = await openConversation(theme);
    const { page } = session;
    await page.locator("details.monitor-panel summary").click();
    await page.locator("details.monitor-panel summary strong", { hasText: "Hide" }).waitFor();
    // The summary's title and its Show/Hide stand apart on one row.
    const title = await styleOf(page, ".monitor-panel > summary > span", ["font-size"]);
    const toggle = await styleOf(page, ".monitor-panel > summary > strong", []);
    expect(toggle.box.left - title.box.right).toBeGreaterThan(100);
    expect(Math.abs(toggle.box.top + toggle.box.height / 2 - (title.box.top + title.box.height / 2))).toBeLessThan(4);

    // One chip of each tone in a cell of the panel: the monitor itself gives ok and idle.
    await page.locator(".monitor-grid > div:nth-child(3) dd").evaluate((dd) => {
      for (const tone of ["ok", "warn", "error", "idle"]) {
        const chip = document.createElement("span");
        chip.className = `status-chip ${tone} probe-${tone}`;
        chip.append(document.createElement("span"), " interrupt pending");
        dd.append(chip);
      }
    });
    const cell = await styleOf(page, ".monitor-grid > div:nth-child(3)", []);
    const dots: Record<string, string> = {};
    for (const tone of ["ok", "warn", "error", "idle"]) {
      const chip = await styleOf(page, `.probe-${tone}`, ["display", "text-transform", "border-radius", "font-size"]);
      // A pill of its own width (a flex item of the cell's value, so its display reads as flex).
      expect([chip.display.endsWith("flex"), chip["text-transform"], chip["font-size"]]).toEqual([true, "capitalize", "12.16px"]);
      expect(chip.box.width).toBeLessThan(cell.box.width - 20);
      expect(px(chip["border-radius"])).toBeGreaterThanOrEqual(chip.box.height / 2);
      const dot = await styleOf(page, `.probe-${tone} > span`, ["background-color", "border-radius"]);
      expect([dot.box.width, dot.box.height, dot["border-radius"]]).toEqual([8, 8, "50%"]);
      dots[tone] = dot["background-color"];
    }
    expect(dots).toEqual({ ok: colour.action, warn: colour.thinking, error: colour.error, idle: colour.idle });
    const standby = await styleOf(page, '.monitor-grid .status-chip:text-is("standby") > span', ["background-color"]);
    expect(standby["background-color"]).toBe(colour.idle);

    const name = await styleOf(page, ".monitor-grid > div:first-child dt", ["text-transform", "font-size"]);
    const metric = await styleOf(page, ".monitor-grid .metric-value", ["text-transform", "font-size", "color"]);
    expect([name["text-transform"], name["font-size"]]).toEqual(["uppercase", "11.52px"]);
    expect([metric["text-transform"], metric["font-size"], metric.color]).toEqual(["none", "16px", colour.textStrong]);
    expect(await page.locator(".monitor-grid .metric-value").first().innerText()).toBe("-60.0 dBFS");
    expect(cell.box.height).toBe(92);
    await session.close();
  });

  it("shows each first-run step's mark as a circle, filled while the step is done", async () => {
    const session = await openConversation(theme, { width: 1280, height: 1400 }, true);
    const { page } = session;
    await page.locator(".first-run-card").waitFor();
    const marks = page.locator(".first-run-steps > li > span");
    expect(await marks.count()).toBe(3);
    const done = await styleOf(page, ".first-run-steps > li.done > span", ["background-color", "border-radius"]);
    const open = await styleOf(page, ".first-run-steps > li:not(.done) > span", ["background-color", "border-radius"]);
    for (const mark of [done, open]) {
      expect(mark.box.width).toBeGreaterThanOrEqual(12);
      expect(mark.box.width).toBe(mark.box.height);
      expect(mark["border-radius"]).toBe("50%");
    }
    expect(done["background-color"]).toBe(colour.action);
    expect(open["background-color"]).toBe("rgba(0, 0, 0, 0)");
    await session.close();
  });

  it.each([
    ["the window's size", WIDE],
    ["the 760px breakpoint", NARROW],
  ])("keeps the console's controls and the typed-turn toggle clear of the open first-run card at %s", async (_name, viewport) => {
    const session = await openConversation(theme, viewport, true);
    const { page } = session;
    const card = page.locator(".first-run-card");
    await card.waitFor();
    const controls = {
      speak: page.getByRole("button", { name: "Speak" }),
      state: page.locator(".voice-state"),
      mute: page.getByRole("button", { name: "Mute spoken replies" }),
      typed: page.getByRole("button", { name: "Open typed turn input" }),
    };
    for (const [name, control] of Object.entries(controls)) {
      await control.scrollIntoViewIfNeeded();
      const [cardBox, box] = [await card.boundingBox(), await control.boundingBox()];
      const apart = box!.x >= cardBox!.x + cardBox!.width || box!.x + box!.width <= cardBox!.x ||
        box!.y >= cardBox!.y + cardBox!.height || box!.y + box!.height <= cardBox!.y;
      expect(apart, `${name} ${JSON.stringify(box)} beside the card ${JSON.stringify(cardBox)}`).toBe(true);
      // Nothing else covers it either: its centre is the control's own.
      expect(await uncovered(control), name).toBe(true);
    }
    // The typed fallback it names opens beside it, and Speak answers a click.
    await controls.typed.click();
    const input = page.getByRole("textbox", { name: "Typed turn" });
    await input.scrollIntoViewIfNeeded();
    expect(await uncovered(input)).toBe(true);
    await listening(session);
    expect(await card.isVisible()).toBe(true);
    await session.close();
  });

  it("gathers captions at the bottom of the feed, in its clear lower half, the newest neither faded nor blurred", async () => {
    const session = await openConversation(theme);
    const { page, core } = session;
    await core.emit("agent.reply", { kind: "final", turn_id: null, text: "Sunny", detail: null, code: null, message: null, usage: null });
    await page.locator(".caption.assistant", { hasText: "Sunny" }).waitFor();
    // A new caption rises into place: its look is read once the rise has ended.
    await page.locator(".caption-feed > :last-child").evaluate((caption) =>
      Promise.all(caption.getAnimations().map((animation) => animation.finished)));
    const feed = await styleOf(page, ".caption-feed.overlay", ["padding-bottom"]);
    const newest = await styleOf(page, ".caption-feed > :last-child", ["opacity", "filter"]);
    expect([newest.opacity, newest.filter]).toEqual(["1", "none"]);
    expect(newest.box.bottom).toBeCloseTo(feed.box.bottom - px(feed["padding-bottom"]), 0);
    expect(newest.box.top).toBeGreaterThan(feed.box.top + feed.box.height / 2);

    // An approval's command reads as a preformatted block, its text on the block's own fill.
    await core.emit("agent.reply", {
      kind: "final", turn_id: null, detail: null, code: null, message: null, usage: null,
      text: "Dangerous command requires approval:\n```\nrm -rf build\n```\nReason: clean\nReply `/approve` or `/deny`",
    });
    await page.locator(".approval-bubble").waitFor();
    const command = await styleOf(page, ".approval-bubble .command", ["color", "background-color", "max-height"]);
    expect([command.color, command["background-color"], command["max-height"]]).toEqual([colour.preText, colour.preBg, "120px"]);
    await session.close();
  });

  it("sets settings controls as the form rules say: switch labels beside their switch, action-coloured sliders, plain typed values", async () => {
    const session = await harness.openPage({
      path: "/settings",
      clock: true,
      colorScheme: theme,
      beforeLoad: (_page, core) => {
        answerConversationStart(core, { settings: SETTINGS })
          .handle("plugin:app|version", "0.5.7")
          .handle("get_callback_server_status", null)
          .handle("get_system_input_volume", { available: true, volumePercent: 70, detail: "" })
          .handle("get_system_media_control_permission_status", { platform: "linux", available: false, granted: false, detail: "" });
      },
    });
    const { page } = session;
    await page.locator(".settings-shell").waitFor();
    const track = await styleOf(page, ".switch-row .switch-track", ["background-color"]);
    const text = await styleOf(page, ".switch-row > span:last-child", []);
    expect([track.box.width, track.box.height]).toEqual([44, 24]);
    expect(text.box.left - track.box.right).toBeLessThanOrEqual(16);
    expect(track["background-color"]).toBe(colour.action);
    const select = await styleOf(page, ".compact-field select", ["font-weight", "height"]);
    expect([select["font-weight"], select.height]).toEqual(["400", "42px"]);
    const tab = await styleOf(page, ".settings-tabs > button .field-hint", ["font-weight", "color"]);
    expect([tab["font-weight"], tab.color]).toEqual(["600", colour.textSoft]);
    const column = await styleOf(page, ".settings-tabs", ["position", "top"]);
    expect([column.position, column.top, column.box.width]).toEqual(["sticky", "16px", 220]);

    await page.locator(".settings-tabs > button", { hasText: "Voice" }).click();
    await page.locator(".settings-content h2", { hasText: "Voice" }).waitFor();
    const slider = await styleOf(page, 'input[type="range"]', ["accent-color"]);
    expect(slider["accent-color"]).toBe(colour.action);
    const typed = await styleOf(page, '.compact-field:has-text("Voice trigger") input', ["font-weight"]);
    const hint = await styleOf(page, '.compact-field:has-text("Voice trigger") .field-hint', ["font-weight", "font-size", "color"]);
    const caption = await styleOf(page, '.compact-field:has-text("Voice trigger") .label', ["font-weight", "text-transform"]);
    expect(typed["font-weight"]).toBe("400");
    expect([hint["font-weight"], hint["font-size"], hint.color]).toEqual(["600", "12.48px", colour.textSoft]);
    expect([caption["font-weight"], caption["text-transform"]]).toEqual(["700", "uppercase"]);
    await session.close();
  });

  it("stacks the stage, the monitoring cells and the settings tabs at 760px", async () => {
    const session = await openConversation(theme, NARROW);
    const { page } = session;
    const presence = await styleOf(page, ".presence-area", []);
    const consoleBox = await styleOf(page, ".voice-console", []);
    expect(consoleBox.box.top).toBeGreaterThanOrEqual(presence.box.bottom);
    expect(presence.box.height).toBe(530);
    const speak = await styleOf(page, ".silence-control > button", []);
    expect(speak.box.width).toBeCloseTo(consoleBox.box.width, 0);
    await page.locator("details.monitor-panel summary").click();
    const cells = await page.locator(".monitor-grid > div").evaluateAll((divs) => divs.map((div) => div.getBoundingClientRect()));
    expect(new Set(cells.map((cell) => Math.round(cell.left))).size).toBe(1);
    expect(Math.min(...cells.map((cell) => cell.height))).toBeGreaterThanOrEqual(76);
    const shell = await styleOf(page, ".shell", ["padding-left", "padding-right", "padding-bottom"]);
    expect([shell["padding-left"], shell["padding-right"], shell["padding-bottom"]]).toEqual(["14px", "14px", "24px"]);

    await page.locator('nav[aria-label="Primary"] a', { hasText: "Settings" }).click();
    await session.advanceUntil(() => page.locator(".settings-shell").isVisible(), 50, 2_000);
    const tabs = await styleOf(page, ".settings-tabs", ["position", "flex-direction", "overflow-x"]);
    expect([tabs.position, tabs["flex-direction"], tabs["overflow-x"]]).toEqual(["static", "row", "auto"]);
    const tab = await styleOf(page, ".settings-tabs > button", []);
    expect(tab.box.width).toBeGreaterThanOrEqual(150);
    await session.close();
  });
});

describe("the stylesheet at full width", () => {
  it("gives the stage its 530px height and the console at least 210px beside the presence area", async () => {
    const session = await openConversation("light");
    const { page } = session;
    const stage = await styleOf(page, ".voice-stage", ["height"]);
    const presence = await styleOf(page, ".presence-area", []);
    const consoleBox = await styleOf(page, ".voice-console", []);
    expect(stage.height).toBe("530px");
    expect(consoleBox.box.width).toBeGreaterThanOrEqual(210);
    expect(consoleBox.box.left - presence.box.right).toBe(20);
    expect(Math.round(presence.box.width / consoleBox.box.width)).toBe(3);
    await session.close();
  });

  // The console's size and layout are contained so that its changes do not lay the stage out again; the boxes
  // must be those it would have without that, in its fullest state (both gauges, Retry beside Silence, busy).
  it.each([
    ["wide", WIDE],
    ["narrow", NARROW],
  ])("lays the %s stage out as it would be with the console uncontained", async (_name, viewport) => {
    const session = await openConversation("light", viewport);
    const { page, core } = session;
    await listening(session);
    await core.emit("session.error", { kind: "error", turn_id: null, message: "gateway hiccup" });
    await page.getByRole("button", { name: "Retry" }).waitFor();
    await page.locator(".voice-controls button", { hasText: "Silence" }).evaluate((button) => button.classList.add("busy"));
    const boxes = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll(".voice-stage, .voice-stage *, .monitor-panel"), (element) => {
          const box = element.getBoundingClientRect();
          return `${element.tagName} ${element.className} ${box.left},${box.top},${box.width},${box.height}`;
        }),
      );
    const contained = await boxes();
    await page.addStyleTag({ content: ".voice-console { contain: none !important; }" });
    expect(await boxes()).toEqual(contained);
    await session.close();
  });
});
