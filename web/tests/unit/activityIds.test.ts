import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createActivityLog } from "../../shared/activity";
import { restoreClock, useFakeClock } from "../harness/fakeTime";

describe("activity entry ids", () => {
  beforeEach(() => useFakeClock());
  afterEach(restoreClock);

  it("are drawn again when one is already in the log", () => {
    const draws = [0.5, 0.5, 0.5, 0.25];
    const log = createActivityLog(undefined, () => draws.shift() ?? 0.75);
    log.logActivity("Voice", "first");
    log.logActivity("Voice", "second");
    log.logActivity("Voice", "third");
    const ids = log.get().map((entry) => entry.id);
    expect(ids).toEqual([Date.now() + 0.5, Date.now() + 0.25, Date.now() + 0.75]);
  });

  it("stay unique with a source that always repeats itself", () => {
    const log = createActivityLog(undefined, () => 0.5);
    for (let index = 0; index < 80; index++) log.logActivity("Gate", `entry ${index}`);
    const ids = log.get().map((entry) => entry.id);
    expect(new Set(ids).size).toBe(80);
  });
});
