// The account state all pages share: the access state, the session, the
// update status, the page's client of the account service and the login
// gate's steps. Framework-free: commands, events, fetch and storage are ports,
// and the stores meet the Svelte store contract.
//
// Without an account service in the build (API_BASE empty) nobody is locked
// out: access is local, as with the local-access flag, and no account-service
// address is ever called.

import { bridgePort, type CommandPort, type EventPort } from "./bridge";
import { errorMessageOf } from "./errors";
import { writable, type Writable } from "./store";
import { browserLocalStorage, createSessionTokenStore, type KeyValueStorage, type SessionTokenStore } from "./sessionToken";

declare const __ORVANE_API_BASE__: string | undefined;

/** The account service's origin as the build was given it, without a trailing slash; empty when there is none. */
export const API_BASE: string = normalizeApiBase(typeof __ORVANE_API_BASE__ === "string" ? __ORVANE_API_BASE__ : "");

export function normalizeApiBase(value: string): string {
  return value.trim().replace(/\/+$/, "");
}

export const LOCAL_ACCESS_KEY = "orvane.account.localAccess.v1";

export type AccessState = "checking" | "login" | "authenticated" | "local";
export type LoginProvider = "google" | "github";

export interface AccountUser {
  id?: string;
  email?: string;
  name?: string | null;
  image?: string | null;
}

/** The session call's body, or a login's result without its token. */
export interface AccountSession {
  ok?: boolean;
  authenticated?: boolean;
  user?: AccountUser | null;
  plan?: string | null;
  features?: string[];
  [key: string]: unknown;
}

export interface LoginProviders {
  google: boolean;
  github: boolean;
}

export const NO_PROVIDERS: Readonly<LoginProviders> = Object.freeze({ google: false, github: false });

export function localSession(): AccountSession {
  return { authenticated: false, user: null, plan: "local", features: ["local"] };
}

/** What `plugin:updater|check` answers with when a newer version is offered. */
export interface UpdateDescription {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export type UpdateState =
  | "idle"
  | "checking"
  | "available"
  | "up-to-date"
  | "downloading"
  | "installing"
  | "installed"
  | "error";

export interface UpdateStatus {
  state: UpdateState;
  currentVersion: string;
  latestVersion: string;
  message: string;
  detail: string;
  downloaded: number;
  contentLength: number;
  update: UpdateDescription | null;
}

export const NOT_CHECKED_MESSAGE = "Updates have not been checked yet.";

export function initialUpdateStatus(): UpdateStatus {
  return {
    state: "idle",
    currentVersion: "",
    latestVersion: "",
    message: NOT_CHECKED_MESSAGE,
    detail: "",
    downloaded: 0,
    contentLength: 0,
    update: null,
  };
}

/** The little of a fetch answer the client reads. */
export interface FetchAnswer {
  ok: boolean;
  status: number;
  text(): Promise<string>;
}

export type FetchPort = (url: string, init: RequestInit) => Promise<FetchAnswer>;

export interface AccountPorts {
  apiBase: string;
  commands: CommandPort;
  events: EventPort;
  fetch: FetchPort;
  sessionStorage: KeyValueStorage | null;
  tokens: SessionTokenStore;
  /** The id of a new download channel. */
  channelId: () => number;
}

export interface AccountClient {
  isLocalAccess(): boolean;
  resetAccountAccess(): void;
  loadAccountSession(): Promise<AccountSession>;
  loadLoginProviders(): Promise<LoginProviders>;
  startDesktopLogin(provider: string): Promise<AccountSession>;
  logOut(): Promise<void>;
}

export interface UpdateFunctions {
  checkForUpdates(automatic?: boolean): Promise<UpdateDescription | null>;
  installUpdate(): Promise<void>;
}

export interface Account extends AccountClient, UpdateFunctions {
  readonly apiBase: string;
  readonly desktopAccountAccess: Writable<AccessState>;
  readonly desktopAccountSession: Writable<AccountSession | null>;
  readonly updateStatus: Writable<UpdateStatus>;
}

function browserSessionStorage(): KeyValueStorage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

let nextChannel = Math.floor(Math.random() * 1_000_000) * 1000;

function defaultPorts(): AccountPorts {
  const commands = bridgePort;
  return {
    apiBase: API_BASE,
    commands,
    events: bridgePort,
    fetch: (url, init) => globalThis.fetch(url, init),
    sessionStorage: browserSessionStorage(),
    tokens: createSessionTokenStore({ commands, localStorage: browserLocalStorage() }),
    channelId: () => ++nextChannel,
  };
}

// ---------------------------------------------------------------------------
// Reading the service's answers.

type JsonObject = Record<string, unknown>;

async function jsonBody(answer: FetchAnswer): Promise<JsonObject | null> {
  try {
    const parsed: unknown = JSON.parse(await answer.text());
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as JsonObject) : null;
  } catch {
    return null;
  }
}

