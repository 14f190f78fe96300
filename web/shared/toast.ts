// One toast at a time: a new one replaces the old and restarts the timer.

import { writable, type Readable } from "./store";
import { globalTimers, type TimerPort } from "./timers";
import { compactErrorText } from "./errors";

export type ToastKind = "error" | "success";

export interface ToastState {
  text: string;
  kind: ToastKind;
}

export const TOAST_DURATION_MS = 4200;

export interface Toast extends Readable<ToastState> {
  show(text: string, kind?: ToastKind): void;
  clear(): void;
}

export function createToast(durationMs: number = TOAST_DURATION_MS, timers: TimerPort = globalTimers): Toast {
  const state = writable<ToastState>({ text: "", kind: "error" });
  let handle: unknown;
  const cancelTimer = () => {
    if (handle === undefined) return;
    timers.clearTimeout(handle);
    handle = undefined;
  };
  const clear = () => {
    cancelTimer();
    const { kind } = state.get();
    state.set({ text: "", kind });
  };
  return {
    subscribe: state.subscribe,
    get: state.get,
    show(text, kind = "error") {
      cancelTimer();
      state.set({ text, kind });
      handle = timers.setTimeout(() => {
        handle = undefined;
        state.set({ text: "", kind: state.get().kind });
      }, durationMs);
    },
    clear,
  };
}

/**
 * Toasts each new error text once. The same text again is not toasted, even
 * after the error was cleared in between; an empty text shows nothing.
 */
export function createErrorToaster(toast: Pick<Toast, "show">): (errorText: string) => void {
  let lastToasted = "";
  return (errorText) => {
    if (!errorText || errorText === lastToasted) return;
    lastToasted = errorText;
    toast.show(compactErrorText(errorText), "error");
  };
}
