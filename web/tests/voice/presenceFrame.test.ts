// A moving frame paints only the box its moving parts stay within: so every
// shape of the picture must lie inside that box at every moment of its cycle,
// and the frame must paint that box from the background up.
import { afterEach, describe, expect, it, vi } from "vitest";
import { drawPresenceFrame, movingBox, startPresenceLoop, type PresenceInputs, type PresencePorts } from "../../pages/conversation/loop/presence";
import type { PresenceState } from "../../pages/conversation/loop/stage";
import { fakePresencePorts } from "./presencePorts";

type Box = [number, number, number, number];

/** A 2D context that notes the device-pixel extent of every shape and of every fill and clear of a rectangle. */
function recordingCanvas(width: number, height: number) {
  let transform = 1;
  let lineWidth = 1;
  let path: Box | null = null;
  const shapes: Box[] = [];
  const rects: Array<{ kind: "fill" | "clear"; box: Box }> = [];
  const grow = (box: Box) => {
    path = path ? [Math.min(path[0], box[0]), Math.min(path[1], box[1]), Math.max(path[2], box[2]), Math.max(path[3], box[3])] : box;
  };
  const scaled = (box: Box): Box => box.map((v) => v * transform) as Box;
  const context = {
    globalAlpha: 1,
    fillStyle: "",
    strokeStyle: "",
    get lineWidth() {
      return lineWidth;
    },
    set lineWidth(value: number) {
      lineWidth = value;
    },
    setTransform: (scale: number) => void (transform = scale),
    clearRect: (x: number, y: number, w: number, h: number) => rects.push({ kind: "clear", box: scaled([x, y, x + w, y + h]) }),
    fillRect: (x: number, y: number, w: number, h: number) => rects.push({ kind: "fill", box: scaled([x, y, x + w, y + h]) }),
    beginPath: () => void (path = null),
    arc: (x: number, y: number, r: number, start: number, end: number) => {
      // Sampled along the arc: tight enough for a bounds test, exact at the ends.
      const steps = 36;
      for (let i = 0; i <= steps; i += 1) {
        const angle = start + ((end - start) * i) / steps;
        const px = x + r * Math.cos(angle);
        const py = y + r * Math.sin(angle);
        grow([px, py, px, py]);
      }
    },
    moveTo: (x: number, y: number) => grow([x, y, x, y]),
    lineTo: (x: number, y: number) => grow([x, y, x, y]),
    fill: () => path && shapes.push(scaled(path)),
    stroke: () => {
      if (!path) return;
      const half = lineWidth / 2;
      shapes.push(scaled([path[0] - half, path[1] - half, path[2] + half, path[3] + half]));
    },
  };
  const canvas = { width, height, clientWidth: width, clientHeight: height, getContext: () => context };
  return { canvas: canvas as unknown as HTMLCanvasElement, shapes, rects, reset: () => ((shapes.length = 0), (rects.length = 0)) };
}

function inputs(width: number, height: number, pixelRatio: number): PresenceInputs {
  return {
    width,
    height,
    pixelRatio,
    colours: { speaking: "#a", thinking: "#b", listening: "#c", idle: "#d", background: "#e", halo: "#f", mark: "#0" },
  };
}

const inside = (shape: Box, box: Box) => shape[0] >= box[0] && shape[1] >= box[1] && shape[2] <= box[2] && shape[3] <= box[3];

describe("a moving presence frame", () => {
  const sizes: Array<[number, number, number]> = [
    [640, 530, 1],
    [640, 530, 2],
    [300, 220, 1.5],
    [1200, 530, 1],
  ];
  const moving: PresenceState[] = ["speaking", "thinking", "listening"];

  it.each(sizes)("keeps every shape inside the painted box, at %i by %i and pixel ratio %f", (width, height, ratio) => {
    for (const state of moving) {
      const { canvas, shapes, rects, reset } = recordingCanvas(Math.floor(width * ratio), Math.floor(height * ratio));
      // Over the longest period of the pictures (5,655 ms for a turn of the thinking dots), frame by frame.
      for (let t = 0; t < 6000; t += 17) {
        reset();
        drawPresenceFrame(canvas, state, t, inputs(width, height, ratio), true);
        const fills = rects.filter((rect) => rect.kind === "fill");
        expect(fills, state).toHaveLength(1);
        const painted = fills[0].box;
        // The cleared box and the filled box are the same whole device pixels.
        expect(rects.find((rect) => rect.kind === "clear")?.box, state).toEqual(painted);
        expect(painted.every(Number.isInteger), state).toBe(true);
        // One device pixel of the edge is left for anti-aliasing; what falls off the canvas is not drawn at all.
        const [w, h] = [canvas.width, canvas.height];
        const safe: Box = [painted[0] && painted[0] + 1, painted[1] && painted[1] + 1,
          painted[2] === w ? w : painted[2] - 1, painted[3] === h ? h : painted[3] - 1];
        for (const shape of shapes) {
          const onCanvas: Box = [Math.max(0, shape[0]), Math.max(0, shape[1]), Math.min(w, shape[2]), Math.min(h, shape[3])];
          if (!inside(onCanvas, safe)) expect.fail(`${state} at t=${t}: shape ${shape} outside ${safe}`);
        }
      }
    }
  });

  it("paints less than the whole canvas, and the whole canvas when asked or when the backing store is resized", () => {
    const width = 640;
    const height = 530;
    const { canvas, rects, reset } = recordingCanvas(width, height);
    for (const state of moving) {
      const [left, top, right, bottom] = movingBox(state, width, height);
      expect((right - left) * (bottom - top), state).toBeLessThan((width * height) / 2);
      reset();
      drawPresenceFrame(canvas, state, 100, inputs(width, height, 1), false);
      expect(rects.find((rect) => rect.kind === "fill")?.box, state).toEqual([0, 0, width, height]);
    }
    reset();
    drawPresenceFrame(canvas, "thinking", 100, inputs(width + 10, height, 1), true);
    expect(canvas.width).toBe(width + 10);
    expect(rects.find((rect) => rect.kind === "fill")?.box).toEqual([0, 0, width + 10, height]);
  });
});

describe("the presence loop's frames", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("read no size and no style while the picture moves, only after a watcher reports a change", () => {
    let styleReads = 0;
    let sizeReads = 0;
    vi.stubGlobal("document", { documentElement: {} });
    vi.stubGlobal("window", { devicePixelRatio: 1 });
    vi.stubGlobal("getComputedStyle", () => {
      styleReads += 1;
      return { getPropertyValue: () => "" };
    });
    const { canvas, rects } = recordingCanvas(640, 530);
    Object.defineProperty(canvas, "clientWidth", { get: () => ((sizeReads += 1), 640) });
    const frames = fakePresencePorts();
    let changed = () => {};
    const ports: PresencePorts = { ...frames.ports, watchInputs: (_element, onChange) => ((changed = onChange), () => {}) };
    const run = (n: number) => frames.ticks(n);
    startPresenceLoop(() => canvas, () => "thinking", ports);
    run(30);
    expect([styleReads, sizeReads]).toEqual([1, 1]);
    const fills = rects.filter((rect) => rect.kind === "fill").map((rect) => rect.box);
    // The first frame paints the whole canvas, the others the moving box.
    expect(fills[0]).toEqual([0, 0, 640, 530]);
    expect(new Set(fills.slice(1).map(String)).size).toBe(1);
    expect(fills[1]).not.toEqual(fills[0]);

    changed();
    run(1);
    expect([styleReads, sizeReads]).toEqual([2, 2]);
  });
});
