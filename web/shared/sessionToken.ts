// The desktop session token lives in the core's secret store, never in web
// storage. The page reads it once per load and keeps it in memory; an older
// build's copy in local storage is handed to the core and then removed.

import { bridgePort, type CommandPort } from "./bridge";

export const LEGACY_TOKEN_KEY = "heyorvane.desktopSessionToken";

/** The part of web storage this module touches. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  removeItem(key: string): void;
}

export interface SessionTokenStore {
  /** The stored token, or null. The core is asked only on the first call of a page load. */
  read(): Promise<string | null>;
  /** Keeps the token for this page load and hands it to the core; a failed hand-over is not an error. */
  save(token: string): Promise<void>;
  /** Forgets the token here, in the core and in local storage; failures are ignored. */
  clear(): Promise<void>;
}

export interface SessionTokenPorts {
  commands?: CommandPort;
  localStorage?: KeyValueStorage | null;
}

function nonEmptyText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export function browserLocalStorage(): KeyValueStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function createSessionTokenStore(ports: SessionTokenPorts = {}): SessionTokenStore {
  const commands = ports.commands ?? bridgePort;
  const storage = ports.localStorage === undefined ? browserLocalStorage() : ports.localStorage;
  let held: string | null = null;
  // A save or clear during the first read outranks what that read finds.
  let changedByPage = false;
  let firstRead: Promise<string | null> | undefined;

  const legacyToken = (): string | null => {
    try {
      return nonEmptyText(storage?.getItem(LEGACY_TOKEN_KEY));
    } catch {
      return null;
    }
  };
  const dropLegacyToken = (): void => {
    try {
      storage?.removeItem(LEGACY_TOKEN_KEY);
    } catch {
      // Storage that cannot be written holds nothing we could remove.
    }
  };
  const saveToCore = async (token: string): Promise<boolean> => {
    try {
      await commands.invoke("set_desktop_session_token", { token });
      return true;
    } catch {
      return false;
    }
  };

  const readFromCore = async (): Promise<string | null> => {
    let coreToken: string | null = null;
    let coreAnswered = true;
    try {
      coreToken = nonEmptyText(await commands.invoke("get_desktop_session_token", {}));
    } catch {
      coreAnswered = false;
    }
    const legacy = legacyToken();
    if (coreToken) {
      if (legacy) dropLegacyToken();
      return coreToken;
    }
    if (!legacy) return null;
    // A read that failed (a locked or absent keyring) is not "no token": the
    // keyring may hold a newer one, which the old copy must not replace.
    if (!coreAnswered) return legacy;
    // Only a copy the core now holds may leave local storage; otherwise the next load tries again.
    if (await saveToCore(legacy)) dropLegacyToken();
    return legacy;
  };

  return {
    async read() {
      if (changedByPage) return held;
      firstRead ??= readFromCore().then((token) => {
        if (!changedByPage) held = token;
        return token;
      });
      await firstRead;
      return held;
    },
    async save(token) {
      held = token;
      changedByPage = true;
      if (await saveToCore(token)) dropLegacyToken();
    },
    async clear() {
      held = null;
      changedByPage = true;
      dropLegacyToken();
      try {
        await commands.invoke("clear_desktop_session_token", {});
      } catch {
        // The token is gone from this page load either way.
      }
    },
  };
}
