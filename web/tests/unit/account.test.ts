import { describe, expect, it } from "vitest";
import { AccountGate, createGateState, updateProgressText, type GateState } from "../../shared/account";
import { LEGACY_TOKEN_KEY } from "../../shared/sessionToken";
import { accountFixture, settle, type AccountFixture, type ServiceAnswer } from "./accountFixture";

const SIGNED_IN = { ok: true, authenticated: true, user: { email: "ada@example.com" }, plan: "free", features: [] };
const SIGNED_OUT = { ok: true, authenticated: false, user: null, plan: null, features: [] };
const PROVIDERS = { ok: true, providers: { google: true, github: false } };

function rejection(promise: Promise<unknown>): Promise<string> {
  return promise.then(
    () => "resolved",
    (reason: unknown) => (reason instanceof Error ? reason.message : `not an Error: ${String(reason)}`),
  );
}

describe("account service answers", () => {
  const failures: Array<[string, ServiceAnswer, string, string]> = [
    ["ok false with an error", { status: 200, body: { ok: false, error: "Session expired." } }, "Session expired.", "Session expired."],
    ["ok false without one", { status: 200, body: { ok: false } }, "Unable to load account session.", "Unable to load login providers."],
    ["a 500 HTML page", { status: 500, body: "<html>oops</html>" }, "Unable to load account session.", "Unable to load login providers."],
    ["an error status with an error", { status: 401, body: { ok: true, error: "Not signed in." } }, "Not signed in.", "Not signed in."],
    ["offline", { networkError: "Failed to fetch" }, "Failed to fetch", "Failed to fetch"],
  ];

  it.each(failures)("fail the session and providers loads on %s", async (_name, answer, sessionText, providersText) => {
    const { account, service } = accountFixture();
    service.answer("GET", "/account/session", answer).answer("GET", "/account/providers", answer);
    expect(await rejection(account.loadAccountSession())).toBe(sessionText);
    expect(await rejection(account.loadLoginProviders())).toBe(providersText);
    expect(account.desktopAccountSession.get()).toBeNull();
  });

  it("sends cookies, and the bearer token only when the core holds one", async () => {
    const withToken = accountFixture();
    withToken.commands.handle("get_desktop_session_token", () => "tok-1");
    withToken.service.answer("GET", "/account/session", { status: 200, body: SIGNED_IN });
    await withToken.account.loadAccountSession();
    expect(withToken.service.calls[0]).toMatchObject({ credentials: "include", headers: { Authorization: "Bearer tok-1" } });

    const without = accountFixture();
    without.commands.fail("get_desktop_session_token", "secret service locked");
    without.service.answer("GET", "/account/session", { status: 200, body: SIGNED_OUT });
    await without.account.loadAccountSession();
    expect(without.service.calls[0].headers).toEqual({});
    expect(without.service.calls[0].credentials).toBe("include");
  });

  it("keeps a loaded session and the providers for the page's life, and the session in its store", async () => {
    const { account, service, commands } = accountFixture();
    commands.handle("get_desktop_session_token", () => null);
    service
      .answer("GET", "/account/session", { status: 200, body: { ...SIGNED_IN, token: "leaked" } })
      .answer("GET", "/account/providers", { status: 200, body: PROVIDERS });
    const first = await account.loadAccountSession();
    expect(await account.loadAccountSession()).toBe(first);
    expect(first).not.toHaveProperty("token");
    expect(account.desktopAccountSession.get()).toBe(first);
    expect(await account.loadLoginProviders()).toEqual({ google: true, github: false });
    await account.loadLoginProviders();
    expect(service.calls.map((call) => call.path)).toEqual(["/account/session", "/account/providers"]);
  });

  it("calls no address at all in a build without an account service", async () => {
    const { account, service } = accountFixture({ apiBase: "" });
    expect(account.isLocalAccess()).toBe(true);
    expect(await rejection(account.loadAccountSession())).toBe("The account service is not available in this build.");
    expect(await rejection(account.loadLoginProviders())).toBe("The account service is not available in this build.");
    await account.logOut();
    expect(service.calls).toEqual([]);
  });
});

