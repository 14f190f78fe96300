// Fake timers for module tests: Date.now and every timer move together, so a
// 250 ms interval and the clock it reads stay in step.
import { vi } from "vitest";

export const FAKE_START_MS = Date.UTC(2026, 0, 15, 9, 30, 0);

export function useFakeClock(startMs: number = FAKE_START_MS): void {
  vi.useFakeTimers({
    now: startMs,
    toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance"],
  });
}

export function restoreClock(): void {
  vi.useRealTimers();
}
