// The settings page's port over the account module. The page gets the very
// stores the layout and the login gate write, so what they know shows here.
import { account as sharedAccount, updateProgressText, type Account } from "../../../shared/account";
import type { SettingsAccountPort } from "./accountPort";

export function createAccountAdapter(account: Account = sharedAccount): SettingsAccountPort {
  return {
    accountService: account.apiBase !== "",
    access: account.desktopAccountAccess,
    session: account.desktopAccountSession,
    updateStatus: account.updateStatus,
    isLocalAccess: () => account.isLocalAccess(),
    loadAccountSession: () => account.loadAccountSession(),
    logOut: () => account.logOut(),
    resetAccountAccess: () => account.resetAccountAccess(),
    checkForUpdates: (automatic) => account.checkForUpdates(automatic),
    installUpdate: () => account.installUpdate(),
    updateProgressText,
  };
}
