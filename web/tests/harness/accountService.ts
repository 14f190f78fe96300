// A fake account service for page tests: Playwright routes on the origin a
// test page build was given as API_BASE, answering the page's calls and
// keeping a call log. Nothing leaves the browser: every request to that
// origin is answered here, preflights included.
//
//   const service = await installAccountService(session.context, ACCOUNT_API_BASE);
//   service.answer("GET", "/account/session", { status: 200, body: { ok: true, authenticated: false, features: [] } });
//   service.answer("POST", "/issues", (call) => ({ status: 200, body: { ok: true, reference: "ORV-1" } }));
//   await service.waitForCall("POST", "/issues");   // service.calls, service.callsTo(method, path)
import type { BrowserContext, Route } from "playwright-core";

export interface AccountCall {
  method: string;
  path: string;
  /** Request headers, lower-case names. */
  headers: Record<string, string>;
  body: string | null;
}

export type AccountAnswer = { status: number; body?: unknown } | { abort: true };
export type AccountHandler = (call: AccountCall) => AccountAnswer;

export interface AccountService {
  readonly origin: string;
  readonly calls: AccountCall[];
  answer(method: string, path: string, answer: AccountAnswer | AccountHandler): AccountService;
  callsTo(method: string, path: string): AccountCall[];
  waitForCall(method: string, path: string, count?: number, timeoutMs?: number): Promise<AccountCall>;
}

export async function installAccountService(context: BrowserContext, apiBase: string): Promise<AccountService> {
  const origin = new URL(apiBase).origin;
  const routes = new Map<string, AccountHandler>();
  const calls: AccountCall[] = [];
  const callWaiters: Array<() => void> = [];

  const corsHeaders = (requestOrigin: string | undefined): Record<string, string> => ({
    "access-control-allow-origin": requestOrigin ?? "*",
    "access-control-allow-credentials": "true",
    "access-control-allow-methods": "GET, POST, DELETE, OPTIONS",
    "access-control-allow-headers": "authorization, content-type",
    vary: "origin",
  });

  const onRoute = async (route: Route) => {
    const request = route.request();
    const headers = await request.allHeaders();
    const cors = corsHeaders(headers.origin);
    if (request.method() === "OPTIONS") {
      await route.fulfill({ status: 204, headers: cors });
      return;
    }
    const call: AccountCall = {
      method: request.method(),
      path: new URL(request.url()).pathname,
      headers,
      body: request.postData(),
    };
    calls.push(call);
    for (const wake of callWaiters.splice(0)) wake();
    const handler = routes.get(`${call.method} ${call.path}`);
    const answer: AccountAnswer = handler ? handler(call) : { status: 404, body: { ok: false, error: `no fake route for ${call.method} ${call.path}` } };
    if ("abort" in answer) {
      await route.abort("internetdisconnected");
      return;
    }
    const text = typeof answer.body === "string" ? answer.body : answer.body === undefined ? "" : JSON.stringify(answer.body);
    const contentType = typeof answer.body === "string" ? "text/html" : "application/json";
    await route.fulfill({ status: answer.status, headers: { ...cors, "content-type": contentType }, body: text });
  };
  await context.route(`${origin}/**`, onRoute);

  const service: AccountService = {
    origin,
    calls,
    answer(method, path, answer) {
      routes.set(`${method} ${path}`, typeof answer === "function" ? answer : () => answer);
      return service;
    },
    callsTo: (method, path) => calls.filter((call) => call.method === method && call.path === path),
    async waitForCall(method, path, count = 1, timeoutMs = 30_000) {
      const deadline = Date.now() + timeoutMs;
      // Woken by each call, up to the deadline.
      while (service.callsTo(method, path).length < count) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`${method} ${path} was called ${service.callsTo(method, path).length} times, expected ${count}`);
        await new Promise<void>((wake) => {
          const timer = setTimeout(wake, left);
          callWaiters.push(() => {
            clearTimeout(timer);
            wake();
          });
        });
      }
      return service.callsTo(method, path)[count - 1];
    },
  };
  return service;
}