describe("desktop logins", () => {
  const cases: Array<[string, "google" | "github", (f: AccountFixture, command: string) => void, string]> = [
    ["the core's error", "github", (f, c) => f.commands.fail(c, "Login timed out."), "Login timed out."],
    ["an empty token", "github", (f, c) => f.commands.handle(c, () => ({ ok: true, token: "", authenticated: true })), "Unable to finish GitHub login."],
    ["an empty token", "google", (f, c) => f.commands.handle(c, () => ({ ok: true, token: "", authenticated: true })), "Unable to finish Google login."],
    ["ok false", "google", (f, c) => f.commands.handle(c, () => ({ ok: false, token: "t", authenticated: true })), "Unable to finish Google login."],
    ["no record", "github", (f, c) => f.commands.handle(c, () => null), "Unable to finish GitHub login."],
  ];

  it.each(cases)("fail on %s (%s)", async (_name, provider, arrange, text) => {
    const fixture = accountFixture();
    arrange(fixture, `start_${provider}_desktop_login`);
    expect(await rejection(fixture.account.startDesktopLogin(provider))).toBe(text);
    expect(fixture.commands.callsOf("set_desktop_session_token")).toEqual([]);
    expect(fixture.account.desktopAccountSession.get()).toBeNull();
  });

  it("refuses an unknown provider without calling the core", async () => {
    const { account, commands } = accountFixture();
    expect(await rejection(account.startDesktopLogin("gitlab"))).toBe("Unsupported login provider.");
    expect(commands.calls).toEqual([]);
  });

  it("hands the token to the core only, and keeps the session without it", async () => {
    const { account, commands, local, service } = accountFixture();
    commands
      .handle("start_google_desktop_login", () => ({ ...SIGNED_IN, token: "tok-g" }))
      .handle("set_desktop_session_token", () => null);
    const session = await account.startDesktopLogin("google");
    expect(commands.callsOf("set_desktop_session_token")).toEqual([{ token: "tok-g" }]);
    expect(session).not.toHaveProperty("token");
    expect(account.desktopAccountSession.get()).toEqual(session);
    expect(local.items.size).toBe(0);
    // The cached session answers the next load; the token is held for this page load.
    expect(await account.loadAccountSession()).toBe(session);
    service.answer("DELETE", "/account/desktop/session", { status: 204 }).answer("POST", "/auth/sign-out", { status: 200, body: {} });
    commands.handle("clear_desktop_session_token", () => null);
    await account.logOut();
    expect(service.callsTo("DELETE", "/account/desktop/session")[0].headers).toEqual({ Authorization: "Bearer tok-g" });
    expect(commands.callsOf("get_desktop_session_token")).toEqual([]);
  });

  it("keeps a login working for this page load when the core cannot store its token", async () => {
    const { account, commands, service } = accountFixture();
    commands
      .handle("start_github_desktop_login", () => ({ ...SIGNED_IN, token: "tok-h" }))
      .fail("set_desktop_session_token", "secret service unavailable")
      .handle("get_desktop_session_token", () => null);
    await account.startDesktopLogin("github");
    service.answer("DELETE", "/account/desktop/session", { status: 204 }).answer("POST", "/auth/sign-out", { status: 200 });
    commands.handle("clear_desktop_session_token", () => null);
    await account.logOut();
    expect(service.callsTo("DELETE", "/account/desktop/session")[0].headers.Authorization).toBe("Bearer tok-h");
  });
});

