// The Device and Voice tabs' level meter: the input level in page units (RMS
// times 100) and the highest level since the last reset.
import type { PageLifetime } from "./lifetime";
import type { LevelMeterState } from "./types";

function roundTo2(value: number): number {
  return Math.round(value * 100) / 100;
}

/** The RMS of a level event or answer; anything else reads as silence. */
export function rmsOf(payload: unknown): number {
  const rms = (payload as { rms?: unknown } | null | undefined)?.rms;
  return typeof rms === "number" && Number.isFinite(rms) ? rms : 0;
}

export class LevelMeter {
  constructor(
    private readonly state: LevelMeterState,
    private readonly lifetime: Pick<PageLifetime, "left">,
  ) {}

  update(rms: number): void {
    if (this.lifetime.left) return;
    const level = roundTo2(Math.max(0, rms) * 100);
    this.state.meterLevel = level;
    this.state.meterPeak = Math.max(this.state.meterPeak, level);
  }

  reset(): void {
    this.state.meterLevel = 0;
    this.state.meterPeak = 0;
  }
}
