// The presence canvas: a core, halos and a mark for the loop's state, redrawn
// on every animation frame while it moves and left alone while it stands still.
// The input level never enters the drawing.
import type { PresenceState } from "./stage";

interface Palette {
  state: string;
  background: string;
  halo: string;
  mark: string;
}

function token(style: CSSStyleDeclaration, name: string, fallback: string): string {
  return style.getPropertyValue(name).trim() || fallback;
}

function paletteFor(presence: PresenceState, style: CSSStyleDeclaration): Palette {
  const stateColour = {
    speaking: token(style, "--color-speaking", "#a8462d"),
    thinking: token(style, "--color-thinking", "#6d5bce"),
    listening: token(style, "--color-action", "#1f5a50"),
    idle: token(style, "--color-idle", "#b9aa99"),
  }[presence];
  return {
    state: stateColour,
    background: token(style, "--color-surface", "#fffdfa"),
    halo: token(style, "--color-border", "#d8d0c5"),
    mark: token(style, "--color-text-strong", "#251f1b"),
  };
}

export function drawPresenceFrame(
  canvas: HTMLCanvasElement,
  presence: PresenceState,
  t: number,
  style: CSSStyleDeclaration,
  pixelRatio: number,
): void {
  const context = canvas.getContext("2d");
  if (!context) return;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  const backingWidth = Math.floor(width * pixelRatio);
  const backingHeight = Math.floor(height * pixelRatio);
  if (canvas.width !== backingWidth || canvas.height !== backingHeight) {
    canvas.width = backingWidth;
    canvas.height = backingHeight;
  }
  context.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0);
  context.clearRect(0, 0, width, height);
  const colours = paletteFor(presence, style);
  const cx = width / 2;
  const cy = height / 2;
  const radius = Math.min(width, height) * (presence === "idle" ? 0.135 : 0.16);

  context.globalAlpha = 1;
  context.fillStyle = colours.background;
  context.fillRect(0, 0, width, height);

  context.globalAlpha = presence === "idle" ? 0.72 : 0.92;
  context.fillStyle = colours.state;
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
    const barsY = Math.max(34, cy - radius - 58);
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
    context.strokeStyle = colours.state;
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

/**
 * What the idle picture depends on: it does not move, so while it stays the
 * same nothing is painted (an idle stage otherwise keeps a core busy).
 */
function idleFrameKey(canvas: HTMLCanvasElement, style: CSSStyleDeclaration, pixelRatio: number): string {
  const colours = paletteFor("idle", style);
  return [canvas.clientWidth, canvas.clientHeight, pixelRatio, canvas.width, canvas.height,
    colours.state, colours.background, colours.halo].join("|");
}

/** What the loop needs of the browser; tests hand in their own. */
export interface PresencePorts {
  requestFrame(callback: FrameRequestCallback): number;
  cancelFrame(handle: number): void;
  /** Calls `changed` whenever the element's size, the pixel ratio or the theme may have changed; gives back its stop. */
  watchInputs(element: HTMLCanvasElement, changed: () => void): () => void;
}

export interface PresenceLoop {
  /** Something the picture reads changed (the state, the canvas element): it is drawn on the next frame. */
  wake(): void;
  stop(): void;
}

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

export const browserPresencePorts: PresencePorts = {
  requestFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  watchInputs: watchBrowserInputs,
};

/**
 * Redraws on every animation frame while the picture moves. The still idle
 * picture is drawn once and then no frame is asked for until `wake` or a
 * watched input (size, pixel ratio, theme) says it may have changed.
 */
export function startPresenceLoop(
  canvas: () => HTMLCanvasElement | undefined,
  presence: () => PresenceState,
  ports: PresencePorts = browserPresencePorts,
): PresenceLoop {
  let frame: number | null = null;
  let stopped = false;
  let drawnIdle = "";
  let drawnOn: HTMLCanvasElement | undefined;
  let watched: HTMLCanvasElement | undefined;
  let stopWatching = () => {};

  const wake = () => {
    if (stopped || frame !== null) return;
    frame = ports.requestFrame(draw);
  };
  const watch = (element: HTMLCanvasElement | undefined) => {
    if (element === watched) return;
    stopWatching();
    stopWatching = element ? ports.watchInputs(element, wake) : () => {};
    watched = element;
  };
  /** Paints the frame; true while the picture moves and the next frame must be drawn too. */
  const paint = (element: HTMLCanvasElement, t: number): boolean => {
    const state = presence();
    const style = getComputedStyle(document.documentElement);
    const pixelRatio = window.devicePixelRatio || 1;
    if (state !== "idle") {
      drawPresenceFrame(element, state, t, style, pixelRatio);
      drawnIdle = "";
      return true;
    }
    if (element !== drawnOn || idleFrameKey(element, style, pixelRatio) !== drawnIdle) {
      drawPresenceFrame(element, state, t, style, pixelRatio);
      drawnIdle = idleFrameKey(element, style, pixelRatio);
      drawnOn = element;
    }
    return false;
  };
  function draw(t: number) {
    frame = null;
    if (stopped) return;
    const element = canvas();
    watch(element);
    if (element && paint(element, t)) wake();
  }

  wake();
  return {
    wake,
    stop() {
      stopped = true;
      if (frame !== null) ports.cancelFrame(frame);
      frame = null;
      watch(undefined);
    },
  };
}
