// What the shared layout does when it starts, apart from its markup: the
// pressed look of buttons, the theme, the adoption of the agent address found
// on this machine, the session read and the update check.

import { bridgePort, type CommandPort } from "../../shared/bridge";
import type { Account } from "../../shared/account";
import {
  DEFAULT_HERMES_BASE_URL,
  loadSettings,
  saveSettingValues,
  type ProviderSettingsRecord,
} from "../../shared/settings";
import { errorMessageOf } from "../../shared/errors";
import { applyThemeMode } from "../../shared/theme";
import { globalTimers, type TimerPort } from "../../shared/timers";

const KEYRING_LOCKED = /\bthe keyring is locked\b/;

export const PRESSED_LOOK_MS = 700;
export const PRESSED_CLASS = "pending-click";

/** One capture-phase listener gives the clicked enabled button a short pressed look; returns its removal. */
export function installPressedLook(target: Document, timers: TimerPort = globalTimers): () => void {
  const timersByButton = new Map<Element, unknown>();
  const onClick = (event: Event) => {
    const origin = event.target;
    const button = origin instanceof Element ? origin.closest("button") : null;
    if (!button || button.disabled) return;
    const running = timersByButton.get(button);
    if (running !== undefined) timers.clearTimeout(running);
    button.classList.add(PRESSED_CLASS);
    timersByButton.set(
      button,
      timers.setTimeout(() => {
        timersByButton.delete(button);
        button.classList.remove(PRESSED_CLASS);
      }, PRESSED_LOOK_MS),
    );
  };
  target.addEventListener("click", onClick, true);
  return () => {
    target.removeEventListener("click", onClick, true);
    for (const [button, handle] of timersByButton) {
      timers.clearTimeout(handle);
      button.classList.remove(PRESSED_CLASS);
    }
    timersByButton.clear();
  };
}

/** A stored address the user chose is kept; only an empty or default one gives way to a detected one. */
function mayAdopt(record: Partial<ProviderSettingsRecord> | undefined): boolean {
  const stored = typeof record?.hermesBaseUrl === "string" ? record.hermesBaseUrl.trim() : "";
  return stored === "" || stored === DEFAULT_HERMES_BASE_URL;
}

/**
 * Adopts the gateway address the agent's discovery found. The record is read
 * again after the (slow) discovery, so a change saved meanwhile is neither
 * overwritten nor lost; only `hermesBaseUrl` is written. Every failure is silent.
 */
export async function adoptDetectedHermesBaseUrl(
  record: Partial<ProviderSettingsRecord> | undefined,
  port: CommandPort = bridgePort,
): Promise<void> {
  try {
    if (record && !mayAdopt(record)) return;
    const setup = await port.invoke<{ baseUrl?: unknown } | null>("detect_hermes_agent_setup", {});
    const detected = typeof setup?.baseUrl === "string" ? setup.baseUrl.trim() : "";
    if (!detected) return;
    const fresh = await loadSettings(port);
    if (!mayAdopt(fresh)) return;
    if (typeof fresh?.hermesBaseUrl === "string" && fresh.hermesBaseUrl.trim() === detected) return;
    await saveSettingValues({ hermesBaseUrl: detected }, { port });
  } catch {
    // The agent tab offers detection again; nothing to tell the user here.
  }
}

/** Mount steps 2 to 5 (the listener is step 1); steps 2, 4 and 5 run side by side. */
export function runLayoutStart(account: Account, port: CommandPort = bridgePort, root?: Element): Promise<unknown> {
  const settingsStep = loadSettings(port).then(
    (record) => {
      applyThemeMode(record?.themeMode ?? "system", root);
      return adoptDetectedHermesBaseUrl(record ?? undefined, port);
    },
    (failure: unknown) => {
      applyThemeMode("system", root);
      // A locked keyring stays locked until its own prompt is answered: the
      // adoption's second read would only open that prompt again, and its
      // save could not be made anyway.
      if (KEYRING_LOCKED.test(errorMessageOf(failure))) return undefined;
      return adoptDetectedHermesBaseUrl(undefined, port);
    },
  );
  if (account.isLocalAccess()) account.desktopAccountAccess.set("local");
  const sessionStep = account.loadAccountSession().then(
    (session) => {
      if (session.authenticated === true) account.desktopAccountAccess.set("authenticated");
    },
    () => {},
  );
  const updateStep = account.checkForUpdates(true);
  return Promise.all([settingsStep, sessionStep, updateStep]);
}
