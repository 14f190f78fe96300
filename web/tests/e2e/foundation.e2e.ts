import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FIXTURES_PREFIX, startHarness, type Harness } from "../harness";

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

describe("page shell and routes", () => {
  it("serves the shell with its head, version stamp and environment module", async () => {
    const { page, errors, close } = await harness.openPage({ path: "/" });
    expect(await page.title()).toBe("Hey Orvane");
    expect(await page.getAttribute("html", "lang")).toBe("en");
    expect(await page.getAttribute('link[rel="icon"]', "href")).toBe("/favicon.png");
    expect(await page.getAttribute('meta[name="viewport"]', "content")).toBe("width=device-width, initial-scale=1");
    const stamp = await page.evaluate(() => fetch("/_app/version.json").then((r) => r.json()));
    expect(stamp.version).toMatch(/^\d{13}$/);
    const env = await page.evaluate("import('/_app/env.js').then((module) => module.env)");
    expect(env).toEqual({});
    expect(errors).toEqual([]);
    await close();
  });

  it.each([
    ["/nope", "Not found: /nope"],
    ["/settings/extra", "Not found: /settings/extra"],
  ])("an unknown path %s shows the 404 page inside the layout", async (path, message) => {
    const { page, close } = await harness.openPage({ path });
    await page.locator("main.shell h1", { hasText: "404" }).waitFor();
    expect(await page.locator("main.shell p", { hasText: "Not found:" }).textContent()).toBe(message);
    await close();
  });

  it.each([["/settings", "General"], ["/settings/", "General"], ["/account", "Login"]])(
    "%s renders its page",
    async (path, heading) => {
      const { page, close } = await harness.openPage({ path });
      await page.locator("main.shell h2", { hasText: heading }).waitFor();
      expect(await page.locator("text=404").count()).toBe(0);
      await close();
    },
  );
});

describe("fake core", () => {
  it("answers with values, error strings and deferred answers, logs calls and emits events", async () => {
    // The 404 page calls nothing itself; the layout's start-up calls are left out of the log we check.
    const { page, core, close } = await harness.openPage({
      path: "/harness-check",
      beforeLoad: (_page, fake) => {
        fake.handle("bootstrap_status", { ready: true }).fail("start_listening", "no input device");
      },
    });
    const login = core.defer("start_github_desktop_login");
    const results = await page.evaluate(async () => {
      const bridge = window.__orvane!;
      const ok = await bridge.invoke("bootstrap_status", {});
      const failed = await bridge.invoke("start_listening", {}).catch((error: unknown) => ({ rejected: error }));
      const missing = await bridge.invoke("get_input_volume", {}).catch((error: unknown) => ({ rejected: error }));
      return { ok, failed, missing };
    });
    expect(results).toEqual({
      ok: { ready: true },
      failed: { rejected: "no input device" },
      missing: { rejected: "not implemented yet: get_input_volume" },
    });

    const settled = page.evaluate(() => window.__orvane!.invoke("start_github_desktop_login", { note: 1 }));
    const call = await login.nextCall();
    expect(call.args).toEqual({ note: 1 });
    call.resolve({ ok: true, token: "t" });
    expect(await settled).toEqual({ ok: true, token: "t" });

    await page.evaluate(() => {
      (window as any).levels = [];
      (window as any).stop = window.__orvane!.listen("audio.level", (payload) => (window as any).levels.push(payload));
    });
    expect(await core.listenerCount(page, "audio.level")).toBe(1);
    await core.emit("audio.level", { rms: 0.02 });
    await page.evaluate(() => (window as any).stop());
    await core.emit("audio.level", { rms: 0.5 });
    expect(await page.evaluate(() => (window as any).levels)).toEqual([{ rms: 0.02 }]);
    const ours = ["bootstrap_status", "start_listening", "get_input_volume", "start_github_desktop_login"];
    expect(core.calls.map((c) => c.command).filter((command) => ours.includes(command))).toEqual([
      "bootstrap_status",
      "start_listening",
      "get_input_volume",
      "start_github_desktop_login",
    ]);
    await close();
  });

  it("leaves the bridge out in preview mode", async () => {
    const { page, close } = await harness.openPage({ bridge: false });
    expect(await page.evaluate(() => "__orvane" in window)).toBe(false);
    await close();
  });
});

