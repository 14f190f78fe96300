import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPresenceLoop } from "../../shared/voice/presence";
import type { PresenceState } from "../../shared/voice/stage";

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
  let frames: FrameRequestCallback[] = [];
  let colours: Record<string, string> = {};
  const runFrames = (n: number) => {
    for (let i = 0; i < n; i += 1) {
      const due = frames;
      frames = [];
      due.forEach((callback) => callback(i * 16));
    }
  };

  beforeEach(() => {
    frames = [];
    colours = { "--color-idle": "#b9aa99" };
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => (frames = []));
    vi.stubGlobal("document", { documentElement: {} });
    vi.stubGlobal("window", { devicePixelRatio: 1 });
    vi.stubGlobal("getComputedStyle", () => ({ getPropertyValue: (name: string) => colours[name] ?? "" }));
  });
  afterEach(() => vi.unstubAllGlobals());

  it("paints the still idle picture once, and again only when what it shows changes", () => {
    const { canvas, element, painted } = countingCanvas();
    let state: PresenceState = "idle";
    const stop = startPresenceLoop(() => canvas, () => state);

    runFrames(30);
    expect(painted()).toBe(1);

    state = "listening";
    runFrames(10);
    expect(painted()).toBe(11);

    state = "idle";
    runFrames(10);
    expect(painted()).toBe(12);

    colours["--color-idle"] = "#333333"; // the theme changed
    runFrames(5);
    expect(painted()).toBe(13);

    element.clientWidth = 500; // the stage was resized
    runFrames(5);
    expect(painted()).toBe(14);

    stop();
    runFrames(5);
    expect(painted()).toBe(14);
  });
});
