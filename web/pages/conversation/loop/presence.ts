// The presence canvas: a core, halos and a mark for the loop's state, redrawn
// at a paced rate while it moves and left alone while it stands still or the
// page is hidden. The input level never enters the drawing.
//
// A frame costs the page's one thread and the compositor, and the "thinking"
// picture runs while a reply is on its way: so a frame reads no layout and no
// style (size, pixel ratio and theme colours are read again only when a watcher
// says they may have changed), and once a state's picture is on the canvas
// only the square its moving parts stay within is painted again.
import { hop, stillPictureForBenchmark, takenAwayForBenchmark } from "./hops";
import type { PresenceState } from "./stage";

/** What a picture depends on besides the state and the time. */
export interface PresenceInputs {
  /** The element's CSS size. */
  width: number;
  height: number;
  pixelRatio: number;
  colours: Record<PresenceState, string> & { background: string; halo: string; mark: string };
}

function token(style: CSSStyleDeclaration, name: string, fallback: string): string {
  return style.getPropertyValue(name).trim() || fallback;
}

/** Reads the element's size and the theme's colours (a layout and a style read: not once a frame). */
export function readPresenceInputs(canvas: HTMLCanvasElement, style: CSSStyleDeclaration, pixelRatio: number): PresenceInputs {
  return {
    width: canvas.clientWidth,
    height: canvas.clientHeight,
    pixelRatio,
    colours: {
      speaking: token(style, "--color-speaking", "#a8462d"),
      thinking: token(style, "--color-thinking", "#6d5bce"),
      listening: token(style, "--color-action", "#1f5a50"),
      idle: token(style, "--color-idle", "#b9aa99"),
      background: token(style, "--color-surface", "#fffdfa"),
      halo: token(style, "--color-border", "#d8d0c5"),
      mark: token(style, "--color-text-strong", "#251f1b"),
    },
  };
}

function inputsKey(inputs: PresenceInputs): string {
  const c = inputs.colours;
  return [inputs.width, inputs.height, inputs.pixelRatio, c.speaking, c.thinking, c.listening, c.idle, c.background, c.halo, c.mark].join("|");
}

function coreRadius(presence: PresenceState, width: number, height: number): number {
  return Math.min(width, height) * (presence === "idle" ? 0.135 : 0.16);
}

const barsCentreY = (cy: number, radius: number) => Math.max(34, cy - radius - 58);

/** Room for line widths and anti-aliasing around the moving parts, in CSS pixels. */
const EDGE = 3;

/**
 * The box (CSS pixels: left, top, right, bottom) that holds every part of a
 * moving state's picture at any time; outside it the canvas is background.
 */
export function movingBox(presence: PresenceState, width: number, height: number): [number, number, number, number] {
  const cx = width / 2;
  const cy = height / 2;
  const radius = coreRadius(presence, width, height);
  let half: number;
  let top: number;
  if (presence === "speaking") {
    // The halos stand still, the core pulses to 1.1 R inside them, the bars sit above.
    half = Math.max(radius + 26 + 56 + 1, 4 * 12 + 1.5);
    top = Math.min(cy - half, barsCentreY(cy, radius) - 19);
  } else if (presence === "listening") {
    // The outer halo breathes out to R + 102; the arcs (radius up to R + 84, 28 px off centre) stay inside.
    half = radius + 26 + 56 + 16 + 4 + 1.5;
    top = cy - half;
  } else {
    // Thinking: the outer halo wobbles out to R + 86, the dots orbit within R + 59.
    half = radius + 26 + 56 + 4 + 1;
    top = cy - half;
  }
  return [Math.max(0, cx - half - EDGE), Math.max(0, top - EDGE), Math.min(width, cx + half + EDGE), Math.min(height, cy + half + EDGE)];
}

/**
 * Draws one frame. With `partial` only the moving box is cleared and painted
 * again (every part of a moving picture lies within it); without it the
 * whole canvas. A backing store of the wrong size is resized and painted whole.
 */