function textField(body: JsonObject | null, key: string): string | undefined {
  const value = body?.[key];
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** A fetch whose network failure becomes an error with the failure's own text. */
async function send(fetchPort: FetchPort, url: string, init: RequestInit): Promise<FetchAnswer> {
  try {
    return await fetchPort(url, init);
  } catch (reason) {
    throw new Error(errorMessageOf(reason));
  }
}

function withoutToken(result: JsonObject): AccountSession {
  const { token: _token, ...session } = result;
  return session as AccountSession;
}

const NO_SERVICE = "The account service is not available in this build.";

const LOGIN_COMMANDS: Record<LoginProvider, { command: string; failure: string }> = {
  google: { command: "start_google_desktop_login", failure: "Unable to finish Google login." },
  github: { command: "start_github_desktop_login", failure: "Unable to finish GitHub login." },
};

export function isLoginProvider(value: unknown): value is LoginProvider {
  return value === "google" || value === "github";
}

// ---------------------------------------------------------------------------

export function createAccount(overrides: Partial<AccountPorts> = {}): Account {
  const ports: AccountPorts = { ...defaultPorts(), ...overrides };
  const apiBase = normalizeApiBase(ports.apiBase);
  const desktopAccountAccess = writable<AccessState>("checking");
  const desktopAccountSession = writable<AccountSession | null>(null);
  const updateStatus = writable<UpdateStatus>(initialUpdateStatus());
  let cachedSession: AccountSession | null = null;
  let cachedProviders: LoginProviders | null = null;

  const serviceUrl = (path: string): string => {
    if (!apiBase) throw new Error(NO_SERVICE);
    return apiBase + path;
  };
  const bearer = (token: string | null): Record<string, string> => (token ? { Authorization: `Bearer ${token}` } : {});

  const isLocalAccess = (): boolean => {
    if (!apiBase) return true;
    try {
      return ports.sessionStorage?.getItem(LOCAL_ACCESS_KEY) === "true";
    } catch {
      return false;
    }
  };

  const resetAccountAccess = (): void => {
    try {
      ports.sessionStorage?.removeItem(LOCAL_ACCESS_KEY);
    } catch {
      // Nothing to remove from storage we cannot reach.
    }
    desktopAccountSession.set(null);
    desktopAccountAccess.set("login");
  };

  const keepSession = (session: AccountSession): AccountSession => {
    cachedSession = session;
    desktopAccountSession.set(session);
    return session;
  };

  const loadAccountSession = async (): Promise<AccountSession> => {
    if (cachedSession) return cachedSession;
    const url = serviceUrl("/account/session");
    const token = await ports.tokens.read();
    const answer = await send(ports.fetch, url, { method: "GET", credentials: "include", headers: bearer(token) });
    const body = await jsonBody(answer);
    if (!answer.ok || body?.ok !== true) throw new Error(textField(body, "error") ?? "Unable to load account session.");
    return keepSession(withoutToken(body));
  };

  const loadLoginProviders = async (): Promise<LoginProviders> => {
    if (cachedProviders) return cachedProviders;
    const answer = await send(ports.fetch, serviceUrl("/account/providers"), { method: "GET", credentials: "include" });
    const body = await jsonBody(answer);
    if (!answer.ok || body?.ok !== true) throw new Error(textField(body, "error") ?? "Unable to load login providers.");
    const offered = (body.providers ?? {}) as Partial<Record<LoginProvider, unknown>>;
    cachedProviders = { google: offered.google === true, github: offered.github === true };
    return cachedProviders;
  };

  const startDesktopLogin = async (provider: string): Promise<AccountSession> => {
    if (!isLoginProvider(provider)) throw new Error("Unsupported login provider.");
    const { command, failure } = LOGIN_COMMANDS[provider];
    let result: unknown;
    try {
      result = await ports.commands.invoke(command, {});
    } catch (reason) {
      throw new Error(errorMessageOf(reason));
    }
    const record = result && typeof result === "object" ? (result as JsonObject) : null;
    const token = record?.token;
    if (record?.ok !== true || typeof token !== "string" || token === "") throw new Error(failure);
    await ports.tokens.save(token);
    return keepSession(withoutToken(record));
  };

  const logOut = async (): Promise<void> => {
    const token = await ports.tokens.read();
    if (token && apiBase) {
      try {
        await ports.fetch(serviceUrl("/account/desktop/session"), {
          method: "DELETE",
          credentials: "include",
          headers: bearer(token),
        });
      } catch {
        // The local log-out goes on whatever the service says.
      }
    }
    await ports.tokens.clear();
    cachedSession = null;
    desktopAccountSession.set(null);
    if (!apiBase) return;
    const answer = await send(ports.fetch, serviceUrl("/auth/sign-out"), { method: "POST", credentials: "include" });
    if (answer.ok) return;
    const body = await jsonBody(answer);
    throw new Error(textField(body, "message") ?? textField(body, "error") ?? "Unable to log out.");
  };

  const updates = createUpdateFunctions(updateStatus, ports);

  return {
    apiBase,
    desktopAccountAccess,
    desktopAccountSession,
    updateStatus,
    isLocalAccess,
    resetAccountAccess,
    loadAccountSession,
    loadLoginProviders,
    startDesktopLogin,
    logOut,
    ...updates,
  };
}

// ---------------------------------------------------------------------------
// Updates.

const INSTALL_STATES: ReadonlySet<UpdateState> = new Set(["downloading", "installing", "installed"]);

function isUpdateDescription(value: unknown): value is UpdateDescription {
  return !!value && typeof value === "object" && typeof (value as { version?: unknown }).version === "string";
}

function chunkNumber(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

interface ChannelMessage {
  event?: unknown;
  data?: { contentLength?: unknown; chunkLength?: unknown } | null;
}

function createUpdateFunctions(store: Writable<UpdateStatus>, ports: AccountPorts): UpdateFunctions {
  let runningCheck: Promise<UpdateDescription | null> | undefined;
  let runningInstall: Promise<void> | undefined;
  let installsStarted = 0;
  const patch = (changes: Partial<UpdateStatus>) => store.set({ ...store.get(), ...changes });
  const installationRunning = () => runningInstall !== undefined || INSTALL_STATES.has(store.get().state);

  /** The core keeps a resource per offered update; one the store does not keep is closed. */
  const closeHandle = (rid: number) => {
    ports.commands.invoke("plugin:resources|close", { rid }).catch(() => {});
  };
  const dropHandle = (kept: UpdateDescription | null) => {
    const held = store.get().update;
    if (held && held.rid !== kept?.rid) closeHandle(held.rid);
  };

  const readVersion = async (): Promise<string> => {
    try {
      const version = await ports.commands.invoke("plugin:app|version", {});
      return typeof version === "string" ? version : "";
    } catch {
      return "";
    }
  };

  const check = async (automatic: boolean): Promise<UpdateDescription | null> => {
    if (installationRunning()) return store.get().update;
    const version = await readVersion();
    if (installationRunning()) return store.get().update;
    const before = store.get();
    const installsBefore = installsStarted;
    // An installation started while this check waited owns the store from then on.
    const installationTookOver = () => installsStarted !== installsBefore || installationRunning();
    patch({
      currentVersion: version,
      detail: "",
      downloaded: 0,
      contentLength: 0,
      state: "checking",
      message: automatic ? "Checking for updates..." : "Checking for updates from Settings...",
    });
    let offered: unknown;
    try {
      offered = await ports.commands.invoke("plugin:updater|check", { timeout: 8000 });
    } catch {
      const now = store.get();
      if (installationTookOver()) patch({ currentVersion: version });
      else if (now.update) patch({ currentVersion: version, state: before.state, message: before.message, detail: before.detail });
      else patch({ currentVersion: version, state: "idle", message: NOT_CHECKED_MESSAGE, detail: "" });
      return null;
    }
    if (installationTookOver()) {
      const held = store.get().update;
      if (isUpdateDescription(offered) && offered.rid !== held?.rid) closeHandle(offered.rid);
      return held;
    }
    if (isUpdateDescription(offered)) {
      dropHandle(offered);
      patch({
        state: "available",
        latestVersion: offered.version,
        message: `Hey Orvane ${offered.version} is available.`,
        detail: typeof offered.body === "string" ? offered.body : "",
        update: offered,
      });
      return offered;
    }
    dropHandle(null);
    patch({ state: "up-to-date", latestVersion: "", detail: "", message: "Hey Orvane is up to date.", update: null });
    return null;
  };

  const onChannelMessage = (message: ChannelMessage) => {
    switch (message?.event) {
      case "Started":
        patch({ state: "downloading", contentLength: chunkNumber(message.data?.contentLength), downloaded: 0 });
        break;
      case "Progress":
        patch({ state: "downloading", downloaded: store.get().downloaded + chunkNumber(message.data?.chunkLength) });
        break;
      case "Finished":
        patch({ state: "installing", message: "Installing update..." });
        break;
    }
  };

  const install = async (): Promise<void> => {
    installsStarted++;
    const held = store.get().update;
    if (!held) {
      patch({ state: "idle", message: NOT_CHECKED_MESSAGE, detail: "" });
      return;
    }
    const version = store.get().latestVersion || "update";
    patch({ state: "downloading", message: `Downloading Hey Orvane ${version}...`, detail: "", downloaded: 0, contentLength: 0 });
    let unlisten: (() => void) | undefined;
    try {
      const channel = ports.channelId();
      unlisten = await ports.events.listen<ChannelMessage>(`channel:${channel}`, onChannelMessage);
      await ports.commands.invoke("plugin:updater|download_and_install", { rid: held.rid, onEvent: channel });
      patch({ state: "installed", message: "Update installed. Restarting Hey Orvane...", detail: "" });
      await ports.commands.invoke("plugin:process|restart", {});
    } catch (reason) {
      patch({ state: "error", message: "Update installation failed.", detail: errorMessageOf(reason) });
    } finally {
      unlisten?.();
    }
  };

  return {
    checkForUpdates(automatic = false) {
      runningCheck ??= check(automatic).finally(() => {
        runningCheck = undefined;
      });
      return runningCheck;
    },
    installUpdate() {
      runningInstall ??= install().finally(() => {
        runningInstall = undefined;
      });
      return runningInstall;
    },
  };
}

/** "50%" while a download with a known length runs; empty text otherwise. */
export function updateProgressText(status: Pick<UpdateStatus, "downloaded" | "contentLength">): string {
  if (!status.contentLength) return "";
  return `${Math.min(100, Math.round((status.downloaded / status.contentLength) * 100))}%`;
}

/** The General tab's access label, which the issue report's diagnostics repeat. */
export function accountAccessLabel(session: AccountSession | null | undefined): string {
  if (session?.authenticated !== true) return "Local access";
  const features = Array.isArray(session.features) ? session.features : [];
  if (features.includes("managed")) return "Managed access active";
  if (features.includes("public-download")) return "Free access active";
  return "Signed in";
}

/** The signed-in user's e-mail address, when the session is authenticated and has one. */
export function signedInEmail(session: AccountSession | null | undefined): string {
  const email = session?.authenticated === true ? session.user?.email : undefined;
  return typeof email === "string" ? email.trim() : "";
}

// ---------------------------------------------------------------------------
// The conversation page's gate.

export type AccountView = "checking" | "login" | "ready";

export interface GateState {
  accountView: AccountView;
  session: AccountSession | null;
  providers: LoginProviders;
  loginError: string;
  pendingProvider: LoginProvider | "";
}

export function createGateState(): GateState {
  return { accountView: "checking", session: null, providers: { ...NO_PROVIDERS }, loginError: "", pendingProvider: "" };
}

export interface GateDeps {
  account: Account;
  /** The page address's query, as `location.search` has it. */
  search(): string;
  /** Drops a query parameter from the page address without a new history entry. */
  dropQueryParameter(name: string): void;
  /** The page-ready sequence, run each time the gate admits the user. */
  onAdmit(): void | Promise<void>;
}

export const AUTH_ERROR_TEXT = "Login was not completed. Please try again.";
export const LOGIN_SESSION_MISSING_TEXT = "Login session was not found. Please try again.";

/**
 * The gate's steps over a state object the page may make reactive. After
 * `leave()` an answer that arrives changes only the token and the shared
 * stores: no view, no page-ready sequence.
 */
export class AccountGate {
  private shown = true;
  private checkRun = 0;

  constructor(
    readonly state: GateState,
    private readonly deps: GateDeps,
  ) {}

  leave(): void {
    this.shown = false;
  }

  /** While the page is shown the access state follows its view. */
  private show(view: AccountView, session: AccountSession | null = this.state.session): void {
    this.state.accountView = view;
    this.state.session = session;
    const access = this.deps.account.desktopAccountAccess;
    if (view !== "ready") access.set(view);
    else access.set(session?.authenticated === true ? "authenticated" : "local");
  }

  private async admit(session: AccountSession): Promise<true> {
    this.show("ready", session);
    await this.deps.onAdmit();
    return true;
  }

  async ensureAccountAccess(): Promise<boolean> {
    if (!this.shown) return false;
    const run = ++this.checkRun;
    const { state, deps } = this;
    const { account } = deps;
    state.loginError = "";
    state.pendingProvider = "";

    if (new URLSearchParams(deps.search()).get("auth") === "error") {
      deps.dropQueryParameter("auth");
      state.loginError = AUTH_ERROR_TEXT;
      this.show("login");
      return false;
    }
    if (account.desktopAccountAccess.get() === "local" || account.isLocalAccess()) return this.admit(localSession());
    const stored = account.desktopAccountSession.get();
    if (account.desktopAccountAccess.get() === "authenticated" && stored?.authenticated === true) return this.admit(stored);

    this.show("checking");
    let session: AccountSession;
    let providers: LoginProviders;
    try {
      [session, providers] = await Promise.all([account.loadAccountSession(), account.loadLoginProviders()]);
    } catch (reason) {
      if (!this.shown || run !== this.checkRun) return false;
      state.loginError = errorMessageOf(reason);
      this.show("login");
      return false;
    }
    if (!this.shown || run !== this.checkRun) return false;
    state.providers = { ...providers };
    if (session.authenticated === true) return this.admit(session);
    this.show("login", session);
    return false;
  }

  async loginWithProvider(provider: LoginProvider): Promise<boolean> {
    const { state, deps } = this;
    const { account } = deps;
    state.loginError = "";
    state.pendingProvider = provider;
    let session: AccountSession;
    try {
      session = await account.startDesktopLogin(provider);
    } catch (reason) {
      if (this.shown) {
        state.pendingProvider = "";
        state.loginError = errorMessageOf(reason);
      }
      return false;
    }
    if (session.authenticated !== true) {
      if (this.shown) {
        state.pendingProvider = "";
        state.loginError = LOGIN_SESSION_MISSING_TEXT;
      }
      return false;
    }
    account.desktopAccountSession.set(session);
    void account.checkForUpdates(true);
    if (!this.shown) {
      account.desktopAccountAccess.set("authenticated");
      return false;
    }
    state.pendingProvider = "";
    this.checkRun++;
    return this.admit(session);
  }
}

// ---------------------------------------------------------------------------
// The page's one instance.

export const account: Account = createAccount();
export const desktopAccountAccess = account.desktopAccountAccess;
export const desktopAccountSession = account.desktopAccountSession;
export const updateStatus = account.updateStatus;
export const isLocalAccess = (): boolean => account.isLocalAccess();
export const resetAccountAccess = (): void => account.resetAccountAccess();
export const loadAccountSession = (): Promise<AccountSession> => account.loadAccountSession();
export const loadLoginProviders = (): Promise<LoginProviders> => account.loadLoginProviders();
export const startDesktopLogin = (provider: string): Promise<AccountSession> => account.startDesktopLogin(provider);
export const logOut = (): Promise<void> => account.logOut();
export const checkForUpdates = (automatic = false): Promise<UpdateDescription | null> => account.checkForUpdates(automatic);
export const installUpdate = (): Promise<void> => account.installUpdate();
