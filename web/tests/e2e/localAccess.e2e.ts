// The page as built without an account service (API_BASE empty, the default):
// nobody is locked out and no address outside the page's own origin is called.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "../harness";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

describe("a build without an account service", () => {
  it("admits locally with the navigation, calls no outside address, and refuses an issue report at once", async () => {
    const outside: string[] = [];
    const session = await harness.openPage({
      path: "/",
      localAccess: false,
      beforeLoad: (page, core) => {
        page.on("request", (request) => {
          if (!request.url().startsWith(`${harness.origin}/`)) outside.push(request.url());
        });
        core.handle("plugin:app|version", "0.5.7").handle("plugin:updater|check", null);
      },
    });
    const { page, core } = session;
    await page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
    await page.locator('nav[aria-label="Primary"] a', { hasText: "Settings" }).click();
    await page.locator(".settings-tabs button", { hasText: "Support" }).click();
    await page.getByRole("button", { name: "Submit report" }).waitFor();
    await page.getByPlaceholder("Optional for follow-up").fill("ada@example.com");
    await page.getByPlaceholder("Short summary of the problem").fill("Replies cut off");
    await page.getByPlaceholder("What happened? What were you trying to do?").fill("The reply stops after two words.");
    await page.getByRole("button", { name: "Submit report" }).click();
    await page.locator("aside.settings-toast.error", { hasText: "Issue reports are not available in this build." }).waitFor();
    expect(await page.getByPlaceholder("Short summary of the problem").inputValue()).toBe("Replies cut off");
    expect(outside).toEqual([]);
    expect(core.callsOf("get_desktop_session_token")).toEqual([]);
    expect(await page.evaluate(() => sessionStorage.getItem("orvane.account.localAccess.v1"))).toBeNull();
    expect(session.errors).toEqual([]);
    await session.close();
  });
});