export function drawPresenceFrame(
  canvas: HTMLCanvasElement,
  presence: PresenceState,
  t: number,
  inputs: PresenceInputs,
  partial = false,
): void {
  const context = canvas.getContext("2d");
  if (!context) return;
  const { width, height, pixelRatio } = inputs;
  const backingWidth = Math.floor(width * pixelRatio);
  const backingHeight = Math.floor(height * pixelRatio);
  if (canvas.width !== backingWidth || canvas.height !== backingHeight) {
    canvas.width = backingWidth;
    canvas.height = backingHeight;
    partial = false;
  }
  const colours = inputs.colours;
  const cx = width / 2;
  const cy = height / 2;
  const radius = coreRadius(presence, width, height);

  context.globalAlpha = 1;
  context.fillStyle = colours.background;
  if (partial && presence !== "idle") {
    // Whole device pixels, so the box's edge pixels are painted exactly as a full frame paints them.
    const [left, top, right, bottom] = movingBox(presence, width, height);
    const x0 = Math.floor(left * pixelRatio);
    const y0 = Math.floor(top * pixelRatio);
    const x1 = Math.min(backingWidth, Math.ceil(right * pixelRatio));
    const y1 = Math.min(backingHeight, Math.ceil(bottom * pixelRatio));
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(x0, y0, x1 - x0, y1 - y0);
    context.fillRect(x0, y0, x1 - x0, y1 - y0);
    context.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0);
  } else {
    context.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0);
    context.clearRect(0, 0, width, height);
    context.fillRect(0, 0, width, height);
  }

  context.globalAlpha = presence === "idle" ? 0.72 : 0.92;
  context.fillStyle = colours[presence];
  context.beginPath();
  context.arc(cx, cy, presence === "speaking" ? radius * (1 + 0.1 * Math.sin(t / 120)) : radius, 0, Math.PI * 2);
  context.fill();

  context.strokeStyle = colours.halo;
  context.lineWidth = 2;
  for (let k = 0; k < 3; k += 1) {
    let extra = 0;
    if (presence === "listening") extra = (Math.sin(t / 360) + 1) * 8 + 2 * k;
    else if (presence === "thinking") extra = 4 * Math.sin(t / 500 + k);
    context.globalAlpha = presence === "idle" ? 0.18 : [0.55, 0.44, 0.33][k];
    context.beginPath();
    context.arc(cx, cy, radius + 26 + 28 * k + extra, 0, Math.PI * 2);
    context.stroke();
  }

  if (presence === "speaking") {
    context.globalAlpha = 0.75;
    context.strokeStyle = colours.mark;
    context.lineWidth = 3;
    const barsY = barsCentreY(cy, radius);
    for (let j = -4; j <= 4; j += 1) {
      const length = 10 + 28 * Math.abs(Math.sin(t / 100 + j));
      context.beginPath();
      context.moveTo(cx + 12 * j, barsY - length / 2);
      context.lineTo(cx + 12 * j, barsY + length / 2);
      context.stroke();
    }
  } else if (presence === "thinking") {
    context.globalAlpha = 0.85;
    context.fillStyle = colours.mark;
    for (let k = 0; k < 5; k += 1) {
      const angle = t / 900 + (k * 2 * Math.PI) / 5;
      const orbit = radius + 48 + 5 * Math.sin(t / 700 + k);
      context.beginPath();
      context.arc(cx + orbit * Math.cos(angle), cy + orbit * Math.sin(angle), 3.5 + 2.5 * Math.max(0, Math.sin(t / 280 + 0.8 * k)), 0, Math.PI * 2);
      context.fill();
    }
  } else if (presence === "listening") {
    context.globalAlpha = 0.62;
    context.strokeStyle = colours.listening;
    context.lineWidth = 3;
    const arcRadius = radius + 76 + 8 * Math.sin(t / 360);
    context.beginPath();
    context.arc(cx - 28, cy, arcRadius, -0.62, 0.62);
    context.stroke();
    context.beginPath();
    context.arc(cx + 28, cy, arcRadius, Math.PI - 0.62, Math.PI + 0.62);
    context.stroke();
  }
  context.globalAlpha = 1;
}

/** What the loop needs of the browser; tests hand in their own. */
export interface PresencePorts {
  requestFrame(callback: FrameRequestCallback): number;
  cancelFrame(handle: number): void;
  /** A one-shot timer: the loop waits with it between two paced frames. */
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /** Calls `changed` whenever the element's size, the pixel ratio or the theme may have changed; gives back its stop. */
  watchInputs(element: HTMLCanvasElement, changed: () => void): () => void;
  /** Whether the page is shown; `changed` is called when it is hidden (minimised, covered) or shown again. */
  visible(): boolean;
  watchVisibility(changed: () => void): () => void;
}

export interface PresenceLoop {
  /** Something the picture reads changed (the state, the canvas element): it is drawn on the next frame. */
  wake(): void;
  stop(): void;
}

