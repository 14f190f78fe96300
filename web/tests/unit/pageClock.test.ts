// The page clock at rest: no timer and no notices, yet read as if it ticked.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPageClock } from "../../shared/pageClock";
import { FAKE_START_MS, restoreClock, useFakeClock } from "../harness/fakeTime";

beforeEach(() => useFakeClock());
afterEach(() => restoreClock());

describe("the page clock at rest", () => {
  it("sets no timer and tells nobody, reads its latest 250 ms step, and wakes on the same beat", () => {
    const clock = createPageClock();
    const seen: number[] = [];
    clock.subscribe((value) => seen.push(value - FAKE_START_MS));
    clock.start();
    vi.advanceTimersByTime(300);
    clock.rest(true);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(1030); // now at +1330
    expect(clock.get()).toBe(FAKE_START_MS + 1250);
    expect(seen).toEqual([0, 250]);

    clock.rest(false);
    expect(seen).toEqual([0, 250, 1250]);
    vi.advanceTimersByTime(170); // the next step is at +1500
    expect(seen).toEqual([0, 250, 1250, 1500]);
    vi.advanceTimersByTime(500);
    expect(seen).toEqual([0, 250, 1250, 1500, 1750, 2000]);
    expect(clock.get()).toBe(FAKE_START_MS + 2000);

    // Asked to rest before it starts, it starts at rest; stopped at rest, it keeps its last step.
    clock.rest(true);
    clock.stop();
    clock.start();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(600);
    expect(clock.get()).toBe(FAKE_START_MS + 2000 + 500);
    clock.stop();
    vi.advanceTimersByTime(600);
    expect(clock.get()).toBe(FAKE_START_MS + 2000 + 500);
  });
});
