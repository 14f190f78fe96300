// Timing marks for the playback benchmark. The desktop shell defines the
// recorder only when the benchmark runs the application; otherwise a mark is
// one property lookup.
type HopScope = { __orvaneHop?: (name: string) => void; __orvaneStillPicture?: boolean };

export function hop(name: string): void {
  (globalThis as HopScope).__orvaneHop?.(name);
}

export function hopsRecorded(): boolean {
  return (globalThis as HopScope).__orvaneHop !== undefined;
}

/** The benchmark's yardstick run: the presence picture drawn once per state, never animated. */
export function stillPictureForBenchmark(): boolean {
  return (globalThis as HopScope).__orvaneStillPicture === true;
}