/**
 * How often a moving picture is drawn. Under a software renderer each frame
 * the window shows costs about as much as a whole-window repaint, whatever
 * moved; so the slow breath of "listening" (its edges move at most 22 px/s,
 * 1.5 px between two frames at this rate) is drawn 15 times a second, and
 * the quicker dots and bars 30 times. The pictures keep their periods: each
 * frame is drawn for the time it is shown at.
 */
export const PRESENCE_FRAME_MS: Record<Exclude<PresenceState, "idle">, number> = {
  listening: 1000 / 15,
  thinking: 1000 / 30,
  speaking: 1000 / 30,
};

/** The timer wakes the loop this much before a paced frame is due, so the frame after it is not a whole frame late. */
const FRAME_SLACK_MS = 8;

function onMediaChange(query: string, changed: () => void): () => void {
  if (typeof matchMedia !== "function") return () => {};
  const list = matchMedia(query);
  list.addEventListener("change", changed);
  return () => list.removeEventListener("change", changed);
}

/** A resolution query matches one pixel ratio only, so it is asked anew after every change. */
function onPixelRatioChange(changed: () => void): () => void {
  if (typeof matchMedia !== "function") return () => {};
  let stopCurrent = () => {};
  const listen = () => {
    stopCurrent = onMediaChange(`(resolution: ${window.devicePixelRatio || 1}dppx)`, () => {
      stopCurrent();
      listen();
      changed();
    });
  };
  listen();
  return () => stopCurrent();
}

function watchBrowserInputs(element: HTMLCanvasElement, changed: () => void): () => void {
  const stops: Array<() => void> = [];
  if (typeof ResizeObserver === "function") {
    const size = new ResizeObserver(changed);
    size.observe(element);
    stops.push(() => size.disconnect());
  }
  if (typeof MutationObserver === "function") {
    // The theme is an attribute of the root element; the colours are its stylesheet's tokens.
    const theme = new MutationObserver(changed);
    theme.observe(document.documentElement, { attributes: true });
    stops.push(() => theme.disconnect());
  }
  stops.push(onMediaChange("(prefers-color-scheme: dark)", changed));
  stops.push(onPixelRatioChange(changed));
  return () => stops.splice(0).forEach((stop) => stop());
}

function watchBrowserVisibility(changed: () => void): () => void {
  if (typeof document === "undefined" || typeof document.addEventListener !== "function") return () => {};
  document.addEventListener("visibilitychange", changed);
  return () => document.removeEventListener("visibilitychange", changed);
}

export const browserPresencePorts: PresencePorts = {
  requestFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  watchInputs: watchBrowserInputs,
  visible: () => typeof document === "undefined" || document.visibilityState !== "hidden",
  watchVisibility: watchBrowserVisibility,
};

// -------------------------------------------------------------------------
// The console's state dot pulses with the canvas's frames: an animation of
// its own would have the window drawn on every frame of the web view.

/** One pulse of the state dot, per state. */
export const STATE_DOT_PULSE_MS: Record<Exclude<PresenceState, "idle">, number> = {
  listening: 1300,
  thinking: 900,
  speaking: 450,
};

/** CSS's ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), at progress `x`. */
export function easeInOut(x: number): number {
  const [x1, x2] = [0.42, 0.58];
  const bezier = (u: number, a: number, b: number) => 3 * a * u * (1 - u) ** 2 + 3 * b * u * u * (1 - u) + u ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i += 1) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, x1, x2) < x) lo = mid;
    else hi = mid;
  }
  return bezier((lo + hi) / 2, 0, 1);
}

/** The dot at time `t`: faint and small at each pulse's start and end, whole at its middle, eased in and out. */
export function statePulse(presence: PresenceState, t: number): { opacity: number; scale: number } {
  if (presence === "idle") return { opacity: 1, scale: 1 };
  const period = STATE_DOT_PULSE_MS[presence];
  const phase = (((t % period) + period) % period) / period;
  const rise = phase < 0.5 ? easeInOut(phase * 2) : 1 - easeInOut((phase - 0.5) * 2);
  return { opacity: 0.35 + 0.65 * rise, scale: 0.85 + 0.15 * rise };
}

function showPulse(dot: HTMLElement | undefined, presence: PresenceState, t: number): void {
  if (!dot) return;
  const { opacity, scale } = statePulse(presence, t);
  dot.style.setProperty("--pulse-opacity", opacity.toFixed(3));
  dot.style.setProperty("--pulse-scale", scale.toFixed(3));
}

