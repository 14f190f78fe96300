// Timing marks for the playback benchmark. The desktop shell defines the
// recorder only when the benchmark runs the application; otherwise a mark is
// one property lookup.
type HopScope = { __orvaneHop?: (name: string) => void };

export function hop(name: string): void {
  (globalThis as HopScope).__orvaneHop?.(name);
}

export function hopsRecorded(): boolean {
  return (globalThis as HopScope).__orvaneHop !== undefined;
}
