// Work the first screen does not show waits until that screen is painted.

export interface FramePort {
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserFrames: FramePort = {
  requestFrame: (callback) => globalThis.requestAnimationFrame(() => callback()),
  cancelFrame: (handle) => globalThis.cancelAnimationFrame(handle as number),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Runs `work` once the next frame is painted: a frame callback runs just
 * before that frame's rendering, and a task it queues runs after it. Returns
 * the cancellation.
 */
export function afterNextPaint(work: () => void, frames: FramePort = browserFrames): () => void {
  let timer: unknown = null;
  let frame: unknown = frames.requestFrame(() => {
    frame = null;
    timer = frames.setTimeout(() => {
      timer = null;
      work();
    }, 0);
  });
  return () => {
    if (frame !== null) frames.cancelFrame(frame);
    if (timer !== null) frames.clearTimeout(timer);
    frame = timer = null;
  };
}
