// Ports for the account module's tests: a fake account service behind the
// fetch port, storage in memory, an event port the test can emit on.
import type { EventHandler, EventPort } from "../../shared/bridge";
import { createAccount, type Account, type FetchAnswer, type FetchPort } from "../../shared/account";
import { createSessionTokenStore } from "../../shared/sessionToken";
import { createFakePort, type FakePort } from "../harness/fakePort";

export const TEST_API_BASE = "https://accounts.test";

export interface ServiceCall {
  method: string;
  path: string;
  headers: Record<string, string>;
  credentials: RequestCredentials | undefined;
  body: string | undefined;
}

/** An answer: a status and a body (an object as JSON, a string as it is), or a network failure. */
export type ServiceAnswer = { status: number; body?: unknown } | { networkError: string };

export interface FakeService {
  calls: ServiceCall[];
  fetch: FetchPort;
  answer(method: string, path: string, answer: ServiceAnswer | ((call: ServiceCall) => ServiceAnswer)): FakeService;
  callsTo(method: string, path: string): ServiceCall[];
}

export function createFakeService(): FakeService {
  const routes = new Map<string, (call: ServiceCall) => ServiceAnswer>();
  const service: FakeService = {
    calls: [],
    answer(method, path, answer) {
      routes.set(`${method} ${path}`, typeof answer === "function" ? answer : () => answer);
      return service;
    },
    callsTo: (method, path) => service.calls.filter((call) => call.method === method && call.path === path),
    fetch: async (url, init): Promise<FetchAnswer> => {
      const parsed = new URL(url);
      const call: ServiceCall = {
        method: init.method ?? "GET",
        path: parsed.origin === TEST_API_BASE ? parsed.pathname : url,
        headers: { ...((init.headers as Record<string, string> | undefined) ?? {}) },
        credentials: init.credentials,
        body: typeof init.body === "string" ? init.body : undefined,
      };
      service.calls.push(call);
      const route = routes.get(`${call.method} ${call.path}`);
      const answer: ServiceAnswer = route ? route(call) : { status: 404, body: { ok: false, error: "no route" } };
      if ("networkError" in answer) throw new TypeError(answer.networkError);
      const text = typeof answer.body === "string" ? answer.body : answer.body === undefined ? "" : JSON.stringify(answer.body);
      return { ok: answer.status >= 200 && answer.status < 300, status: answer.status, text: async () => text };
    },
  };
  return service;
}

export class MemoryStorage {
  readonly items = new Map<string, string>();
  constructor(entries: Record<string, string> = {}) {
    for (const [key, value] of Object.entries(entries)) this.items.set(key, value);
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

export class FakeEvents implements EventPort {
  private readonly handlers = new Map<string, Set<EventHandler<any>>>();
  listened: string[] = [];
  async listen<P>(event: string, handler: EventHandler<P>) {
    this.listened.push(event);
    const set = this.handlers.get(event) ?? new Set();
    this.handlers.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  }
  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }
  count(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }
}

export interface AccountFixture {
  account: Account;
  commands: FakePort;
  service: FakeService;
  events: FakeEvents;
  local: MemoryStorage;
  session: MemoryStorage;
}

export function accountFixture(options: { apiBase?: string; local?: Record<string, string>; session?: Record<string, string> } = {}): AccountFixture {
  const commands = createFakePort();
  const service = createFakeService();
  const events = new FakeEvents();
  const local = new MemoryStorage(options.local);
  const session = new MemoryStorage(options.session);
  const account = createAccount({
    apiBase: options.apiBase ?? TEST_API_BASE,
    commands,
    events,
    fetch: service.fetch,
    sessionStorage: session,
    tokens: createSessionTokenStore({ commands, localStorage: local }),
    channelId: () => 77,
  });
  return { account, commands, service, events, local, session };
}

/** Lets every settled promise's callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let round = 0; round < rounds; round++) await Promise.resolve();
}
