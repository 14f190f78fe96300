import { describe, expect, it } from "vitest";
import { adoptDetectedHermesBaseUrl, runLayoutStart } from "../../pages/layout/layoutStart";
import { DEFAULT_SETTINGS, writtenRecord, type ProviderSettingsRecord } from "../../shared/settings";
import { createFakePort } from "../harness/fakePort";
import { accountFixture } from "./accountFixture";

function record(overrides: Partial<ProviderSettingsRecord> = {}): ProviderSettingsRecord {
  return { ...writtenRecord({ ...DEFAULT_SETTINGS }), ...overrides };
}

describe("adopting the detected agent address", () => {
  const cases: Array<[string, string | null | undefined, string | null, string | null, boolean]> = [
    // name, detected baseUrl, hermesBaseUrl given, hermesBaseUrl read after detection, saved
    ["a default address gives way", " http://127.0.0.1:8650 ", "http://127.0.0.1:8644", "http://127.0.0.1:8644", true],
    ["an empty address gives way", "http://127.0.0.1:8650", "", "  ", true],
    ["a chosen address stays", "http://127.0.0.1:8650", "http://10.0.0.2:8644", "http://10.0.0.2:8644", false],
    ["a choice saved during detection stays", "http://127.0.0.1:8650", "", "http://10.0.0.2:8644", false],
    ["the address stored already is not saved again", "http://127.0.0.1:8650", "", "http://127.0.0.1:8650", false],
    ["nothing detected", "  ", "", "", false],
    ["no address in the answer", undefined, "", "", false],
  ];

  it.each(cases)("%s", async (_name, detected, given, reread, saved) => {
    const port = createFakePort();
    port.handle("detect_hermes_agent_setup", () => ({ baseUrl: detected, cliAvailable: true }));
    port.handle("load_provider_settings", () => record({ hermesBaseUrl: reread, elevenlabsApiKey: "kept" }));
    port.handle("save_provider_settings", () => null);
    await adoptDetectedHermesBaseUrl(record({ hermesBaseUrl: given }), port);
    const saves = port.callsOf("save_provider_settings");
    if (!saved) {
      expect(saves).toEqual([]);
      return;
    }
    expect(saves).toHaveLength(1);
    expect(saves[0].settings).toEqual(record({ hermesBaseUrl: "http://127.0.0.1:8650", elevenlabsApiKey: "kept" }));
  });

  it("does not even detect when the given record holds a chosen address", async () => {
    const port = createFakePort();
    await adoptDetectedHermesBaseUrl(record({ hermesBaseUrl: "http://10.0.0.2:8644" }), port);
    expect(port.calls).toEqual([]);
  });

  it("is silent when the detection or the read fails", async () => {
    const failingDetection = createFakePort().fail("detect_hermes_agent_setup", "HOME is not set");
    await expect(adoptDetectedHermesBaseUrl(undefined, failingDetection)).resolves.toBeUndefined();
    const failingRead = createFakePort()
      .handle("detect_hermes_agent_setup", () => ({ baseUrl: "http://127.0.0.1:8650" }))
      .fail("load_provider_settings", "failed to read provider settings: denied");
    await adoptDetectedHermesBaseUrl(undefined, failingRead);
    expect(failingRead.callsOf("save_provider_settings")).toEqual([]);
  });
});

describe("the layout's start", () => {
  function themeRoot() {
    const attributes = new Map<string, string>();
    return { attributes, element: { setAttribute: (name: string, value: string) => attributes.set(name, value) } as unknown as Element };
  }

  it.each([
    ["dark", "dark"],
    [null, "system"],
    ["sepia", "system"],
  ])("applies themeMode %j as %s, marks local access and checks for updates", async (mode, attribute) => {
    const f = accountFixture({ session: { "orvane.account.localAccess.v1": "true" } });
    f.commands
      .handle("load_provider_settings", () => record({ themeMode: mode, hermesBaseUrl: "http://10.0.0.2:8644" }))
      .handle("get_desktop_session_token", () => null)
      .handle("plugin:app|version", () => "0.5.7")
      .handle("plugin:updater|check", () => null);
    f.service.answer("GET", "/account/session", { networkError: "Failed to fetch" });
    const root = themeRoot();
    const started = runLayoutStart(f.account, f.commands, root.element);
    expect(f.account.desktopAccountAccess.get()).toBe("local");
    await started;
    expect(root.attributes.get("data-theme")).toBe(attribute);
    expect(f.account.updateStatus.get()).toMatchObject({ state: "up-to-date", currentVersion: "0.5.7" });
    expect(f.account.desktopAccountAccess.get()).toBe("local");
  });

  it("falls back to the system theme without settings, and takes an authenticated session", async () => {
    const f = accountFixture();
    f.commands
      .fail("load_provider_settings", "failed to read provider settings: denied")
      .handle("detect_hermes_agent_setup", () => ({ baseUrl: "" }))
      .handle("get_desktop_session_token", () => "tok")
      .fail("plugin:app|version", "no")
      .fail("plugin:updater|check", "offline");
    f.service.answer("GET", "/account/session", { status: 200, body: { ok: true, authenticated: true, features: [] } });
    const root = themeRoot();
    await runLayoutStart(f.account, f.commands, root.element);
    expect(root.attributes.get("data-theme")).toBe("system");
    expect(f.account.desktopAccountAccess.get()).toBe("authenticated");
    expect(f.account.updateStatus.get().state).toBe("idle");
  });

  it("after a load refused by a locked keyring, neither detects nor reads the settings again", async () => {
    const f = accountFixture();
    f.commands
      .fail("load_provider_settings", "the keyring is locked: its unlock prompt was dismissed or could not be shown")
      .handle("detect_hermes_agent_setup", () => ({ baseUrl: "http://127.0.0.1:8700" }))
      .handle("get_desktop_session_token", () => null)
      .fail("plugin:app|version", "no")
      .fail("plugin:updater|check", "offline");
    f.service.answer("GET", "/account/session", { networkError: "Failed to fetch" });
    await runLayoutStart(f.account, f.commands, themeRoot().element);
    expect(f.commands.callsOf("load_provider_settings")).toHaveLength(1);
    expect(f.commands.callsOf("detect_hermes_agent_setup")).toEqual([]);
    expect(f.commands.callsOf("save_provider_settings")).toEqual([]);
  });
});
