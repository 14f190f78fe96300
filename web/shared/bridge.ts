// The page's only way to the native core. The core injects `window.__orvane`
// into its own main frame; a plain browser (preview mode) has none, and page
// tests inject a fake core under the same name.

export type Unlisten = () => void;
export type EventHandler<P = unknown> = (payload: P) => void;
export type CommandArgs = Record<string, unknown>;

export interface OrvaneBridge {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
}

declare global {
  interface Window {
    __orvane?: OrvaneBridge;
  }
}

/** The two calls the page's modules need; modules take one so tests can inject a fake. */
export interface CommandPort {
  invoke<T = unknown>(command: string, args?: CommandArgs): Promise<T>;
}

export interface EventPort {
  listen<P = unknown>(event: string, handler: EventHandler<P>): Promise<Unlisten>;
}

function injectedBridge(): OrvaneBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const bridge = window.__orvane;
  return bridge && typeof bridge.invoke === "function" && typeof bridge.listen === "function"
    ? bridge
    : undefined;
}

/** False in a plain browser: the page then runs in preview, without commands or events. */
export function hasBridge(): boolean {
  return injectedBridge() !== undefined;
}

/** The text of a rejection, whatever the core or a fake handed over. */
function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

/**
 * Calls a core command with its named arguments. Resolves with the command's
 * JSON value; rejects with the command's error string (never an Error object).
 */
export async function invoke<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
  const bridge = injectedBridge();
  if (!bridge) throw `command bridge is unavailable: ${command}`;
  try {
    return (await bridge.invoke(command, args)) as T;
  } catch (reason) {
    throw rejectionText(reason);
  }
}

/**
 * Subscribes to a core event. The returned unlisten may be called any number
 * of times. Without a bridge nothing is ever delivered and unlisten is a no-op.
 */
export async function listen<P = unknown>(event: string, handler: EventHandler<P>): Promise<Unlisten> {
  const bridge = injectedBridge();
  if (!bridge) return () => {};
  let active = true;
  const release = bridge.listen(event, (payload) => {
    if (active) handler(payload as P);
  });
  return () => {
    if (!active) return;
    active = false;
    release();
  };
}

/** The real bridge as ports, the default of every module that takes one. */
export const bridgePort: CommandPort & EventPort = { invoke, listen };
