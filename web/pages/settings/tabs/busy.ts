// The settings page's busy set: the actions under way, by key. Buttons read it
// to show progress and stay disabled. A key counts its runs, so the end of one
// run never frees a button that another run of the same action still holds.
import type { BusyState } from "./types";

export class BusySet {
  constructor(private readonly state: BusyState) {}

  has(key: string): boolean {
    return (this.state.busy[key] ?? 0) > 0;
  }

  any(): boolean {
    return Object.keys(this.state.busy).length > 0;
  }

  /** Marks `key` busy until the returned end is called (once). */
  begin(key: string): () => void {
    const busy = this.state.busy;
    busy[key] = (busy[key] ?? 0) + 1;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      const left = (busy[key] ?? 1) - 1;
      if (left > 0) busy[key] = left;
      else delete busy[key];
    };
  }
}
