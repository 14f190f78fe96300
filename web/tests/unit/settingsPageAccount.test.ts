// The settings page over the real account module: the stores it reads are the
// ones the layout and the login gate write, and its calls reach the account.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createAccountAdapter } from "../../pages/settings/tabs/accountAdapter";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { accountFixture, type AccountFixture } from "./accountFixture";
import { createPageFixture, flush, mountPage } from "./settingsPageFixture";

beforeEach(() => useFakeClock());
afterEach(() => restoreClock());

const SIGNED_IN = { ok: true, authenticated: true, user: { email: "ada@example.com" }, plan: "managed", features: ["managed"] };
const SIGNED_OUT = { ok: true, authenticated: false, user: null, plan: null, features: [] };

function settingsPageOver(shared: AccountFixture) {
  return createPageFixture({ account: createAccountAdapter(shared.account) });
}

describe("the settings page's account port", () => {
  it("hands the page the shared stores themselves, so what the layout loaded shows without another call", async () => {
    const shared = accountFixture();
    shared.service.answer("GET", "/account/session", { status: 200, body: SIGNED_IN });
    const port = createAccountAdapter(shared.account);
    expect(port.access).toBe(shared.account.desktopAccountAccess);
    expect(port.session).toBe(shared.account.desktopAccountSession);
    expect(port.updateStatus).toBe(shared.account.updateStatus);

    // The layout's start: the session load, then the access it found.
    await shared.account.loadAccountSession();
    shared.account.desktopAccountAccess.set("authenticated");
    const fixture = createPageFixture({ account: port });
    await mountPage(fixture);
    expect(fixture.state.readiness).toBe("ready");
    expect(fixture.account.session.get()).toMatchObject({ authenticated: true, user: { email: "ada@example.com" } });
    expect(shared.service.callsTo("GET", "/account/session")).toHaveLength(1);
  });

  it("lets a build without an account service in locally, asking no service", async () => {
    const shared = accountFixture({ apiBase: "" });
    const fixture = settingsPageOver(shared);
    await mountPage(fixture);
    expect(fixture.state.readiness).toBe("ready");
    expect(shared.account.desktopAccountAccess.get()).toBe("local");
    expect(shared.service.calls).toEqual([]);
  });

  it.each([
    ["a signed-in session", { status: 200, body: SIGNED_IN }, "ready", "authenticated", []],
    ["a signed-out session", { status: 200, body: SIGNED_OUT }, "checking", "login", ["/"]],
    ["a failed load", { status: 500, body: "<html>down</html>" }, "checking", "login", ["/"]],
  ])("with a service, checks the session itself and acts on %s", async (_name, answer, readiness, access, navigations) => {
    const shared = accountFixture();
    shared.service.answer("GET", "/account/session", answer);
    const fixture = settingsPageOver(shared);
    await mountPage(fixture);
    expect(fixture.state.readiness).toBe(readiness);
    expect(shared.account.desktopAccountAccess.get()).toBe(access);
    expect(fixture.navigations).toEqual(navigations);
  });

  it("logs out through the account: the token, the shared session and the access go, then the page leaves", async () => {
    const shared = accountFixture();
    shared.commands.handle("get_desktop_session_token", () => "tok-1").handle("clear_desktop_session_token", () => null);
    shared.service
      .answer("GET", "/account/session", { status: 200, body: SIGNED_IN })
      .answer("DELETE", "/account/desktop/session", { status: 200, body: { ok: true } })
      .answer("POST", "/auth/sign-out", { status: 200, body: { ok: true } });
    const fixture = settingsPageOver(shared);
    await mountPage(fixture);
    await fixture.page.logOutOfAccount();
    expect(shared.service.callsTo("DELETE", "/account/desktop/session")[0].headers).toEqual({ Authorization: "Bearer tok-1" });
    expect(shared.service.callsTo("POST", "/auth/sign-out")).toHaveLength(1);
    expect(shared.commands.callsOf("clear_desktop_session_token")).toHaveLength(1);
    expect([shared.account.desktopAccountSession.get(), shared.account.desktopAccountAccess.get()]).toEqual([null, "login"]);
    expect(fixture.navigations).toEqual(["/"]);
  });

  it("checks for updates from Settings into the shared update store", async () => {
    const shared = accountFixture({ apiBase: "" });
    let refuse!: (error: string) => void;
    shared.commands
      .handle("plugin:app|version", () => "0.5.7")
      .handle("plugin:updater|check", () => new Promise((_resolve, reject) => (refuse = reject)));
    const fixture = settingsPageOver(shared);
    await mountPage(fixture);
    const check = fixture.page.account.checkForUpdates(false);
    await flush();
    expect(shared.account.updateStatus.get()).toMatchObject({ state: "checking", message: "Checking for updates from Settings..." });
    refuse("updates are not available in this build");
    await check;
    expect(shared.commands.callsOf("plugin:updater|check")).toEqual([{ timeout: 8000 }]);
    expect(shared.account.updateStatus.get()).toMatchObject({ state: "idle", currentVersion: "0.5.7", message: "Updates have not been checked yet." });

    shared.commands.handle("plugin:updater|check", () => null);
    await fixture.page.account.checkForUpdates(false);
    expect(fixture.account.updateStatus.get()).toMatchObject({ state: "up-to-date", message: "Hey Orvane is up to date." });
    expect(fixture.account.updateProgressText({ ...fixture.account.updateStatus.get(), downloaded: 250, contentLength: 1000 })).toBe("25%");
  });
});
