// Stands in for the shared account module until the page is wired to it. This
// build has no account service, so every visit counts as local access with the
// local session; the update check goes to the core's updater, which answers
// that this build offers none.
import { bridgePort, type CommandPort } from "../bridge";
import { writable } from "../store";
import type { AccountAccess, AccountSession, SettingsAccountPort, UpdateStatus } from "./accountPort";

export const LOCAL_ACCESS_KEY = "orvane.account.localAccess.v1";
const UPDATE_CHECK_TIMEOUT_MS = 8000;

const LOCAL_SESSION: AccountSession = Object.freeze({ authenticated: false, user: null, plan: "local", features: ["local"] });

const IDLE_UPDATE: UpdateStatus = Object.freeze({
  state: "idle",
  currentVersion: "",
  latestVersion: "",
  message: "Updates have not been checked yet.",
  detail: "",
  downloaded: 0,
  contentLength: 0,
  update: null,
});

function sessionStore(): Storage | undefined {
  try {
    return globalThis.sessionStorage;
  } catch {
    return undefined;
  }
}

export function createLocalAccountAdapter(core: CommandPort = bridgePort): SettingsAccountPort {
  const access = writable<AccountAccess>("checking");
  const session = writable<AccountSession | null>(LOCAL_SESSION);
  const updateStatus = writable<UpdateStatus>({ ...IDLE_UPDATE });

  const readVersion = async () => {
    try {
      return String((await core.invoke<string>("plugin:app|version", {})) ?? "");
    } catch {
      return "";
    }
  };

  return {
    access,
    session,
    updateStatus,
    isLocalAccess: () => true,
    loadAccountSession: async () => LOCAL_SESSION,
    logOut: async () => {
      session.set(null);
    },
    resetAccountAccess: () => {
      sessionStore()?.removeItem(LOCAL_ACCESS_KEY);
      session.set(null);
      access.set("login");
    },
    async checkForUpdates(automatic) {
      const currentVersion = await readVersion();
      const before = updateStatus.get();
      updateStatus.set({
        ...before,
        currentVersion,
        detail: "",
        downloaded: 0,
        contentLength: 0,
        state: "checking",
        message: automatic ? "Checking for updates..." : "Checking for updates from Settings...",
      });
      try {
        const offered = await core.invoke<{ version?: string; body?: string } | null>("plugin:updater|check", {
          timeout: UPDATE_CHECK_TIMEOUT_MS,
        });
        if (offered) {
          const version = String(offered.version ?? "");
          updateStatus.set({
            ...updateStatus.get(),
            state: "available",
            latestVersion: version,
            message: `Hey Orvane ${version} is available.`,
            detail: String(offered.body ?? ""),
            update: offered,
          });
          return offered;
        }
        updateStatus.set({ ...updateStatus.get(), state: "up-to-date", latestVersion: "", detail: "", message: "Hey Orvane is up to date.", update: null });
      } catch {
        updateStatus.set({ ...IDLE_UPDATE, currentVersion });
      }
      return null;
    },
    async installUpdate() {
      const status = updateStatus.get();
      if (!status.update) {
        updateStatus.set({ ...status, state: "idle", message: "Updates have not been checked yet.", detail: "" });
        return;
      }
      updateStatus.set({ ...status, state: "error", message: "Update installation failed.", detail: "updates are not available in this build" });
    },
    updateProgressText(status) {
      if (!status.contentLength) return "";
      return `${Math.min(100, Math.round((status.downloaded / status.contentLength) * 100))}%`;
    },
  };
}
