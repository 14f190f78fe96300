// Who may see the settings page: local access, or a signed-in account. Anyone
// else is sent back to the login, and logging out ends the access here too.
import type { SettingsAccountPort } from "./accountPort";
import type { BusySet } from "./busy";
import { failureText } from "./format";
import type { PageLifetime } from "./lifetime";
import type { PageToast } from "./pageToast";
import type { PageAccessState } from "./types";

export interface PageAccessPorts {
  account: SettingsAccountPort;
  navigate(path: string): void;
  lifetime: Pick<PageLifetime, "left">;
  busy: Pick<BusySet, "begin">;
  toast: Pick<PageToast, "show" | "clear">;
}

export class PageAccess {
  constructor(
    private readonly state: PageAccessState,
    private readonly ports: PageAccessPorts,
  ) {}

  /** True once the page may show; false when the user was sent to the login (or the page was left). */
  async ensure(): Promise<boolean> {
    if (this.admittedWithoutAsking()) return true;
    const { account } = this.ports;
    this.state.readiness = "checking";
    account.access.set("checking");
    const authenticated = await this.sessionAuthenticated();
    if (this.ports.lifetime.left) return false;
    if (authenticated) {
      this.state.readiness = "ready";
      account.access.set("authenticated");
      return true;
    }
    account.access.set("login");
    this.ports.navigate("/");
    return false;
  }

  /** Local access, or a session the layout has already seen signed in. */
  private admittedWithoutAsking(): boolean {
    const { account } = this.ports;
    if (account.access.get() === "local" || account.isLocalAccess()) {
      this.state.readiness = "ready";
      account.access.set("local");
      return true;
    }
    if (account.access.get() === "authenticated" && account.session.get()?.authenticated === true) {
      this.state.readiness = "ready";
      return true;
    }
    return false;
  }

  private async sessionAuthenticated(): Promise<boolean> {
    try {
      return (await this.ports.account.loadAccountSession())?.authenticated === true;
    } catch {
      return false;
    }
  }

  async logOut(): Promise<void> {
    const { account, busy, toast } = this.ports;
    const endBusy = busy.begin("logout");
    toast.clear();
    try {
      await account.logOut();
    } catch (reason) {
      endBusy();
      // The page stays, so Log out can be tried again.
      toast.show(failureText(reason), "error");
      return;
    }
    endBusy();
    account.resetAccountAccess();
    this.ports.navigate("/");
  }
}
