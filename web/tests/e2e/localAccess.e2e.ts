// The page as built without an account service (API_BASE empty, the default):
// nobody is locked out and no address outside the page's own origin is called.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "../harness";
import { CONVERSATION_SETTINGS } from "../harness/conversationCore";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

describe("a build without an account service", () => {
  it("admits locally, calls no outside address, and says on its account, update and support cards what it lacks", async () => {
    const outside: string[] = [];
    const session = await harness.openPage({
      path: "/",
      localAccess: false,
      beforeLoad: (page, core) => {
        page.on("request", (request) => {
          if (!request.url().startsWith(`${harness.origin}/`)) outside.push(request.url());
        });
        core
          .handle("load_provider_settings", CONVERSATION_SETTINGS)
          .handle("plugin:app|version", "0.5.7")
          .fail("plugin:updater|check", "updates are not available in this build");
      },
    });
    const { page, core } = session;
    await page.locator(".voice-state strong", { hasText: "Ready" }).waitFor();
    await page.locator('nav[aria-label="Primary"] a', { hasText: "Settings" }).click();
    await page.locator(".settings-content h2", { hasText: "General" }).waitFor();

    const account = page.locator(".account-card");
    expect(await account.locator(".headline").textContent()).toBe("Local access");
    expect(await account.locator("p").textContent()).toBe("This build has no account service: Hey Orvane runs with local access and no account.");
    expect(await account.locator(".account-meta").count()).toBe(0);
    const updates = page.locator(".update-card");
    expect(await updates.locator(".headline").textContent()).toBe("Hey Orvane 0.5.7");
    expect(await updates.locator("p").allTextContents()).toEqual(["Updates are not available in this build."]);
    expect(await updates.locator("button").count()).toBe(0);
    expect(await page.locator(".settings-tabs button", { hasText: "Log out" }).count()).toBe(0);

    await page.locator(".settings-tabs > button", { hasText: "Support" }).click();
    const support = page.locator(".support-tab");
    await support.locator(".health-card strong", { hasText: "Issue reports are not available in this build." }).waitFor();
    expect(await support.locator("input, textarea, select, button").count()).toBe(0);

    expect(outside).toEqual([]);
    expect(core.callsOf("get_desktop_session_token")).toEqual([]);
    expect(await page.evaluate(() => sessionStorage.getItem("orvane.account.localAccess.v1"))).toBeNull();
    expect(session.errors).toEqual([]);
    await session.close();
  });
});