/**
 * Draws a moving picture at its paced rate (`PRESENCE_FRAME_MS`) and the
 * console's dot with it. The still idle picture is drawn once and then no
 * frame is asked for until `wake` or a watched input (size, pixel ratio,
 * theme) says it may have changed. While the page is hidden nothing is drawn
 * and nothing waits; it is drawn again once the page is shown. While `held`
 * says so (a reply is on its way to being heard, and every step of its way
 * waits for the page's one thread) the picture stands as it is and no frame
 * is asked for; it moves on at most a frame after the hold ends.
 */
export function startPresenceLoop(
  canvas: () => HTMLCanvasElement | undefined,
  presence: () => PresenceState,
  ports: PresencePorts = browserPresencePorts,
  dot: () => HTMLElement | undefined = () => undefined,
  held: () => boolean = () => false,
): PresenceLoop {
  if (takenAwayForBenchmark("presence")) return { wake() {}, stop() {} };
  let frame: number | null = null;
  let timer: unknown = null;
  let stopped = false;
  let inputs: PresenceInputs | null = null;
  let inputsOf: HTMLCanvasElement | undefined;
  let inputsStale = true;
  // What the canvas shows in full: its element, its state and its inputs; empty after a moving frame of another state.
  let drawnKey = "";
  let drawnOn: HTMLCanvasElement | undefined;
  let watched: HTMLCanvasElement | undefined;
  let stopWatching = () => {};
  let firstFrameMarked = false;

  const cancelPending = () => {
    if (frame !== null) ports.cancelFrame(frame);
    if (timer !== null) ports.clearTimer(timer);
    frame = null;
    timer = null;
  };
  /** The next frame, now: a wake does not wait for the paced one. */
  const wake = () => {
    if (stopped || frame !== null || !ports.visible()) return;
    if (timer !== null) ports.clearTimer(timer);
    timer = null;
    frame = ports.requestFrame(draw);
  };
  const wakeAfter = (ms: number) => {
    timer = ports.setTimer(() => {
      timer = null;
      // A held picture asks for no frame: it looks again a frame later.
      if (held()) wakeAfter(ms);
      else wake();
    }, Math.max(0, ms - FRAME_SLACK_MS));
  };
  const inputChanged = () => {
    inputsStale = true;
    wake();
  };
  const visibilityChanged = () => {
    if (ports.visible()) wake();
    else cancelPending();
  };
  const stopVisibility = ports.watchVisibility(visibilityChanged);
  const watch = (element: HTMLCanvasElement | undefined) => {
    if (element === watched) return;
    stopWatching();
    stopWatching = element ? ports.watchInputs(element, inputChanged) : () => {};
    watched = element;
  };
  const currentInputs = (element: HTMLCanvasElement): PresenceInputs => {
    if (!inputs || inputsStale || inputsOf !== element) {
      inputs = readPresenceInputs(element, getComputedStyle(document.documentElement), window.devicePixelRatio || 1);
      inputsOf = element;
      inputsStale = false;
    }
    return inputs;
  };
  /** Paints the frame, unless it is the still idle picture the canvas already shows. */
  const paint = (element: HTMLCanvasElement, state: PresenceState, t: number): void => {
    const now = currentInputs(element);
    const key = `${state}|${inputsKey(now)}`;
    const backingFits = element.width === Math.floor(now.width * now.pixelRatio) && element.height === Math.floor(now.height * now.pixelRatio);
    const shown = element === drawnOn && key === drawnKey && backingFits;
    if (state === "idle" && shown) return;
    drawPresenceFrame(element, state, t, now, shown);
    drawnKey = key;
    drawnOn = element;
  };
  function draw(t: number) {
    frame = null;
    if (stopped) return;
    const element = canvas();
    watch(element);
    if (!element) return;
    const state = presence();
    if (held()) {
      wakeAfter(PRESENCE_FRAME_MS[state === "idle" ? "thinking" : state]);
      return;
    }
    paint(element, state, t);
    if (!firstFrameMarked) {
      firstFrameMarked = true;
      hop("presence first frame");
    }
    showPulse(dot(), state, t);
    if (state !== "idle" && !stillPictureForBenchmark()) wakeAfter(PRESENCE_FRAME_MS[state]);
  }

  wake();
  return {
    wake,
    stop() {
      stopped = true;
      cancelPending();
      watch(undefined);
      stopVisibility();
    },
  };
}
