// A command port for module tests: per-command handlers, a call log, and a
// default refusal for commands a test did not expect.
import type { CommandArgs, CommandPort } from "../../shared/bridge";

export type PortHandler = (args: CommandArgs) => unknown;

export interface PortCall {
  command: string;
  args: CommandArgs;
}

export interface FakePort extends CommandPort {
  calls: PortCall[];
  handle(command: string, handler: PortHandler): FakePort;
  /** Makes the command reject with this error string. */
  fail(command: string, error: string): FakePort;
  callsOf(command: string): CommandArgs[];
}

export function createFakePort(): FakePort {
  const handlers = new Map<string, PortHandler>();
  const port: FakePort = {
    calls: [],
    handle(command, handler) {
      handlers.set(command, handler);
      return port;
    },
    fail(command, error) {
      handlers.set(command, () => {
        throw error;
      });
      return port;
    },
    callsOf: (command) => port.calls.filter((call) => call.command === command).map((call) => call.args),
    async invoke<T>(command: string, args: CommandArgs = {}): Promise<T> {
      // Arguments are copied as the real bridge copies them: later changes by the page do not show up here.
      port.calls.push({ command, args: structuredClone(args) });
      const handler = handlers.get(command);
      if (!handler) throw `not implemented yet: ${command}`;
      return (await handler(args)) as T;
    },
  };
  return port;
}
