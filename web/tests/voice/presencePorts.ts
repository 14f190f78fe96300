// The presence loop's browser, run by hand: a 60 Hz frame clock with its
// timers, the page's visibility and the input watchers, all moved by the test.
import type { PresencePorts } from "../../pages/conversation/loop/presence";

export const VSYNC_MS = 16;

export function fakePresencePorts() {
  let now = 0;
  let nextHandle = 1;
  let frames = new Map<number, FrameRequestCallback>();
  const timers = new Map<number, { due: number; callback: () => void }>();
  const watchers = new Map<HTMLCanvasElement, () => void>();
  const visibilityWatchers = new Set<() => void>();
  let visible = true;
  const ports: PresencePorts = {
    requestFrame: (callback) => {
      frames.set(nextHandle, callback);
      return nextHandle++;
    },
    cancelFrame: (handle) => void frames.delete(handle),
    setTimer: (callback, ms) => {
      timers.set(nextHandle, { due: now + ms, callback });
      return nextHandle++;
    },
    clearTimer: (handle) => void timers.delete(handle as number),
    watchInputs: (element, changed) => {
      watchers.set(element, changed);
      return () => watchers.delete(element);
    },
    visible: () => visible,
    watchVisibility: (changed) => {
      visibilityWatchers.add(changed);
      return () => visibilityWatchers.delete(changed);
    },
  };
  /** One vsync: the timers that fall due before it run in order, then the frames asked for so far, at its time. */
  const tick = () => {
    const vsync = now + VSYNC_MS;
    for (;;) {
      const next = [...timers.entries()].filter(([, timer]) => timer.due <= vsync).sort((a, b) => a[1].due - b[1].due)[0];
      if (!next) break;
      timers.delete(next[0]);
      now = Math.max(now, next[1].due);
      next[1].callback();
    }
    now = vsync;
    // Only the page shows frames: a hidden one gets none, its requests wait.
    if (!visible) return;
    const due = frames;
    frames = new Map();
    due.forEach((callback) => callback(now));
  };
  const setVisible = (shown: boolean) => {
    visible = shown;
    visibilityWatchers.forEach((changed) => changed());
  };
  return {
    ports,
    now: () => now,
    pendingFrames: () => frames.size,
    pendingTimers: () => timers.size,
    /** Runs `n` vsyncs. */
    ticks(n: number) {
      for (let i = 0; i < n; i += 1) tick();
    },
    /** Runs the vsyncs of `ms` of time. */
    runFor(ms: number) {
      const end = now + ms;
      while (now + VSYNC_MS <= end) tick();
    },
    hide: () => setVisible(false),
    show: () => setVisible(true),
    /** The size, pixel ratio or theme watcher of the element reports a change. */
    inputChanged: (element: HTMLCanvasElement) => watchers.get(element)?.(),
    watching: () => [...watchers.keys()],
  };
}