describe("log-out", () => {
  it("drops the token and the session locally while the network is down, and fails with the network's text", async () => {
    const { account, commands, service, local } = accountFixture({ local: { [LEGACY_TOKEN_KEY]: "old" } });
    commands.handle("get_desktop_session_token", () => "tok").handle("clear_desktop_session_token", () => null);
    service.answer("GET", "/account/session", { status: 200, body: SIGNED_IN });
    await account.loadAccountSession();
    service
      .answer("DELETE", "/account/desktop/session", { networkError: "Failed to fetch" })
      .answer("POST", "/auth/sign-out", { networkError: "Failed to fetch" });
    expect(await rejection(account.logOut())).toBe("Failed to fetch");
    expect(commands.callsOf("clear_desktop_session_token")).toEqual([{}]);
    expect(local.getItem(LEGACY_TOKEN_KEY)).toBeNull();
    expect(account.desktopAccountSession.get()).toBeNull();
    expect(service.calls.map((call) => `${call.method} ${call.path} ${call.credentials}`)).toEqual([
      "GET /account/session include",
      "DELETE /account/desktop/session include",
      "POST /auth/sign-out include",
    ]);
    // The cache is empty: the next load asks the service again.
    service.answer("GET", "/account/session", { networkError: "Failed to fetch" });
    expect(await rejection(account.loadAccountSession())).toBe("Failed to fetch");
  });

  it.each([
    [{ message: "Busy.", error: "ignored" }, "Busy."],
    [{ error: "No session." }, "No session."],
    ["<html></html>", "Unable to log out."],
  ])("fails with the sign-out's %j", async (body, text) => {
    const { account, commands, service } = accountFixture();
    commands.handle("get_desktop_session_token", () => null).handle("clear_desktop_session_token", () => null);
    service.answer("POST", "/auth/sign-out", { status: 500, body });
    expect(await rejection(account.logOut())).toBe(text);
    expect(service.callsTo("DELETE", "/account/desktop/session")).toEqual([]);
  });

  it("resetAccountAccess removes the local-access flag and the session and asks for a login", () => {
    const { account, session } = accountFixture({ session: { "orvane.account.localAccess.v1": "true" } });
    expect(account.isLocalAccess()).toBe(true);
    account.desktopAccountSession.set({ authenticated: true });
    account.resetAccountAccess();
    expect(session.items.size).toBe(0);
    expect(account.isLocalAccess()).toBe(false);
    expect(account.desktopAccountSession.get()).toBeNull();
    expect(account.desktopAccountAccess.get()).toBe("login");
  });
});

// ---------------------------------------------------------------------------

interface GateFixture extends AccountFixture {
  gate: AccountGate;
  state: GateState;
  admitted: number;
  address: { search: string };
}

function gateFixture(options: Parameters<typeof accountFixture>[0] & { search?: string } = {}): GateFixture {
  const fixture = accountFixture(options);
  fixture.commands.handle("get_desktop_session_token", () => null);
  fixture.commands.handle("plugin:app|version", () => "0.5.7").handle("plugin:updater|check", () => null);
  const address = { search: options.search ?? "" };
  const state = createGateState();
  const result = { ...fixture, state, address, admitted: 0 } as GateFixture;
  result.gate = new AccountGate(state, {
    account: fixture.account,
    search: () => address.search,
    dropQueryParameter: (name) => {
      const params = new URLSearchParams(address.search);
      params.delete(name);
      address.search = params.size ? `?${params}` : "";
    },
    onAdmit: () => {
      result.admitted++;
    },
  });
  return result;
}

