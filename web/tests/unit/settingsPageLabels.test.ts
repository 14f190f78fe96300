import { describe, expect, it } from "vitest";
import type { UpdateStatus } from "../../pages/settings/tabs/accountPort";
import { accessLabel, accountMainLine, healthCardLine, modelCardCodeLine, planLabel, setupCardLabel, updateCardText } from "../../pages/settings/tabs/labels";

const status = (fields: Partial<UpdateStatus>): UpdateStatus => ({
  state: "idle", currentVersion: "", latestVersion: "", message: "", detail: "", downloaded: 0, contentLength: 0, update: null, ...fields,
});

describe("the General tab's cards", () => {
  it.each([
    [null, "Local session", "Free", "Local access"],
    [{ authenticated: false, plan: "local", features: ["local"] }, "Local session", "Local", "Local access"],
    [{ authenticated: true, user: { email: "ada@example.com" }, plan: "managed", features: ["managed"] }, "ada@example.com", "Managed", "Managed access active"],
    [{ authenticated: true, user: { email: "" }, plan: "team", features: ["public-download"] }, "Local session", "Team", "Free access active"],
    [{ authenticated: true, plan: "", features: [] }, "Local session", "Unknown", "Signed in"],
  ])("account %j", (session, main, plan, access) => {
    expect([accountMainLine(session), planLabel(session), accessLabel(session)]).toEqual([main, plan, access]);
  });

  it.each([
    [status({}), { mainLine: "Hey Orvane 0.5.7", versionLine: "", note: "Update status has not been checked yet.", tone: "" }],
    [status({ state: "available", currentVersion: "0.5.7", latestVersion: "0.6.0", message: "Hey Orvane 0.6.0 is available." }), { mainLine: "Hey Orvane 0.6.0 is available.", versionLine: "Current 0.5.7 · Latest 0.6.0", note: "", tone: "ok" }],
    [status({ state: "up-to-date", currentVersion: "0.5.7", message: "Hey Orvane is up to date." }), { mainLine: "Hey Orvane is up to date.", versionLine: "", note: "", tone: "ok" }],
    [status({ state: "error", currentVersion: "0.5.7", latestVersion: "0.6.0", message: "Update installation failed." }), { mainLine: "Update installation failed.", versionLine: "Current 0.5.7 · Latest 0.6.0", note: "", tone: "error" }],
    [status({ state: "checking", message: "Checking for updates from Settings..." }), { mainLine: "Checking for updates from Settings...", versionLine: "", note: "", tone: "" }],
  ])("update card %#", (update, expected) => {
    expect(updateCardText(update)).toEqual(expected);
  });
});

describe("the Hermes tab's cards", () => {
  it("labels the setup, health and model cards", () => {
    expect(setupCardLabel({ state: "ok", gatewayReachable: false })).toBe("Hermes Agent configured");
    expect(setupCardLabel({ state: "ok", gatewayReachable: true })).toBe("Hermes Agent ready");
    expect(setupCardLabel({ state: "idle" })).toBe("Hermes Agent setup");
    expect(healthCardLine({ state: "error", status: 502, message: "bad gateway" })).toBe("HTTP 502");
    expect(healthCardLine({ state: "idle" })).toBe("");
    expect(modelCardCodeLine({ state: "ok", provider: null, model: "gpt-5.5" })).toBe("gpt-5.5");
  });
});
