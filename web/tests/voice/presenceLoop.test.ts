import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPresenceLoop, type PresencePorts } from "../../pages/conversation/loop/presence";
import type { PresenceState } from "../../pages/conversation/loop/stage";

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

// A frame scheduler run by hand, and input watchers the test fires itself.
function fakePorts() {
  let frames = new Map<number, FrameRequestCallback>();
  let nextHandle = 1;
  let clock = 0;
  const watchers = new Map<HTMLCanvasElement, () => void>();
  const ports: PresencePorts = {
    requestFrame: (callback) => {
      frames.set(nextHandle, callback);
      return nextHandle++;
    },
    cancelFrame: (handle) => void frames.delete(handle),
    watchInputs: (element, changed) => {
      watchers.set(element, changed);
      return () => watchers.delete(element);
    },
  };
  return {
    ports,
    pending: () => frames.size,
    /** Runs the frames due, `n` times; the frames they ask for run in the next round. */
    runFrames(n: number) {
      for (let i = 0; i < n; i += 1) {
        const due = frames;
        frames = new Map();
        clock += 16;
        due.forEach((callback) => callback(clock));
      }
    },
    /** The size, pixel ratio or theme watcher of the element reports a change. */
    inputChanged: (element: HTMLCanvasElement) => watchers.get(element)?.(),
    watching: () => [...watchers.keys()],
  };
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

    frames.runFrames(30);
    expect(painted()).toBe(1);

    state = "listening";
    loop.wake();
    frames.runFrames(10);
    expect(painted()).toBe(11);

    state = "idle";
    frames.runFrames(10);
    expect(painted()).toBe(12);

    colours["--color-idle"] = "#333333"; // the theme changed
    frames.inputChanged(canvas);
    frames.runFrames(5);
    expect(painted()).toBe(13);

    element.clientWidth = 500; // the stage was resized
    frames.inputChanged(canvas);
    frames.runFrames(5);
    expect(painted()).toBe(14);

    loop.stop();
    loop.wake();
    frames.runFrames(5);
    expect(painted()).toBe(14);
  });

  it("asks for no frame at rest, and for one at the first change", () => {
    const frames = fakePorts();
    const { canvas, painted } = countingCanvas();
    const loop = startPresenceLoop(() => canvas, () => state, frames.ports);
    expect(frames.pending()).toBe(1);
    frames.runFrames(1);
    expect(frames.pending()).toBe(0);

    // Wakes that change nothing cost one frame between them and paint nothing.
    loop.wake();
    loop.wake();
    frames.inputChanged(canvas);
    expect(frames.pending()).toBe(1);
    frames.runFrames(1);
    expect(frames.pending()).toBe(0);
    expect(painted()).toBe(1);

    for (const moving of ["listening", "thinking", "speaking"] as const) {
      state = moving;
      loop.wake();
      frames.runFrames(3);
      expect(frames.pending(), moving).toBe(1);
      state = "idle";
      frames.runFrames(1);
      expect(frames.pending(), moving).toBe(0);
    }
    expect(painted()).toBe(1 + 3 * 4);
  });

  it("draws a moving state on every frame with the frame's time", () => {
    const frames = fakePorts();
    const { canvas } = countingCanvas();
    const radii: number[] = [];
    const context = canvas.getContext("2d") as unknown as Record<string, unknown>;
    context.arc = (_x: number, _y: number, radius: number) => radii.push(radius);
    state = "speaking";
    startPresenceLoop(() => canvas, () => state, frames.ports);
    frames.runFrames(2);
    // The speaking core pulses: its radius (the first arc of a frame) differs from one frame to the next.
    const perFrame = radii.length / 2;
    expect(radii[0]).not.toBe(radii[perFrame]);
    expect(frames.pending()).toBe(1);
  });

  it("waits for a canvas element, and follows the one it is given", () => {
    const frames = fakePorts();
    const first = countingCanvas();
    const second = countingCanvas();
    let element: HTMLCanvasElement | undefined;
    const loop = startPresenceLoop(() => element, () => state, frames.ports);
    frames.runFrames(3);
    expect(frames.pending()).toBe(0);
    expect(frames.watching()).toEqual([]);

    element = first.canvas;
    loop.wake();
    frames.runFrames(3);
    expect(first.painted()).toBe(1);
    expect(frames.watching()).toEqual([first.canvas]);

    // The stage was rebuilt (the login gate came back): the new element is drawn and watched, the old let go.
    element = second.canvas;
    loop.wake();
    frames.runFrames(3);
    expect(second.painted()).toBe(1);
    expect(frames.watching()).toEqual([second.canvas]);

    loop.stop();
    expect(frames.watching()).toEqual([]);
    expect(frames.pending()).toBe(0);
  });

  it("stops a frame already asked for", () => {
    const frames = fakePorts();
    const { canvas, painted } = countingCanvas();
    state = "thinking";
    const loop = startPresenceLoop(() => canvas, () => state, frames.ports);
    frames.runFrames(2);
    loop.stop();
    expect(frames.pending()).toBe(0);
    frames.inputChanged(canvas);
    frames.runFrames(2);
    expect(painted()).toBe(2);
  });
});
