// The conversation page's clock: the time of mounting, then the current time
// every 250 ms. Voice detection and the speech gauges read it, so they move
// in the same steps.

import { writable, type Readable } from "./store";
import { globalTimers, type TimerPort } from "./timers";

export const PAGE_CLOCK_INTERVAL_MS = 250;

export interface PageClock extends Readable<number> {
  /** Sets the clock to now and starts ticking (again, if it ran). */
  start(): void;
  stop(): void;
}

export function createPageClock(timers: TimerPort = globalTimers): PageClock {
  const clock = writable(timers.now());
  let handle: unknown;
  const stop = () => {
    if (handle === undefined) return;
    timers.clearInterval(handle);
    handle = undefined;
  };
  return {
    subscribe: clock.subscribe,
    get: clock.get,
    start() {
      stop();
      clock.set(timers.now());
      handle = timers.setInterval(() => clock.set(timers.now()), PAGE_CLOCK_INTERVAL_MS);
    },
    stop,
  };
}
