import { afterEach, describe, expect, it } from "vitest";
import { hasBridge, invoke, listen, type OrvaneBridge } from "../../shared/bridge";

function installWindow(bridge?: Partial<OrvaneBridge>): void {
  (globalThis as { window?: unknown }).window = bridge ? { __orvane: bridge } : {};
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("bridge", () => {
  it("without window.__orvane the page is in preview and calls fail with a string", async () => {
    installWindow();
    expect(hasBridge()).toBe(false);
    await expect(invoke("bootstrap_status")).rejects.toBe("command bridge is unavailable: bootstrap_status");
    const stop = await listen("audio.level", () => {});
    expect(() => stop()).not.toThrow();
  });

  it("passes named arguments and rejects with the error string, whatever the core threw", async () => {
    const seen: unknown[] = [];
    installWindow({
      invoke: async (command, args) => {
        seen.push([command, args]);
        if (command === "bad") throw new Error("failed to read provider settings: denied");
        if (command === "worse") throw "plain text";
        return { ok: true };
      },
      listen: () => () => {},
    });
    expect(hasBridge()).toBe(true);
    expect(await invoke("push_to_talk", { down: true, seedPreRoll: false })).toEqual({ ok: true });
    expect(await invoke("load_provider_settings")).toEqual({ ok: true });
    await expect(invoke("bad")).rejects.toBe("failed to read provider settings: denied");
    await expect(invoke("worse")).rejects.toBe("plain text");
    expect(seen.slice(0, 2)).toEqual([
      ["push_to_talk", { down: true, seedPreRoll: false }],
      ["load_provider_settings", {}],
    ]);
  });

  it("stops delivering after unlisten, and unlisten may be called twice", async () => {
    const handlers = new Set<(payload: unknown) => void>();
    let releases = 0;
    installWindow({
      invoke: async () => null,
      listen: (_event, handler) => {
        handlers.add(handler);
        return () => {
          releases++;
          handlers.delete(handler);
        };
      },
    });
    const received: unknown[] = [];
    const stop = await listen<{ rms: number }>("audio.level", (payload) => received.push(payload.rms));
    for (const handler of handlers) handler({ rms: 0.1 });
    stop();
    stop();
    for (const handler of handlers) handler({ rms: 0.2 });
    expect(received).toEqual([0.1]);
    expect(releases).toBe(1);
  });
});
