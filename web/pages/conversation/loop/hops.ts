// Timing marks for the playback benchmark. The desktop shell defines the
// recorder only when the benchmark runs the application; otherwise a mark is
// one property lookup.
type HopScope = { __orvaneHop?: (name: string) => void; __orvaneStillPicture?: boolean; __orvaneBenchWithout?: string };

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

/**
 * What the benchmark can take out of the page, one at a time, to see what
 * holds a reply's way: the level poll, the level events, the barge-in
 * monitor's capture reads, the barge-in gate's commands, the presence
 * picture's frames and the stored-reply poll.
 */
export type BenchConsumer = "level-poll" | "level-events" | "barge-in-monitor" | "barge-in-gate" | "presence" | "reply-poll";

/** True only in a benchmark run that took this consumer away. */
export function takenAwayForBenchmark(consumer: BenchConsumer): boolean {
  const without = (globalThis as HopScope).__orvaneBenchWithout;
  return typeof without === "string" && without.split(",").includes(consumer);
}
