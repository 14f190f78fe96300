// The settings page's toast. Once the page is left, a late answer shows nothing.
import type { TimerPort } from "../../../shared/timers";
import { createToast, type Toast, type ToastKind } from "../../../shared/toast";
import type { PageLifetime } from "./lifetime";

export const SETTINGS_TOAST_MS = 3200;

export class PageToast {
  readonly toast: Toast;

  constructor(
    timers: TimerPort,
    private readonly lifetime: Pick<PageLifetime, "left">,
  ) {
    this.toast = createToast(SETTINGS_TOAST_MS, timers);
  }

  show(text: string, kind: ToastKind): void {
    if (this.lifetime.left) return;
    this.toast.show(text, kind);
  }

  clear(): void {
    this.toast.clear();
  }
}
