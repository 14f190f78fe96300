// The Support tab's issue report: the form, its checks, the report built key
// by key from what the settings page holds, and the post to the account
// service. The report carries no token, no cookies, no secret setting and no
// transcript: only the keys listed below.

import { errorMessageOf } from "./errors";
import type { FetchPort, UpdateStatus } from "./account";
import { PAGE_VERSION } from "./version";

export const RELEASE_CHANNEL = "beta";

export const ISSUE_CATEGORIES = [
  { label: "Bug", value: "bug" },
  { label: "Voice", value: "voice" },
  { label: "Download or update", value: "download" },
  { label: "Account", value: "account" },
  { label: "Billing", value: "billing" },
  { label: "Feature request", value: "feature" },
  { label: "Other", value: "other" },
] as const;

export type IssueCategory = (typeof ISSUE_CATEGORIES)[number]["value"];

/** The controls' own input limits. */
export const ISSUE_LIMITS = { title: 160, description: 4000, steps: 2000, actual: 1000, expected: 1000 } as const;

export interface IssueFieldErrors {
  email?: string;
  title?: string;
  description?: string;
}

export interface IssueForm {
  category: IssueCategory;
  email: string;
  title: string;
  description: string;
  steps: string;
  actual: string;
  expected: string;
  includeDiagnostics: boolean;
  errors: IssueFieldErrors;
}

export function createIssueForm(): IssueForm {
  return {
    category: "bug",
    email: "",
    title: "",
    description: "",
    steps: "",
    actual: "",
    expected: "",
    includeDiagnostics: true,
    errors: {},
  };
}

export const EMAIL_ERROR = "Enter a valid email address or leave it blank.";
export const TITLE_ERROR = "Enter a title with at least 4 characters.";
export const DESCRIPTION_ERROR = "Describe the issue in at least 10 characters.";
export const SUBMIT_FAILURE = "Unable to submit the issue report right now.";
export const NO_REPORT_SERVICE = "Issue reports are not available in this build.";

/** No blanks, one "@" with something before it, and after it a "." that neither starts nor ends that part. */
export function isValidFollowUpEmail(email: string): boolean {
  if (/\s/.test(email)) return false;
  const parts = email.split("@");
  if (parts.length !== 2) return false;
  const [local, domain] = parts;
  if (local.length === 0) return false;
  for (let index = 1; index < domain.length - 1; index++) if (domain[index] === ".") return true;
  return false;
}

/** The field errors of a press of "Submit report"; none found means the report may be sent. */
export function validateIssueForm(form: IssueForm, knownEmail: string): IssueFieldErrors {
  const errors: IssueFieldErrors = {};
  const typed = form.email.trim();
  if (!knownEmail && typed && !isValidFollowUpEmail(typed)) errors.email = EMAIL_ERROR;
  if (form.title.trim().length < 4) errors.title = TITLE_ERROR;
  if (form.description.trim().length < 10) errors.description = DESCRIPTION_ERROR;
  return errors;
}

export function hasFieldErrors(errors: IssueFieldErrors): boolean {
  return Boolean(errors.email || errors.title || errors.description);
}

export type CheckState = "idle" | "checking" | "ok" | "error";

export interface MediaPermissionFacts {
  platform: unknown;
  available: unknown;
  granted: unknown;
}

/** The provider settings the diagnostics name, as the page holds them (unsaved changes included). */
export interface DiagnosticSettings {
  realtimeSttProvider: string;
  ttsProvider: string;
  elevenlabsSttInputMode: string;
  openaiSttInputMode: string;
  deepgramSttInputMode: string;
  conversationLocale: string;
}

export interface ReportEnvironment {
  platform: string;
  userAgent: string;
}

export interface ReportFacts {
  /** The signed-in user's address, empty when none is known. */
  signedInEmail: string;
  signedIn: boolean;
  accountState: string;
  update: Pick<UpdateStatus, "state" | "currentVersion" | "latestVersion">;
  settings: DiagnosticSettings;
  hermesHealthState: CheckState;
  hermesModelAuthState: CheckState;
  mediaControlPermission: MediaPermissionFacts | null;
  environment: ReportEnvironment;
}

