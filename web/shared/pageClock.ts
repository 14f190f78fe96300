// The conversation page's clock: the time of mounting, then the current time
// every 250 ms. Voice detection and the speech gauges read it, so they move
// in the same steps.
//
// While nothing shown moves with it (no speech is being timed), the page may
// let it rest: no timer wakes the page and its subscribers hear nothing, yet
// `get` still gives the time of its latest 250 ms step, so readers never see
// a difference; when it wakes, its subscribers get the current step at once.

import { writable, type Readable } from "./store";
import { globalTimers, type TimerPort } from "./timers";

export const PAGE_CLOCK_INTERVAL_MS = 250;

export interface PageClock extends Readable<number> {
  /** Sets the clock to now and starts ticking (again, if it ran), or resting when it is to rest. */
  start(): void;
  stop(): void;
  /** Rests (no timer, no notices, `get` still current) or wakes the clock; kept for a later start. */
  rest(resting: boolean): void;
}

export function createPageClock(timers: TimerPort = globalTimers): PageClock {
  const clock = writable(timers.now());
  let running = false;
  let resting = false;
  let startedAt = 0;
  let handle: unknown;
  let wakeTimer: unknown;

  const clearTimers = () => {
    if (handle !== undefined) timers.clearInterval(handle);
    if (wakeTimer !== undefined) timers.clearTimeout(wakeTimer);
    handle = undefined;
    wakeTimer = undefined;
  };
  /** The time of the latest step, as the ticking clock would have set it. */
  const currentStep = () => {
    const now = timers.now();
    return now - ((now - startedAt) % PAGE_CLOCK_INTERVAL_MS);
  };
  const tick = () => clock.set(timers.now());

  return {
    subscribe: clock.subscribe,
    get: () => (running && resting ? currentStep() : clock.get()),
    start() {
      clearTimers();
      running = true;
      startedAt = timers.now();
      clock.set(startedAt);
      if (!resting) handle = timers.setInterval(tick, PAGE_CLOCK_INTERVAL_MS);
    },
    stop() {
      if (!running) return;
      if (resting) clock.set(currentStep());
      clearTimers();
      running = false;
    },
    rest(rest) {
      if (rest === resting) return;
      resting = rest;
      if (!running) return;
      clearTimers();
      if (rest) return;
      // Back in step: the current step now, the next ones on the clock's own beat.
      const step = currentStep();
      clock.set(step);
      wakeTimer = timers.setTimeout(() => {
        wakeTimer = undefined;
        tick();
        handle = timers.setInterval(tick, PAGE_CLOCK_INTERVAL_MS);
      }, step + PAGE_CLOCK_INTERVAL_MS - timers.now());
    },
  };
}