describe("themes", () => {
  const tokens = (page: import("playwright-core").Page) =>
    page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const token = (name: string) => root.getPropertyValue(name).trim();
      return {
        page: token("--color-page"),
        action: token("--color-action"),
        art: token("--login-art-image"),
        scheme: root.colorScheme,
        body: getComputedStyle(document.body).backgroundColor,
      };
    });
  const setTheme = (page: import("playwright-core").Page, mode: string | null) =>
    page.evaluate((value) => {
      if (value === null) document.documentElement.removeAttribute("data-theme");
      else document.documentElement.setAttribute("data-theme", value);
    }, mode);

  it.each([
    // system preference, data-theme, expected page colour
    ["dark", "light", "#f6f2ec"],
    ["dark", "dark", "#11100f"],
    ["dark", "system", "#11100f"],
    ["dark", null, "#11100f"],
    ["dark", "sepia", "#11100f"],
    ["light", "system", "#f6f2ec"],
    ["light", "dark", "#11100f"],
  ] as const)("with the system %s, data-theme %s shows %s", async (scheme, mode, colour) => {
    const { page, close } = await harness.openPage({ colorScheme: scheme });
    await setTheme(page, mode);
    const seen = await tokens(page);
    expect(seen.page).toBe(colour);
    const dark = colour === "#11100f";
    expect(seen.scheme).toBe(dark ? "dark" : "light");
    expect(seen.art).toContain(dark ? "hey-orvane-login-dark.webp" : "hey-orvane-login-light.webp");
    expect(seen.body).toBe(dark ? "rgb(17, 16, 15)" : "rgb(246, 242, 236)");
    await close();
  });

  it("system follows a change of the preference while the page runs", async () => {
    const { page, close } = await harness.openPage({ colorScheme: "light" });
    await setTheme(page, "system");
    expect((await tokens(page)).action).toBe("#1f5a50");
    await page.emulateMedia({ colorScheme: "dark" });
    expect((await tokens(page)).action).toBe("#2f8d7c");
    await close();
  });
});

describe("narrow windows", () => {
  it.each([
    [760, "14px", 1, "column"],
    [761, "24px", 2, "row"],
  ])("at %ipx the shell pads %s and a grid has %i column(s)", async (width, padding, columns, heroDirection) => {
    const { page, close } = await harness.openPage({ viewport: { width, height: 800 } });
    const layout = await page.evaluate(() => {
      const grid = document.createElement("div");
      grid.className = "grid";
      grid.append(document.createElement("div"), document.createElement("div"));
      document.querySelector("main.shell")!.append(grid);
      const shell = getComputedStyle(document.querySelector("main.shell")!);
      return {
        padding: shell.paddingLeft,
        columns: getComputedStyle(grid).gridTemplateColumns.split(" ").length,
        heroDirection: getComputedStyle(document.querySelector(".hero")!).flexDirection,
      };
    });
    expect(layout).toEqual({ padding, columns, heroDirection });
    await close();
  });
});

