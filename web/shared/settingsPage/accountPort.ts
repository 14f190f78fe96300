// What the settings page needs of the shared account and update stores. The
// page sees them only through this port, so its logic can be tried with a fake.
import type { Readable, Writable } from "../store";

export type AccountAccess = "checking" | "login" | "authenticated" | "local";

export interface AccountUser {
  email?: string | null;
  [key: string]: unknown;
}

export interface AccountSession {
  ok?: boolean;
  authenticated: boolean;
  user?: AccountUser | null;
  plan?: string | null;
  features?: string[] | null;
  [key: string]: unknown;
}

export type UpdateState = "idle" | "checking" | "available" | "up-to-date" | "downloading" | "installing" | "installed" | "error";

export interface UpdateStatus {
  state: UpdateState;
  currentVersion: string;
  latestVersion: string;
  message: string;
  detail: string;
  downloaded: number;
  contentLength: number;
  update: unknown;
}

export interface SettingsAccountPort {
  access: Writable<AccountAccess>;
  session: Readable<AccountSession | null>;
  updateStatus: Readable<UpdateStatus>;
  isLocalAccess(): boolean;
  /** A session already loaded is reused. */
  loadAccountSession(): Promise<AccountSession>;
  logOut(): Promise<void>;
  resetAccountAccess(): void;
  checkForUpdates(automatic: boolean): Promise<unknown>;
  installUpdate(): Promise<void>;
  updateProgressText(status: UpdateStatus): string;
}
