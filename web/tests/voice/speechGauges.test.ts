// The console's speech gauges on the page clock, which lags the times the loop
// notes by up to one 250 ms step.
import { describe, expect, it } from "vitest";
import { speechEndCountdown, speechLimitMeter } from "../../pages/conversation/loop/stage";
import { createVoiceLoopState } from "../../pages/conversation/loop/state";

const NOTED_AT = 1_000_000;

function speaking(speechEndDelayMs: number) {
  const state = createVoiceLoopState();
  Object.assign(state.settings.values, { speechEndDelayMs, maxSpeechLengthMs: 60_000 });
  Object.assign(state, { gateOpen: true, speechActive: true, speechStartedAt: NOTED_AT, silenceStartedAt: NOTED_AT });
  return state;
}

describe("the speech gauges", () => {
  it.each([
    // The first frame of a silence noted between two page-clock steps.
    [-200, "2.0s", 100, "60s left", 100],
    [0, "2.0s", 100, "60s left", 100],
    [500, "1.5s", 75, "60s left", 99.16666666666667],
    [1_200, "0.8s", 40, "59s left", 98],
    [2_400, "0.0s", 0, "58s left", 96],
  ])("%s ms after the noted time read %s (%s %%) and %s (%s %%)", (elapsed, countdown, countdownPercent, limit, limitPercent) => {
    const state = speaking(2_000);
    expect(speechEndCountdown(state, NOTED_AT + elapsed)).toMatchObject({ label: "Ending speech", value: countdown, percent: countdownPercent });
    expect(speechLimitMeter(state, NOTED_AT + elapsed)).toMatchObject({ value: limit, percent: limitPercent });
  });
});