describe("the access check", () => {
  it("shows an auth=error once, drops it from the address, and then runs the full check", async () => {
    const f = gateFixture({ search: "?auth=error&x=1" });
    f.service.answer("GET", "/account/session", { status: 200, body: SIGNED_IN }).answer("GET", "/account/providers", { status: 200, body: PROVIDERS });
    expect(await f.gate.ensureAccountAccess()).toBe(false);
    expect(f.state).toMatchObject({ accountView: "login", loginError: "Login was not completed. Please try again." });
    expect(f.address.search).toBe("?x=1");
    expect(f.service.calls).toEqual([]);
    expect(f.account.desktopAccountAccess.get()).toBe("login");

    expect(await f.gate.ensureAccountAccess()).toBe(true);
    expect(f.state).toMatchObject({ accountView: "ready", loginError: "" });
    expect(f.admitted).toBe(1);
    expect(f.account.desktopAccountAccess.get()).toBe("authenticated");
  });

  it.each([
    ["the local-access flag", { session: { "orvane.account.localAccess.v1": "true" } }],
    ["a build without an account service", { apiBase: "" }],
  ])("admits with the local session on %s, without the service", async (_name, options) => {
    const f = gateFixture(options);
    expect(await f.gate.ensureAccountAccess()).toBe(true);
    expect(f.state.session).toEqual({ authenticated: false, user: null, plan: "local", features: ["local"] });
    expect(f.account.desktopAccountAccess.get()).toBe("local");
    expect(f.service.calls).toEqual([]);
    expect(f.admitted).toBe(1);
  });

  it("admits with the stored session while the access state is authenticated", async () => {
    const f = gateFixture();
    f.account.desktopAccountAccess.set("authenticated");
    f.account.desktopAccountSession.set({ authenticated: true, plan: "managed" });
    expect(await f.gate.ensureAccountAccess()).toBe(true);
    expect(f.state.session).toEqual({ authenticated: true, plan: "managed" });
    expect(f.service.calls).toEqual([]);
  });

  it("asks the service and shows the login view with the offered providers when nobody is signed in", async () => {
    const f = gateFixture();
    f.service.answer("GET", "/account/session", { status: 200, body: SIGNED_OUT }).answer("GET", "/account/providers", { status: 200, body: PROVIDERS });
    const check = f.gate.ensureAccountAccess();
    expect(f.state.accountView).toBe("checking");
    expect(f.account.desktopAccountAccess.get()).toBe("checking");
    expect(await check).toBe(false);
    expect(f.state).toMatchObject({ accountView: "login", loginError: "", providers: { google: true, github: false } });
    expect(f.account.desktopAccountAccess.get()).toBe("login");
    expect(f.admitted).toBe(0);
  });

  it("shows a failed load's text, and a retry that succeeds admits and runs the page-ready sequence", async () => {
    const f = gateFixture();
    f.service.answer("GET", "/account/session", { networkError: "Failed to fetch" }).answer("GET", "/account/providers", { status: 200, body: PROVIDERS });
    expect(await f.gate.ensureAccountAccess()).toBe(false);
    expect(f.state).toMatchObject({ accountView: "login", loginError: "Failed to fetch" });
    f.service.answer("GET", "/account/session", { status: 200, body: SIGNED_IN });
    expect(await f.gate.ensureAccountAccess()).toBe(true);
    expect(f.state.accountView).toBe("ready");
    expect(f.admitted).toBe(1);
  });

  it("changes no view once the page was left, though the shared session is kept", async () => {
    const f = gateFixture();
    let answerSession!: () => void;
    const held = new Promise<void>((resolve) => (answerSession = resolve));
    f.service
      .answer("GET", "/account/providers", { status: 200, body: PROVIDERS })
      .answer("GET", "/account/session", { status: 200, body: SIGNED_IN });
    const load = f.account.loadAccountSession;
    f.account.loadAccountSession = () => held.then(load);
    const check = f.gate.ensureAccountAccess();
    f.gate.leave();
    answerSession();
    expect(await check).toBe(false);
    expect(f.state.accountView).toBe("checking");
    expect(f.admitted).toBe(0);
    expect(f.account.desktopAccountSession.get()).toMatchObject({ authenticated: true });
  });
});

describe("a login from the gate", () => {
  it("admits an authenticated login, starts the update check and ends with no pending provider", async () => {
    const f = gateFixture();
    f.commands.handle("start_github_desktop_login", () => ({ ...SIGNED_IN, token: "t" })).handle("set_desktop_session_token", () => null);
    const login = f.gate.loginWithProvider("github");
    expect(f.state.pendingProvider).toBe("github");
    expect(await login).toBe(true);
    expect(f.state).toMatchObject({ accountView: "ready", pendingProvider: "", loginError: "" });
    expect(f.account.desktopAccountAccess.get()).toBe("authenticated");
    expect(f.admitted).toBe(1);
    await settle();
    expect(f.commands.callsOf("plugin:updater|check")).toEqual([{ timeout: 8000 }]);
  });

  it.each([
    ["a failure", (f: GateFixture) => f.commands.fail("start_google_desktop_login", "Login timed out."), "Login timed out."],
    [
      "an ok login that is not authenticated",
      (f: GateFixture) =>
        f.commands.handle("start_google_desktop_login", () => ({ ...SIGNED_OUT, token: "t" })).handle("set_desktop_session_token", () => null),
      "Login session was not found. Please try again.",
    ],
  ])("stays on the login view after %s", async (_name, arrange, text) => {
    const f = gateFixture();
    f.state.accountView = "login";
    arrange(f);
    expect(await f.gate.loginWithProvider("google")).toBe(false);
    expect(f.state).toMatchObject({ accountView: "login", pendingProvider: "", loginError: text });
    expect(f.admitted).toBe(0);
  });

  it("after the page was left only stores the token and the shared state", async () => {
    const f = gateFixture();
    f.state.accountView = "login";
    f.commands.handle("start_google_desktop_login", () => ({ ...SIGNED_IN, token: "t2" })).handle("set_desktop_session_token", () => null);
    const login = f.gate.loginWithProvider("google");
    f.gate.leave();
    expect(await login).toBe(false);
    expect(f.state.accountView).toBe("login");
    expect(f.admitted).toBe(0);
    expect(f.commands.callsOf("set_desktop_session_token")).toEqual([{ token: "t2" }]);
    expect(f.account.desktopAccountAccess.get()).toBe("authenticated");
    expect(f.account.desktopAccountSession.get()?.authenticated).toBe(true);
  });
});

