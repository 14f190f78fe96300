// The Support tab on its own, in a stand-in shell (tests/fixtures/SupportHost.svelte).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FIXTURES_PREFIX, startHarness, type Harness, type PageSession } from "../harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

async function openTab(): Promise<PageSession> {
  const session = await harness.openPage({ path: `${FIXTURES_PREFIX}supportTab.html` });
  await session.page.getByRole("button", { name: "Submit report" }).waitFor();
  return session;
}

const fixture = <T>(session: PageSession, call: string, ...args: unknown[]): Promise<T> =>
  session.page.evaluate(([name, rest]) => (window as any).fixture[name as string](...(rest as unknown[])), [call, args] as const);

async function fillValid(session: PageSession): Promise<void> {
  const { page } = session;
  await page.getByPlaceholder("Optional for follow-up").fill(" ada@example.com ");
  await page.getByPlaceholder("Short summary of the problem").fill("Replies cut off");
  await page.getByPlaceholder("What happened? What were you trying to do?").fill("The reply stops after two words.");
  await page.getByPlaceholder("What did you expect Hey Orvane to do?").fill("The whole reply.");
}

describe("the Support tab", () => {
  it("stays busy for its whole send whatever other actions do, and clears only its own mark", async () => {
    const session = await openTab();
    const { page } = session;
    await fillValid(session);
    await page.getByRole("button", { name: "Submit report" }).click();
    const submitting = page.getByRole("button", { name: "Submitting..." });
    await submitting.waitFor();
    expect(await fixture(session, "busy")).toBe("issue-report");
    expect(await fixture(session, "outputs")).toEqual([["support", "", ""]]);
    expect(await fixture(session, "toasts")).toEqual([["success", "Submitting issue report..."]]);

    // Another action takes the mark and ends, clearing it: the send is still running.
    await fixture(session, "setBusy", "devices");
    await fixture(session, "setBusy", "");
    expect(await submitting.isDisabled()).toBe(true);
    expect(await submitting.getAttribute("aria-busy")).toBe("true");

    await fixture(session, "setBusy", "settings");
    await fixture(session, "resolveSend", "");
    await page.getByRole("button", { name: "Submit report" }).and(page.locator(":enabled")).waitFor();
    expect(await fixture(session, "busy")).toBe("settings");
    expect((await fixture<string[][]>(session, "toasts")).at(-1)).toEqual(["success", "Issue report submitted."]);
    expect(await page.getByPlaceholder("Short summary of the problem").inputValue()).toBe("");
    expect(await page.getByPlaceholder("What did you expect Hey Orvane to do?").inputValue()).toBe("");
    expect(await page.getByPlaceholder("Optional for follow-up").inputValue()).toBe("ada@example.com");

    const report = await fixture<Record<string, any>>(session, "lastReport");
    expect(report).toMatchObject({ email: "ada@example.com", expectedBehavior: "The whole reply.", diagnosticsIncluded: true });
    expect(report.diagnosticContext).toMatchObject({
      accountState: "Local access",
      signedIn: false,
      hermesHealthState: "checking",
      hermesModelAuthState: "ok",
      mediaControlPermission: { platform: "linux", available: true, granted: false },
    });

    // The emptied form now fails its checks again.
    await page.getByRole("button", { name: "Submit report" }).click();
    expect(await page.locator(".field-error").allTextContents()).toEqual([
      "Enter a title with at least 4 characters.",
      "Describe the issue in at least 10 characters.",
    ]);
    expect(await fixture(session, "sendCount")).toBe(1);
    await session.close();
  });

  it("toasts a failure's text, or the fixed sentence without one, and keeps what was typed", async () => {
    const session = await openTab();
    const { page } = session;
    await fillValid(session);
    await page.getByLabel(/^Include app version/).uncheck({ force: true });
    await page.getByRole("button", { name: "Submit report" }).click();
    await page.getByRole("button", { name: "Submitting..." }).waitFor();
    expect(await fixture<Record<string, unknown>>(session, "lastReport")).not.toHaveProperty("diagnosticContext");
    await page.evaluate(() => (window as any).fixture.rejectSend(new Error("Too many reports.")));
    await page.getByRole("button", { name: "Submit report" }).and(page.locator(":enabled")).waitFor();
    expect((await fixture<string[][]>(session, "toasts")).at(-1)).toEqual(["error", "Too many reports."]);
    expect(await page.getByPlaceholder("Short summary of the problem").inputValue()).toBe("Replies cut off");

    await page.getByRole("button", { name: "Submit report" }).click();
    await page.evaluate(() => (window as any).fixture.rejectSend(new Error("")));
    await page.getByRole("button", { name: "Submit report" }).and(page.locator(":enabled")).waitFor();
    expect((await fixture<string[][]>(session, "toasts")).at(-1)).toEqual(["error", "Unable to submit the issue report right now."]);
    await session.close();
  });

  it("marks invalid fields and drops a field's error as soon as it is typed in", async () => {
    const session = await openTab();
    const { page } = session;
    const email = page.getByPlaceholder("Optional for follow-up");
    await email.fill("ada@example");
    await page.getByRole("button", { name: "Submit report" }).click();
    expect(await page.locator(".field-error").allTextContents()).toEqual([
      "Enter a valid email address or leave it blank.",
      "Enter a title with at least 4 characters.",
      "Describe the issue in at least 10 characters.",
    ]);
    expect(await email.getAttribute("aria-invalid")).toBe("true");
    expect(await fixture(session, "toasts")).toEqual([]);
    await email.type(".org");
    expect(await email.getAttribute("aria-invalid")).toBeNull();
    expect(await page.locator(".field-error").count()).toBe(2);
    expect(await fixture(session, "sendCount")).toBe(0);
    await session.close();
  });
});
