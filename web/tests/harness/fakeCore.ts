// A fake native core for page tests. The page sees `window.__orvane` as the
// real core injects it; every invoke crosses to this Node-side object, where a
// test decides the answer per command.
import type { BrowserContext, Page } from "playwright-core";

export type CoreArgs = Record<string, unknown>;

export interface CoreCall {
  command: string;
  args: CoreArgs;
}

/** A handler returns the command's value, or throws a string to fail with that error text. */
export type CoreHandler = (args: CoreArgs, call: CoreCall) => unknown;

export interface PendingCall extends CoreCall {
  resolve(value: unknown): void;
  reject(error: string): void;
}

/** Calls of a deferred command wait until the test settles them. */
export interface DeferredCommand {
  /** The next call of the command that is still waiting (waits for one to arrive). */
  nextCall(): Promise<PendingCall>;
  pending(): PendingCall[];
}

type Envelope = { ok: unknown } | { error: string };

const BINDING = "__orvaneFakeInvoke";

// Runs in the page before any of its scripts. Only plain data crosses.
function installBridge(binding: string): void {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const call = (window as unknown as Record<string, (command: string, args: unknown) => Promise<Envelope>>)[binding];
  (window as unknown as { __orvane: unknown }).__orvane = {
    invoke(command: string, args: unknown) {
      return call(command, args ?? {}).then((answer) => ("error" in answer ? Promise.reject(answer.error) : answer.ok));
    },
    listen(event: string, handler: (payload: unknown) => void) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  (window as unknown as { __orvaneFake: unknown }).__orvaneFake = {
    emit(event: string, payload: unknown) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(structuredClone(payload));
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
}

function describeFailure(reason: unknown): string {
  if (typeof reason === "string") return reason;
  return reason instanceof Error ? reason.message : String(reason);
}

export class FakeCore {
  readonly calls: CoreCall[] = [];
  private readonly handlers = new Map<string, CoreHandler>();
  private readonly callWaiters: Array<() => void> = [];
  private readonly pages = new Set<Page>();
  /** Commands whose calls the test settles itself; they never count as work under way. */
  private readonly deferred = new Set<string>();
  private answering = 0;
  private readonly idleWaiters: Array<() => void> = [];

  /** Answers `command` with `handler(args)`, or with a fixed value when given one. */
  handle(command: string, handler: CoreHandler | unknown): this {
    this.deferred.delete(command);
    this.handlers.set(command, typeof handler === "function" ? (handler as CoreHandler) : () => handler);
    return this;
  }

  /** Makes `command` fail with this error string. */
  fail(command: string, error: string): this {
    return this.handle(command, () => {
      throw error;
    });
  }

  /** Holds every call of `command` until the test resolves or rejects it. */
  defer(command: string): DeferredCommand {
    const waiting: PendingCall[] = [];
    const arrivals: Array<(call: PendingCall) => void> = [];
    this.deferred.add(command);
    this.handlers.set(command, (args, call) =>
      new Promise((resolve, reject) => {
        const pending: PendingCall = { ...call, resolve, reject: (error) => reject(error) };
        const arrival = arrivals.shift();
        if (arrival) arrival(pending);
        else waiting.push(pending);
      }),
    );
    return {
      nextCall: () => {
        const ready = waiting.shift();
        return ready ? Promise.resolve(ready) : new Promise((done) => arrivals.push(done));
      },
      pending: () => [...waiting],
    };
  }

  callsOf(command: string): CoreArgs[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  /** Waits until `command` has been called `count` times; gives that call's arguments. */
  async waitForCall(command: string, count = 1, timeoutMs = 30_000): Promise<CoreArgs> {
    const deadline = Date.now() + timeoutMs;
    while (this.callsOf(command).length < count) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${command} was called ${this.callsOf(command).length} times, expected ${count}`);
      await new Promise<void>((wake) => {
        const timer = setTimeout(wake, left);
        this.callWaiters.push(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
    return this.callsOf(command)[count - 1];
  }

  /** Resolves once no call is being answered (calls of deferred commands aside). */
  idle(): Promise<void> {
    if (this.answering === 0) return Promise.resolve();
    return new Promise((done) => this.idleWaiters.push(done));
  }

  /** Delivers an event to every listener of `event` in every page of this core. */
  async emit(event: string, payload: unknown): Promise<void> {
    for (const page of this.pages) {
      await page.evaluate(([name, data]) => (window as any).__orvaneFake.emit(name, data), [event, payload] as const);
    }
  }

  async listenerCount(page: Page, event: string): Promise<number> {
    return page.evaluate((name) => (window as any).__orvaneFake.listenerCount(name), event);
  }

  /** Installs the bridge for every page of `context` (before their scripts run). */
  async attach(context: BrowserContext): Promise<void> {
    await context.exposeBinding(BINDING, (_source, command: string, args: CoreArgs) => this.dispatch(command, args));
    await context.addInitScript(installBridge, BINDING);
    context.on("page", (page) => this.track(page));
    for (const page of context.pages()) this.track(page);
  }

  private track(page: Page): void {
    this.pages.add(page);
    page.on("close", () => this.pages.delete(page));
  }

  private async dispatch(command: string, args: CoreArgs): Promise<Envelope> {
    const call: CoreCall = { command, args };
    this.calls.push(call);
    for (const wake of this.callWaiters.splice(0)) wake();
    const handler = this.handlers.get(command);
    if (!handler) return { error: `not implemented yet: ${command}` };
    const counted = !this.deferred.has(command);
    if (counted) this.answering += 1;
    try {
      return { ok: (await handler(args, call)) ?? null };
    } catch (reason) {
      return { error: describeFailure(reason) };
    } finally {
      if (counted && --this.answering === 0) for (const done of this.idleWaiters.splice(0)) done();
    }
  }
}
