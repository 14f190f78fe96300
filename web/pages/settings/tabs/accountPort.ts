// What the settings page needs of the shared account and update stores. The
// page sees them only through this port, so its logic can be tried with a fake.
import type { AccessState, AccountSession, UpdateDescription, UpdateStatus } from "../../../shared/account";
import type { Readable, Writable } from "../../../shared/store";

export type { AccessState, AccountSession, UpdateDescription, UpdateStatus };

export interface SettingsAccountPort {
  /**
   * False in a build without an account service: no account, no updates (they
   * come from the same origin) and no issue reports. Absent counts as present.
   */
  accountService?: boolean;
  access: Writable<AccessState>;
  session: Readable<AccountSession | null>;
  updateStatus: Readable<UpdateStatus>;
  isLocalAccess(): boolean;
  /** A session already loaded is reused. */
  loadAccountSession(): Promise<AccountSession>;
  logOut(): Promise<void>;
  resetAccountAccess(): void;
  checkForUpdates(automatic: boolean): Promise<UpdateDescription | null>;
  installUpdate(): Promise<void>;
  updateProgressText(status: UpdateStatus): string;
}