// ---------------------------------------------------------------------------

function updatesFixture() {
  const f = accountFixture();
  f.commands.handle("plugin:app|version", () => "0.5.7").handle("plugin:resources|close", () => null);
  return f;
}

const OFFER = { rid: 11, currentVersion: "0.5.7", version: "0.6.0", date: "2026-12-01", body: "Faster replies.", rawJson: {} };

describe("the update check", () => {
  it("offers an update with its notes, and without notes an empty detail", async () => {
    const f = updatesFixture();
    f.commands.handle("plugin:updater|check", () => OFFER);
    expect(await f.account.checkForUpdates(true)).toEqual(OFFER);
    expect(f.account.updateStatus.get()).toMatchObject({
      state: "available",
      currentVersion: "0.5.7",
      latestVersion: "0.6.0",
      message: "Hey Orvane 0.6.0 is available.",
      detail: "Faster replies.",
      update: OFFER,
    });
    f.commands.handle("plugin:updater|check", () => ({ ...OFFER, rid: 12, body: undefined }));
    await f.account.checkForUpdates();
    expect(f.account.updateStatus.get()).toMatchObject({ state: "available", detail: "" });
    expect(f.commands.callsOf("plugin:resources|close")).toEqual([{ rid: 11 }]);
  });

  it("reports up to date, dropping a held update", async () => {
    const f = updatesFixture();
    f.commands.handle("plugin:updater|check", () => OFFER);
    await f.account.checkForUpdates();
    f.commands.handle("plugin:updater|check", () => null);
    expect(await f.account.checkForUpdates()).toBeNull();
    expect(f.account.updateStatus.get()).toMatchObject({ state: "up-to-date", latestVersion: "", detail: "", message: "Hey Orvane is up to date.", update: null });
    expect(f.commands.callsOf("plugin:resources|close")).toEqual([{ rid: 11 }]);
  });

  it("says which check runs while it runs", async () => {
    const f = updatesFixture();
    let answer!: (value: unknown) => void;
    f.commands.handle("plugin:updater|check", () => new Promise((resolve) => (answer = resolve)));
    const check = f.account.checkForUpdates(false);
    await settle();
    expect(f.account.updateStatus.get()).toMatchObject({ state: "checking", message: "Checking for updates from Settings..." });
    answer(null);
    await check;
  });

  it("falls back silently on a failure: to idle, or to the held update's status", async () => {
    const f = updatesFixture();
    f.commands.fail("plugin:updater|check", "network down").fail("plugin:app|version", "no version");
    expect(await f.account.checkForUpdates(true)).toBeNull();
    expect(f.account.updateStatus.get()).toMatchObject({ state: "idle", message: "Updates have not been checked yet.", detail: "", currentVersion: "" });

    f.commands.handle("plugin:app|version", () => "0.5.7").handle("plugin:updater|check", () => OFFER);
    await f.account.checkForUpdates();
    f.commands.fail("plugin:updater|check", "network down");
    expect(await f.account.checkForUpdates()).toBeNull();
    expect(f.account.updateStatus.get()).toMatchObject({
      state: "available",
      message: "Hey Orvane 0.6.0 is available.",
      detail: "Faster replies.",
      update: OFFER,
    });
  });

  it("shares one running check between callers", async () => {
    const f = updatesFixture();
    let answer!: (value: unknown) => void;
    f.commands.handle("plugin:updater|check", () => new Promise((resolve) => (answer = resolve)));
    const first = f.account.checkForUpdates(true);
    const second = f.account.checkForUpdates(false);
    await settle();
    expect(f.account.updateStatus.get().message).toBe("Checking for updates...");
    answer(OFFER);
    expect(await first).toEqual(OFFER);
    expect(await second).toEqual(OFFER);
    expect(f.commands.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  it("leaves the store alone during an installation and returns the held update", async () => {
    const f = updatesFixture();
    f.commands.handle("plugin:updater|check", () => OFFER);
    await f.account.checkForUpdates();
    let finish!: () => void;
    f.commands.handle("plugin:updater|download_and_install", () => new Promise<void>((resolve) => (finish = resolve)));
    f.commands.handle("plugin:process|restart", () => null);
    const install = f.account.installUpdate();
    await settle();
    const during = f.account.updateStatus.get();
    expect(await f.account.checkForUpdates()).toEqual(OFFER);
    expect(f.account.updateStatus.get()).toBe(during);
    expect(f.commands.callsOf("plugin:updater|check")).toHaveLength(1);
    finish();
    await install;
  });
  it("keeps an installation's failure that came while a check waited, whatever the check finds", async () => {
    const f = updatesFixture();
    f.commands.handle("plugin:updater|check", () => OFFER);
    await f.account.checkForUpdates();
    let failCheck!: (reason: string) => void;
    f.commands.handle("plugin:updater|check", () => new Promise((_resolve, reject) => (failCheck = reject)));
    f.commands.fail("plugin:updater|download_and_install", "signature mismatch");
    const check = f.account.checkForUpdates();
    await settle();
    await f.account.installUpdate();
    failCheck("network down");
    expect(await check).toBeNull();
    expect(f.account.updateStatus.get()).toMatchObject({ state: "error", detail: "signature mismatch", update: OFFER });
  });
});

describe("installing an update", () => {
  it("reports progress from its channel, then installs and restarts", async () => {
    const f = updatesFixture();
    f.commands.handle("plugin:updater|check", () => OFFER).handle("plugin:process|restart", () => null);
    await f.account.checkForUpdates();
    let finish!: () => void;
    f.commands.handle("plugin:updater|download_and_install", () => new Promise<void>((resolve) => (finish = resolve)));
    const install = f.account.installUpdate();
    await settle();
    expect(f.events.listened).toEqual(["channel:77"]);
    expect(f.commands.callsOf("plugin:updater|download_and_install")).toEqual([{ rid: 11, onEvent: 77 }]);
    expect(f.account.updateStatus.get()).toMatchObject({ state: "downloading", message: "Downloading Hey Orvane 0.6.0..." });
    f.events.emit("channel:77", { event: "Started", data: { contentLength: 1000 } });
    f.events.emit("channel:77", { event: "Progress", data: { chunkLength: 250 } });
    f.events.emit("channel:77", { event: "Progress", data: { chunkLength: 250 } });
    expect(updateProgressText(f.account.updateStatus.get())).toBe("50%");
    f.events.emit("channel:77", { event: "Finished", data: null });
    expect(f.account.updateStatus.get()).toMatchObject({ state: "installing", message: "Installing update..." });
    finish();
    await install;
    expect(f.account.updateStatus.get()).toMatchObject({ state: "installed", message: "Update installed. Restarting Hey Orvane...", detail: "" });
    expect(f.commands.callsOf("plugin:process|restart")).toEqual([{}]);
    expect(f.events.count("channel:77")).toBe(0);
  });

  it("keeps the update after a failure so it can be tried again", async () => {
    const f = updatesFixture();
    f.commands.handle("plugin:updater|check", () => OFFER).fail("plugin:updater|download_and_install", "signature mismatch");
    await f.account.checkForUpdates();
    await f.account.installUpdate();
    expect(f.account.updateStatus.get()).toMatchObject({ state: "error", message: "Update installation failed.", detail: "signature mismatch", update: OFFER });
    expect(f.commands.callsOf("plugin:process|restart")).toEqual([]);
  });

  it("without a held update goes back to idle", async () => {
    const f = updatesFixture();
    await f.account.installUpdate();
    expect(f.account.updateStatus.get()).toMatchObject({ state: "idle", message: "Updates have not been checked yet." });
    expect(f.commands.calls).toEqual([]);
  });

  it.each([
    [{ downloaded: 500, contentLength: 1000 }, "50%"],
    [{ downloaded: 1200, contentLength: 1000 }, "100%"],
    [{ downloaded: 1, contentLength: 3 }, "33%"],
    [{ downloaded: 500, contentLength: 0 }, ""],
  ])("progress text of %j is %j", (status, text) => {
    expect(updateProgressText(status)).toBe(text);
  });
});