describe("layout rules", () => {
  it("style the layout's header and navigation only, not a page's classes of the same names", async () => {
    const { page, close } = await harness.openPage({ path: "/nope" });
    await page.locator("main.shell h1", { hasText: "404" }).waitFor();
    const looks = await page.evaluate(() => {
      const shell = document.querySelector("main.shell")!;
      const addNav = (parent: Element) => {
        const nav = document.createElement("nav");
        nav.className = "nav";
        const item = document.createElement("a");
        item.className = "active";
        item.textContent = "Item";
        nav.append(item);
        parent.append(nav);
        return nav;
      };
      const look = (nav: Element, mark: Element) => ({
        navRadius: getComputedStyle(nav).borderTopLeftRadius,
        itemMinHeight: getComputedStyle(nav.firstElementChild!).minHeight,
        markWidth: getComputedStyle(mark).width,
      });
      const pageSection = document.createElement("section");
      const pageMark = document.createElement("div");
      pageMark.className = "brand-mark";
      pageSection.append(pageMark);
      shell.append(pageSection);
      return {
        header: look(addNav(shell.querySelector(".hero")!), shell.querySelector(".hero .brand-mark")!),
        page: look(addNav(pageSection), pageMark),
      };
    });
    expect(looks.header).toEqual({ navRadius: "10px", itemMinHeight: "38px", markWidth: "54px" });
    expect(looks.page.navRadius).toBe("0px");
    expect(looks.page.itemMinHeight).not.toBe("38px");
    expect(looks.page.markWidth).not.toBe("54px");
    await close();
  });

  it("draw text in the fonts of the stylesheet's whole stack, naming only the families this machine has", async () => {
    const { page, errors, close } = await harness.openPage({ path: "/nope" });
    await page.locator("main.shell h1", { hasText: "404" }).waitFor();
    const seen = await page.evaluate(() => {
      const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules]);
      const declared = rules
        .map((rule) => (rule instanceof CSSStyleRule ? rule.style.getPropertyValue("--font-sans").trim() : ""))
        .find((value) => value !== "")!;
      const used = getComputedStyle(document.documentElement).getPropertyValue("--font-sans").trim();
      // Latin, accented, CJK and a symbol: the font itself and its fallbacks for glyphs it lacks.
      const width = (family: string, weight: number) => {
        const probe = document.createElement("span");
        probe.style.cssText = `position: absolute; white-space: pre; font-size: 17px; font-weight: ${weight}; font-family: ${family}`;
        probe.textContent = "Hey Orvane: Ünïcödé 你好 ✓ 0123456789";
        document.body.append(probe);
        const measured = probe.getBoundingClientRect().width;
        probe.remove();
        return measured;
      };
      const weights = [400, 600, 700];
      return {
        declared,
        used,
        whole: weights.map((weight) => width(declared, weight)),
        narrowed: weights.map((weight) => width("var(--font-sans)", weight)),
      };
    });
    const names = (stack: string) => stack.split(",").map((name) => name.trim());
    expect(names(seen.used).at(-1)).toBe("sans-serif");
    expect(names(seen.declared).filter((name) => names(seen.used).includes(name))).toEqual(names(seen.used));
    expect(seen.narrowed).toEqual(seen.whole);
    expect(errors).toEqual([]);
    await close();
  });

  it("a busy button shows its spinner, and the progress cursor while it is also disabled", async () => {
    const { page, close } = await harness.openPage({ path: "/nope" });
    await page.locator("main.shell h1", { hasText: "404" }).waitFor();
    const looks = await page.evaluate(() => {
      const variants: Array<[string, (button: HTMLButtonElement) => void]> = [
        ["plain", () => {}],
        ["disabled", (button) => (button.disabled = true)],
        ["busy", (button) => button.classList.add("busy")],
        ["busy and disabled", (button) => (button.classList.add("busy"), (button.disabled = true))],
        ["aria-busy and disabled", (button) => (button.setAttribute("aria-busy", "true"), (button.disabled = true))],
      ];
      return Object.fromEntries(
        variants.map(([name, apply]) => {
          const button = document.createElement("button");
          button.textContent = "Save";
          apply(button);
          document.querySelector("main.shell")!.append(button);
          const spinner = getComputedStyle(button, "::before");
          return [name, { cursor: getComputedStyle(button).cursor, spinner: spinner.content !== "none" && spinner.width === "12px" }];
        }),
      );
    });
    expect(looks).toEqual({
      plain: { cursor: "pointer", spinner: false },
      disabled: { cursor: "not-allowed", spinner: false },
      busy: { cursor: "pointer", spinner: true },
      "busy and disabled": { cursor: "progress", spinner: true },
      "aria-busy and disabled": { cursor: "progress", spinner: true },
    });
    await close();
  });
});

describe("toast", () => {
  it("shows for 4,200 ms after its last show, as text, with the error look", async () => {
    const { page, close } = await harness.openPage({
      path: `${FIXTURES_PREFIX}toast.html`,
      bridge: false,
      // The page's time stands still between the steps, however long each takes.
      clock: true,
    });
    const toast = page.locator("aside.settings-toast");
    await page.waitForFunction(() => "fixture" in window);
    await page.evaluate(() => (window as any).fixture.show("<b>first</b>"));
    await toast.waitFor();
    expect(await toast.textContent()).toBe("<b>first</b>");
    expect(await toast.getAttribute("role")).toBe("status");
    expect(await toast.getAttribute("aria-live")).toBe("polite");
    expect(await toast.getAttribute("class")).toContain("error");
    expect(await page.locator("aside.settings-toast b").count()).toBe(0);

    await page.clock.runFor(3000);
    await page.evaluate(() => (window as any).fixture.show("second", "success"));
    await page.clock.runFor(4100);
    expect(await toast.textContent()).toBe("second");
    expect(await toast.getAttribute("class")).not.toContain("error");
    await page.clock.runFor(100);
    await toast.waitFor({ state: "detached" });
    await close();
  });
});
