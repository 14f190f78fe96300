// The settings page's lifetime: waits and timers that all end the moment the
// page is left, so nothing started on the page outlives it.
import type { TimerPort } from "../../../shared/timers";

export class PageLifetime {
  private ended = false;
  private readonly waits = new Map<unknown, (elapsed: boolean) => void>();
  private readonly timeouts = new Set<unknown>();
  private readonly intervals = new Set<unknown>();

  constructor(private readonly timers: TimerPort) {}

  get left(): boolean {
    return this.ended;
  }

  /** Resolves true once `ms` have passed, or false at once when the page is (or gets) left. */
  wait(ms: number): Promise<boolean> {
    if (this.ended) return Promise.resolve(false);
    return new Promise((resolve) => {
      const handle = this.timers.setTimeout(() => {
        this.waits.delete(handle);
        resolve(true);
      }, ms);
      this.waits.set(handle, resolve);
    });
  }

  /** A one-shot timer; the returned cancel may be called any number of times. */
  after(ms: number, callback: () => void): () => void {
    if (this.ended) return () => {};
    const handle = this.timers.setTimeout(() => {
      this.timeouts.delete(handle);
      callback();
    }, ms);
    this.timeouts.add(handle);
    return () => {
      if (!this.timeouts.delete(handle)) return;
      this.timers.clearTimeout(handle);
    };
  }

  every(ms: number, callback: () => void): () => void {
    if (this.ended) return () => {};
    const handle = this.timers.setInterval(callback, ms);
    this.intervals.add(handle);
    return () => {
      if (!this.intervals.delete(handle)) return;
      this.timers.clearInterval(handle);
    };
  }

  now(): number {
    return this.timers.now();
  }

  end(): void {
    if (this.ended) return;
    this.ended = true;
    for (const handle of this.timeouts) this.timers.clearTimeout(handle);
    for (const handle of this.intervals) this.timers.clearInterval(handle);
    this.timeouts.clear();
    this.intervals.clear();
    const waiting = [...this.waits];
    this.waits.clear();
    for (const [handle, wake] of waiting) {
      this.timers.clearTimeout(handle);
      wake(false);
    }
  }
}

/** A one-shot timer that a newer schedule replaces (the debounces of the page). */
export class Debounce {
  private cancel: (() => void) | undefined;

  constructor(private readonly lifetime: PageLifetime) {}

  schedule(ms: number, callback: () => void): void {
    this.clear();
    this.cancel = this.lifetime.after(ms, () => {
      this.cancel = undefined;
      callback();
    });
  }

  clear(): void {
    this.cancel?.();
    this.cancel = undefined;
  }
}