export function browserEnvironment(): ReportEnvironment {
  const navigatorInfo = globalThis.navigator;
  return { platform: navigatorInfo?.platform ?? "", userAgent: navigatorInfo?.userAgent ?? "" };
}

type Report = Record<string, unknown>;

function putText(report: Report, key: string, value: string): void {
  if (value) report[key] = value;
}

function diagnosticContext(facts: ReportFacts): Report {
  const { environment, update, settings, mediaControlPermission } = facts;
  return {
    appVersion: PAGE_VERSION,
    releaseChannel: RELEASE_CHANNEL,
    platform: environment.platform,
    userAgent: environment.userAgent,
    accountState: facts.accountState,
    signedIn: facts.signedIn,
    updateState: update.state,
    updateCurrentVersion: update.currentVersion || PAGE_VERSION,
    updateLatestVersion: update.latestVersion || null,
    realtimeSttProvider: settings.realtimeSttProvider,
    ttsProvider: settings.ttsProvider,
    elevenlabsSttInputMode: settings.elevenlabsSttInputMode,
    openaiSttInputMode: settings.openaiSttInputMode,
    deepgramSttInputMode: settings.deepgramSttInputMode,
    conversationLocale: settings.conversationLocale,
    hermesHealthState: facts.hermesHealthState,
    hermesModelAuthState: facts.hermesModelAuthState,
    mediaControlPermission: mediaControlPermission
      ? {
          platform: mediaControlPermission.platform,
          available: mediaControlPermission.available,
          granted: mediaControlPermission.granted,
        }
      : null,
  };
}

/** The `IssueReport` in its key order; absent values leave their keys out. */
export function buildIssueReport(form: IssueForm, facts: ReportFacts): Report {
  const report: Report = { source: "desktop", category: form.category };
  putText(report, "email", facts.signedInEmail || form.email.trim());
  report.title = form.title.trim();
  report.description = form.description.trim();
  putText(report, "stepsToReproduce", form.steps.trim());
  putText(report, "expectedBehavior", form.expected.trim());
  putText(report, "actualBehavior", form.actual.trim());
  report.appVersion = PAGE_VERSION;
  report.releaseChannel = RELEASE_CHANNEL;
  putText(report, "platform", facts.environment.platform);
  putText(report, "osVersion", facts.environment.userAgent);
  putText(report, "architecture", facts.environment.platform);
  report.diagnosticsIncluded = form.includeDiagnostics;
  if (form.includeDiagnostics) report.diagnosticContext = diagnosticContext(facts);
  return report;
}

/**
 * Posts the report; resolves with the service's reference (empty when it sent
 * no text one) or fails with the service's error text or the fixed sentence.
 */
export async function submitIssueReport(report: Report, ports: { apiBase: string; fetch: FetchPort }): Promise<string> {
  if (!ports.apiBase) throw new Error(NO_REPORT_SERVICE);
  let answer;
  try {
    answer = await ports.fetch(`${ports.apiBase}/issues`, {
      method: "POST",
      credentials: "omit",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(report),
    });
  } catch (reason) {
    throw new Error(errorMessageOf(reason) || SUBMIT_FAILURE);
  }
  let body: Record<string, unknown> | null = null;
  try {
    const parsed: unknown = JSON.parse(await answer.text());
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) body = parsed as Record<string, unknown>;
  } catch {
    body = null;
  }
  if (answer.ok && body?.ok === true) return typeof body.reference === "string" ? body.reference : "";
  const error = body?.error;
  throw new Error(typeof error === "string" && error !== "" ? error : SUBMIT_FAILURE);
}

export function submittedToastText(reference: string): string {
  return reference ? `Issue report submitted. Reference: ${reference}` : "Issue report submitted.";
}
