import { describe, expect, it } from "vitest";
import {
  buildIssueReport,
  createIssueForm,
  isValidFollowUpEmail,
  submitIssueReport,
  submittedToastText,
  validateIssueForm,
  type IssueForm,
  type ReportFacts,
} from "../../shared/issueReport";
import { createFakeService, TEST_API_BASE, type ServiceAnswer } from "./accountFixture";

function form(overrides: Partial<IssueForm> = {}): IssueForm {
  return { ...createIssueForm(), title: "Mic stops", description: "The microphone stops after one turn.", ...overrides };
}

function facts(overrides: Partial<ReportFacts> = {}): ReportFacts {
  return {
    signedInEmail: "",
    signedIn: false,
    accountState: "Local access",
    update: { state: "idle", currentVersion: "", latestVersion: "" },
    settings: {
      realtimeSttProvider: "openai",
      ttsProvider: "cartesia",
      elevenlabsSttInputMode: "realtime",
      openaiSttInputMode: "captured",
      deepgramSttInputMode: "captured",
      conversationLocale: "de-DE",
    },
    hermesHealthState: "ok",
    hermesModelAuthState: "error",
    mediaControlPermission: null,
    environment: { platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" },
    ...overrides,
  };
}

describe("the follow-up email", () => {
  it.each([
    ["ada@example.com", true],
    ["a@b.c", true],
    ["ada @example.com", false],
    ["ada.example.com", false],
    ["ada@@example.com", false],
    ["a@b@c.d", false],
    ["@example.com", false],
    ["ada@.com", false],
    ["ada@example.", false],
    ["ada@example", false],
    ["ada@", false],
  ])("%s is valid: %s", (email, valid) => {
    expect(isValidFollowUpEmail(email)).toBe(valid);
  });
});

describe("validation", () => {
  it.each([
    ["a three-character title", form({ title: "abc" }), { title: "Enter a title with at least 4 characters." }],
    ["four blanks and two letters", form({ title: "    ab" }), { title: "Enter a title with at least 4 characters." }],
    ["a nine-character description", form({ description: "123456789" }), { description: "Describe the issue in at least 10 characters." }],
    ["a typed email with a blank", form({ email: "a b@c.de" }), { email: "Enter a valid email address or leave it blank." }],
    ["an empty email", form({ email: "   " }), {}],
    ["a typed email padded with blanks", form({ email: "  ada@example.com " }), {}],
    [
      "everything missing",
      form({ title: "", description: "", email: "x" }),
      {
        email: "Enter a valid email address or leave it blank.",
        title: "Enter a title with at least 4 characters.",
        description: "Describe the issue in at least 10 characters.",
      },
    ],
  ])("%s", (_name, value, errors) => {
    expect(validateIssueForm(value, "")).toEqual(errors);
  });

  it("does not check a typed email when the signed-in address is known", () => {
    expect(validateIssueForm(form({ email: "not an email" }), "ada@example.com")).toEqual({});
  });
});

describe("the report", () => {
  it("is built key by key, in order, with trimmed texts and the diagnostics as the page holds them", () => {
    const report = buildIssueReport(
      form({
        category: "voice",
        email: "  typed@example.com ",
        title: "  Mic stops ",
        description: " The microphone stops after one turn. ",
        steps: " Speak twice ",
        actual: " silence ",
        expected: " a reply ",
      }),
      facts({
        update: { state: "available", currentVersion: "0.5.7", latestVersion: "0.6.0" },
        mediaControlPermission: { platform: "linux", available: true, granted: false },
      }),
    );
    expect(Object.keys(report)).toEqual([
      "source", "category", "email", "title", "description", "stepsToReproduce", "expectedBehavior", "actualBehavior",
      "appVersion", "releaseChannel", "platform", "osVersion", "architecture", "diagnosticsIncluded", "diagnosticContext",
    ]);
    expect(report).toMatchObject({
      source: "desktop",
      category: "voice",
      email: "typed@example.com",
      title: "Mic stops",
      description: "The microphone stops after one turn.",
      stepsToReproduce: "Speak twice",
      expectedBehavior: "a reply",
      actualBehavior: "silence",
      appVersion: "0.5.7",
      releaseChannel: "beta",
      platform: "Linux x86_64",
      osVersion: "Mozilla/5.0 (X11; Linux x86_64)",
      architecture: "Linux x86_64",
      diagnosticsIncluded: true,
    });
    expect(report.diagnosticContext).toEqual({
      appVersion: "0.5.7",
      releaseChannel: "beta",
      platform: "Linux x86_64",
      userAgent: "Mozilla/5.0 (X11; Linux x86_64)",
      accountState: "Local access",
      signedIn: false,
      updateState: "available",
      updateCurrentVersion: "0.5.7",
      updateLatestVersion: "0.6.0",
      realtimeSttProvider: "openai",
      ttsProvider: "cartesia",
      elevenlabsSttInputMode: "realtime",
      openaiSttInputMode: "captured",
      deepgramSttInputMode: "captured",
      conversationLocale: "de-DE",
      hermesHealthState: "ok",
      hermesModelAuthState: "error",
      mediaControlPermission: { platform: "linux", available: true, granted: false },
    });
    expect(Object.keys(report.diagnosticContext as object)[0]).toBe("appVersion");
  });

  it("leaves out empty optional keys and, with the switch off, the diagnostics", () => {
    const report = buildIssueReport(form({ includeDiagnostics: false }), facts({ environment: { platform: "", userAgent: "" } }));
    expect(report).toEqual({
      source: "desktop",
      category: "bug",
      title: "Mic stops",
      description: "The microphone stops after one turn.",
      appVersion: "0.5.7",
      releaseChannel: "beta",
      diagnosticsIncluded: false,
    });
  });

  it("carries the signed-in address over a typed one, and the store's versions or their stand-ins", () => {
    const report = buildIssueReport(
      form({ email: "typed@example.com" }),
      facts({ signedInEmail: "ada@example.com", signedIn: true, accountState: "Signed in" }),
    );
    expect(report.email).toBe("ada@example.com");
    expect(report.diagnosticContext).toMatchObject({ signedIn: true, accountState: "Signed in", updateCurrentVersion: "0.5.7", updateLatestVersion: null });
  });

  it("holds no secret, token or transcript, whatever the page holds", () => {
    const sentinel = "SENTINEL-SECRET-9f3";
    const heldSettings = {
      ...facts().settings,
      elevenlabsApiKey: sentinel,
      hermesSecret: sentinel,
      replySecret: sentinel,
      openaiApiKey: sentinel,
      token: sentinel,
    };
    const report = buildIssueReport(form(), facts({ settings: heldSettings, mediaControlPermission: { platform: "linux", available: true, granted: true, detail: sentinel } as never }));
    expect(JSON.stringify(report)).not.toContain(sentinel);
  });
});

describe("sending", () => {
  const answers: Array<[string, ServiceAnswer, string]> = [
    ["a reference", { status: 201, body: { ok: true, reference: "ORV-42" } }, "resolved ORV-42"],
    ["no text reference", { status: 200, body: { ok: true, reference: 42 } }, "resolved "],
    ["a 2xx with ok false", { status: 200, body: { ok: false, error: "Too many reports." } }, "Too many reports."],
    ["an error status with an error", { status: 422, body: { error: "Title is required." } }, "Title is required."],
    ["an HTML error page", { status: 502, body: "<html>Bad gateway</html>" }, "Unable to submit the issue report right now."],
    ["offline", { networkError: "Failed to fetch" }, "Failed to fetch"],
  ];

  it.each(answers)("with %s", async (_name, answer, outcome) => {
    const service = createFakeService().answer("POST", "/issues", answer);
    const report = buildIssueReport(form(), facts());
    const result = await submitIssueReport(report, { apiBase: TEST_API_BASE, fetch: service.fetch }).then(
      (reference) => `resolved ${reference}`,
      (error: Error) => error.message,
    );
    expect(result).toBe(outcome);
    expect(service.calls).toHaveLength(1);
    const [call] = service.calls;
    expect(call).toMatchObject({ method: "POST", credentials: "omit", headers: { "Content-Type": "application/json" } });
    expect(Object.keys(call.headers)).toEqual(["Content-Type"]);
    expect(call.body).toBe(JSON.stringify(report));
  });

  it("fails at once without an account service", async () => {
    const service = createFakeService();
    await expect(submitIssueReport({}, { apiBase: "", fetch: service.fetch })).rejects.toThrow("Issue reports are not available in this build.");
    expect(service.calls).toEqual([]);
  });

  it.each([
    ["ORV-42", "Issue report submitted. Reference: ORV-42"],
    ["", "Issue report submitted."],
  ])("toasts a success with reference %j", (reference, text) => {
    expect(submittedToastText(reference)).toBe(text);
  });
});
