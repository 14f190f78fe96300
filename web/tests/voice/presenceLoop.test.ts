import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PRESENCE_FRAME_MS, STATE_DOT_PULSE_MS, startPresenceLoop, statePulse } from "../../pages/conversation/loop/presence";
import type { PresenceState } from "../../pages/conversation/loop/stage";
import { VSYNC_MS, fakePresencePorts as fakePorts } from "./presencePorts";

// A canvas whose 2D context counts the frames painted (one background fill a frame).
function countingCanvas() {
  let painted = 0;
  const noop = () => {};
  const context = {
    setTransform: noop, clearRect: noop, beginPath: noop, arc: noop, fill: noop, stroke: noop, moveTo: noop, lineTo: noop,
    fillRect: () => (painted += 1),
  };
  const canvas = { clientWidth: 400, clientHeight: 300, width: 0, height: 0, getContext: () => context };
  return { canvas: canvas as unknown as HTMLCanvasElement, element: canvas, painted: () => painted };
}

describe("presence loop", () => {
  let colours: Record<string, string> = {};
  let state: PresenceState = "idle";

  beforeEach(() => {
    colours = { "--color-idle": "#b9aa99" };
    state = "idle";
    vi.stubGlobal("document", { documentElement: {} });
    vi.stubGlobal("window", { devicePixelRatio: 1 });
    vi.stubGlobal("getComputedStyle", () => ({ getPropertyValue: (name: string) => colours[name] ?? "" }));
  });
  afterEach(() => vi.unstubAllGlobals());

  it("paints the still idle picture once, and again only when what it shows changes", () => {
    const frames = fakePorts();
    const { canvas, element, painted } = countingCanvas();
    const loop = startPresenceLoop(() => canvas, () => state, frames.ports);

    frames.ticks(30);
    expect(painted()).toBe(1);

    // Listening is paced at 15 frames a second: 10 vsyncs (160 ms) draw three of them.
    state = "listening";
    loop.wake();
    frames.ticks(10);
    expect(painted()).toBe(4);

    // Back to idle: the state change is drawn at once, not at the paced frame.
    state = "idle";
    loop.wake();
    frames.ticks(10);
    expect(painted()).toBe(5);

    colours["--color-idle"] = "#333333"; // the theme changed
    frames.inputChanged(canvas);
    frames.ticks(5);
    expect(painted()).toBe(6);

    element.clientWidth = 500; // the stage was resized
    frames.inputChanged(canvas);
    frames.ticks(5);
    expect(painted()).toBe(7);

    loop.stop();
    loop.wake();
    frames.ticks(5);
    expect(painted()).toBe(7);
  });

  it("asks for no frame at rest, and for one at the first change", () => {
    const frames = fakePorts();
    const { canvas, painted } = countingCanvas();
    const loop = startPresenceLoop(() => canvas, () => state, frames.ports);
    expect(frames.pendingFrames()).toBe(1);
    frames.ticks(1);
    expect([frames.pendingFrames(), frames.pendingTimers()]).toEqual([0, 0]);

    // Wakes that change nothing cost one frame between them and paint nothing.
    loop.wake();
    loop.wake();
    frames.inputChanged(canvas);
    expect(frames.pendingFrames()).toBe(1);
    frames.ticks(1);
    expect(frames.pendingFrames()).toBe(0);
    expect(painted()).toBe(1);

    // A moving state waits for its next frame on a timer, and leaves nothing waiting once idle again.
    for (const moving of ["listening", "thinking", "speaking"] as const) {
      state = moving;
      loop.wake();
      frames.ticks(1);
      expect([frames.pendingFrames(), frames.pendingTimers()], moving).toEqual([0, 1]);
      state = "idle";
      loop.wake();
      expect([frames.pendingFrames(), frames.pendingTimers()], moving).toEqual([1, 0]);
      frames.ticks(1);
      expect([frames.pendingFrames(), frames.pendingTimers()], moving).toEqual([0, 0]);
    }
    expect(painted()).toBe(1 + 3 * 2);
  });

  it.each([
    ["listening", 15],
    ["thinking", 30],
    ["speaking", 30],
  ] as const)("draws %s about %i times a second, each frame at its own time", (moving, perSecond) => {
    const frames = fakePorts();
    const { canvas } = countingCanvas();
    const drawnAt: number[] = [];
    const coreRadii: number[] = [];
    const context = canvas.getContext("2d") as unknown as Record<string, unknown>;
    let firstArc = false;
    context.fillRect = () => {
      drawnAt.push(frames.now());
      firstArc = true;
    };
    context.arc = (_x: number, _y: number, radius: number) => {
      if (firstArc) coreRadii.push(radius);
      firstArc = false;
    };
    state = moving;
    startPresenceLoop(() => canvas, () => state, frames.ports);
    frames.runFor(2000);
    expect(drawnAt.length).toBeGreaterThanOrEqual(2 * perSecond);
    expect(drawnAt.length).toBeLessThanOrEqual(2 * perSecond + 4);
    // Frames are spaced by the paced interval, give or take one vsync, never closer.
    const gaps = drawnAt.slice(1).map((at, i) => at - drawnAt[i]);
    expect(Math.min(...gaps)).toBeGreaterThan(PRESENCE_FRAME_MS[moving] - VSYNC_MS);
    expect(Math.max(...gaps)).toBeLessThanOrEqual(PRESENCE_FRAME_MS[moving] + VSYNC_MS);
    // The speaking core pulses with the frame's time; the others keep their radius.
    if (moving === "speaking") expect(new Set(coreRadii).size).toBeGreaterThan(1);
    else expect(new Set(coreRadii).size).toBe(1);
  });

  it("draws nothing and waits for nothing while the page is hidden, and draws at once when it is shown", () => {
    const frames = fakePorts();
    const { canvas, painted } = countingCanvas();
    state = "thinking";
    startPresenceLoop(() => canvas, () => state, frames.ports);
    frames.ticks(4);
    expect(painted()).toBe(2);

    frames.hide();
    expect([frames.pendingFrames(), frames.pendingTimers()]).toEqual([0, 0]);
    frames.ticks(60);
    expect(painted()).toBe(2);

    frames.show();
    expect(frames.pendingFrames()).toBe(1);
    frames.ticks(4);
    expect(painted()).toBe(4);
  });

  it("keeps a hidden page's state change for the moment it is shown", () => {
    const frames = fakePorts();
    const { canvas, painted } = countingCanvas();
    const loop = startPresenceLoop(() => canvas, () => state, frames.ports);
    frames.ticks(2);
    frames.hide();
    state = "listening";
    loop.wake();
    frames.ticks(30);
    expect([painted(), frames.pendingFrames(), frames.pendingTimers()]).toEqual([1, 0, 0]);
    frames.show();
    frames.ticks(1);
    expect(painted()).toBe(2);
    expect(frames.pendingTimers()).toBe(1);
  });

  it("pulses the state dot with the canvas's frames, and leaves it whole once idle", () => {
    const frames = fakePorts();
    const { canvas } = countingCanvas();
    const written: Array<Record<string, string>> = [];
    const dot = { style: { setProperty: (name: string, value: string) => (written.at(-1)![name] = value) } };
    const context = canvas.getContext("2d") as unknown as Record<string, unknown>;
    context.fillRect = () => written.push({ at: String(frames.now()) });
    state = "speaking";
    const loop = startPresenceLoop(() => canvas, () => state, frames.ports, () => dot as unknown as HTMLElement);
    frames.runFor(500);
    expect(written.length).toBeGreaterThan(10);
    for (const frame of written) {
      const pulse = statePulse("speaking", Number(frame.at));
      expect(frame).toEqual({ at: frame.at, "--pulse-opacity": pulse.opacity.toFixed(3), "--pulse-scale": pulse.scale.toFixed(3) });
    }
    state = "idle";
    loop.wake();
    frames.ticks(1);
    expect(written.at(-1)).toMatchObject({ "--pulse-opacity": "1.000", "--pulse-scale": "1.000" });
  });

  it("waits for a canvas element, and follows the one it is given", () => {
    const frames = fakePorts();
    const first = countingCanvas();
    const second = countingCanvas();
    let element: HTMLCanvasElement | undefined;
    const loop = startPresenceLoop(() => element, () => state, frames.ports);
    frames.ticks(3);
    expect(frames.pendingFrames()).toBe(0);
    expect(frames.watching()).toEqual([]);

    element = first.canvas;
    loop.wake();
    frames.ticks(3);
    expect(first.painted()).toBe(1);
    expect(frames.watching()).toEqual([first.canvas]);

    // The stage was rebuilt (the login gate came back): the new element is drawn and watched, the old let go.
    element = second.canvas;
    loop.wake();
    frames.ticks(3);
    expect(second.painted()).toBe(1);
    expect(frames.watching()).toEqual([second.canvas]);

    loop.stop();
    expect(frames.watching()).toEqual([]);
    expect(frames.pendingFrames()).toBe(0);
  });

  it("stops a frame already asked for", () => {
    const frames = fakePorts();
    const { canvas, painted } = countingCanvas();
    state = "thinking";
    const loop = startPresenceLoop(() => canvas, () => state, frames.ports);
    frames.ticks(1);
    expect(frames.pendingTimers()).toBe(1);
    loop.stop();
    expect([frames.pendingFrames(), frames.pendingTimers()]).toEqual([0, 0]);
    frames.inputChanged(canvas);
    frames.ticks(2);
    expect(painted()).toBe(1);
  });
  it("holds the picture still while held, asking for no frame, and moves on within a frame of the hold's end", () => {
    const frames = fakePorts();
    const { canvas, painted } = countingCanvas();
    let hold = false;
    state = "speaking";
    const loop = startPresenceLoop(() => canvas, () => state, frames.ports, undefined, () => hold);
    frames.runFor(200);
    expect(painted()).toBeGreaterThan(1);

    hold = true;
    frames.runFor(100); // a frame asked for before the hold finds it and paints nothing
    const atHold = painted();
    frames.runFor(500);
    loop.wake(); // a state change while held asks for one frame, which paints nothing either
    frames.runFor(500);
    expect(painted()).toBe(atHold);
    expect(frames.pendingFrames()).toBe(0);

    hold = false;
    frames.runFor(PRESENCE_FRAME_MS.speaking + 2 * VSYNC_MS);
    expect(painted()).toBeGreaterThan(atHold);
    loop.stop();
  });
});

describe("state dot pulse", () => {
  it.each(["listening", "thinking", "speaking"] as const)("%s: faint and small at each pulse's ends, whole at its middle, eased", (moving) => {
    const period = STATE_DOT_PULSE_MS[moving];
    expect(statePulse(moving, 0)).toEqual({ opacity: 0.35, scale: 0.85 });
    expect(statePulse(moving, 3 * period)).toEqual({ opacity: 0.35, scale: 0.85 });
    const middle = statePulse(moving, period / 2);
    expect(middle.opacity).toBeCloseTo(1, 6);
    expect(middle.scale).toBeCloseTo(1, 6);
    // Eased in and out: halfway up at a quarter, slow near the ends, symmetric about the middle.
    expect(statePulse(moving, period / 4).opacity).toBeCloseTo(0.675, 3);
    expect(statePulse(moving, period * 0.05).opacity - 0.35).toBeLessThan(0.65 * 0.05);
    expect(statePulse(moving, period * 0.3).opacity).toBeCloseTo(statePulse(moving, period * 0.7).opacity, 6);
  });

  it("keeps the idle dot whole", () => {
    expect(statePulse("idle", 123)).toEqual({ opacity: 1, scale: 1 });
  });
});
