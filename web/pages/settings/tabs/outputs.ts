// Each tab's Output slot: the outcome of the last action started there, a
// result or a failure. An outcome lands on the tab where its action started,
// even when the user has moved on to another tab meanwhile.
import type { BusySet } from "./busy";
import { failureText, resultText } from "./format";
import type { PageLifetime } from "./lifetime";
import type { OutputSlot, TabId, TabOutputsState } from "./types";

export interface TabOutputsPorts {
  lifetime: Pick<PageLifetime, "left">;
  busy: Pick<BusySet, "begin">;
  /** The tab shown now. */
  activeTab(): TabId;
}

export class TabOutputs {
  constructor(
    private readonly state: TabOutputsState,
    private readonly ports: TabOutputsPorts,
  ) {}

  of(tab: TabId): OutputSlot {
    return this.state.outputs[tab] ?? { result: "", error: "" };
  }

  set(tab: TabId, result = "", error = ""): void {
    if (this.ports.lifetime.left) return;
    this.state.outputs[tab] = { result, error };
  }

  /** Runs an action with the shown tab's Output slot: its result, or its failure. */
  async run<T>(key: string, action: () => Promise<T>): Promise<T | undefined> {
    const tab = this.ports.activeTab();
    const endBusy = this.ports.busy.begin(key);
    this.set(tab);
    try {
      const result = await action();
      if (this.ports.lifetime.left) return undefined;
      this.set(tab, resultText(result));
      return result;
    } catch (reason) {
      this.set(tab, "", failureText(reason));
      return undefined;
    } finally {
      endBusy();
    }
  }
}
