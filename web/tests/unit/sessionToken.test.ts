import { describe, expect, it } from "vitest";
import { createSessionTokenStore, LEGACY_TOKEN_KEY } from "../../shared/sessionToken";
import { createFakePort } from "../harness/fakePort";
import { MemoryStorage } from "./accountFixture";

type CoreToken = { token: string | null } | { fails: string };

function tokenFixture(core: CoreToken, legacy: string | null, saveFails = false) {
  const commands = createFakePort();
  commands.handle("get_desktop_session_token", () => {
    if ("fails" in core) throw core.fails;
    return core.token;
  });
  if (saveFails) commands.fail("set_desktop_session_token", "secret service unavailable");
  else commands.handle("set_desktop_session_token", () => null);
  commands.handle("clear_desktop_session_token", () => null);
  const local = new MemoryStorage(legacy === null ? {} : { [LEGACY_TOKEN_KEY]: legacy });
  return { commands, local, tokens: createSessionTokenStore({ commands, localStorage: local }) };
}

describe("the session token's first read and the move out of local storage", () => {
  const cases: Array<[string, CoreToken, string | null, boolean, string | null, Array<{ token: string }>, string | null]> = [
    ["none anywhere", { token: null }, null, false, null, [], null],
    ["an empty core answer", { token: "" }, null, false, null, [], null],
    ["a failed core read", { fails: "locked" }, null, false, null, [], null],
    ["only the core's", { token: "core" }, null, false, "core", [], null],
    ["a legacy token only", { token: null }, "old", false, "old", [{ token: "old" }], null],
    ["both: the core's wins and the copy goes", { token: "core" }, "old", false, "core", [], null],
    ["a legacy token the core cannot take", { token: null }, "old", true, "old", [{ token: "old" }], "old"],
    // The keyring may hold a newer token than the old copy: it is not written over.
    ["a legacy token beside a failed core read", { fails: "the keyring is locked" }, "old", false, "old", [], "old"],
  ];

  it.each(cases)("%s", async (_name, core, legacy, saveFails, read, saved, leftInStorage) => {
    const { commands, local, tokens } = tokenFixture(core, legacy, saveFails);
    expect(await tokens.read()).toBe(read);
    expect(await tokens.read()).toBe(read);
    expect(commands.callsOf("get_desktop_session_token")).toEqual([{}]);
    expect(commands.callsOf("set_desktop_session_token")).toEqual(saved);
    expect(local.getItem(LEGACY_TOKEN_KEY)).toBe(leftInStorage);
  });
});

describe("saving and clearing", () => {
  it("a saved token is read back without asking the core, and a clear forgets it everywhere", async () => {
    const { commands, local, tokens } = tokenFixture({ token: "core" }, "old");
    await tokens.save("fresh");
    expect(await tokens.read()).toBe("fresh");
    expect(commands.callsOf("set_desktop_session_token")).toEqual([{ token: "fresh" }]);
    expect(local.getItem(LEGACY_TOKEN_KEY)).toBeNull();
    await tokens.clear();
    expect(await tokens.read()).toBeNull();
    expect(commands.callsOf("clear_desktop_session_token")).toEqual([{}]);
    expect(commands.callsOf("get_desktop_session_token")).toEqual([]);
  });

  it("a clear that the core refuses still forgets the token for this page load", async () => {
    const { commands, tokens } = tokenFixture({ token: "core" }, null);
    commands.fail("clear_desktop_session_token", "locked");
    expect(await tokens.read()).toBe("core");
    await tokens.clear();
    expect(await tokens.read()).toBeNull();
  });

  it("a clear during the first read outranks what the read finds", async () => {
    const commands = createFakePort();
    let answer!: (token: string) => void;
    commands.handle("get_desktop_session_token", () => new Promise<string>((resolve) => (answer = resolve)));
    commands.handle("clear_desktop_session_token", () => null);
    const tokens = createSessionTokenStore({ commands, localStorage: new MemoryStorage() });
    const reading = tokens.read();
    await tokens.clear();
    answer("stale");
    expect(await reading).toBeNull();
    expect(await tokens.read()).toBeNull();
  });
});
