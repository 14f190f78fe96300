// The words of the settings page's status cards, from the state they show.
import { accountAccessLabel, signedInEmail } from "../../../shared/account";
import type { AccountSession, UpdateStatus } from "./accountPort";
import type { AgentSetupState, GatewayHealthState, ModelAuthState } from "./types";
import { PAGE_VERSION } from "../../../shared/version";

// ---------------------------------------------------------------------------
// General tab.

/** What the General tab's cards say in a build without an account service. */
export const NO_SERVICE_ACCOUNT_LINE = "Local access";
export const NO_SERVICE_ACCOUNT_NOTE = "This build has no account service: Hey Orvane runs with local access and no account.";
export const NO_SERVICE_UPDATES_NOTE = "Updates are not available in this build.";

export function accountMainLine(session: AccountSession | null | undefined): string {
  return signedInEmail(session) || "Local session";
}

export function planLabel(session: AccountSession | null | undefined): string {
  const plan = typeof session?.plan === "string" ? session.plan : session?.plan == null ? "free" : String(session.plan);
  if (plan === "managed") return "Managed";
  if (plan === "local") return "Local";
  if (plan === "free") return "Free";
  if (plan === "") return "Unknown";
  return plan.charAt(0).toUpperCase() + plan.slice(1);
}

/** The issue report's diagnostics repeat this label, so both read it from the account module. */
export const accessLabel = accountAccessLabel;

export interface UpdateCardText {
  mainLine: string;
  versionLine: string;
  note: string;
  tone: "" | "ok" | "error";
}

export function updateCardText(status: UpdateStatus): UpdateCardText {
  const current = status.currentVersion || PAGE_VERSION;
  const tone = status.state === "error" ? "error" : ["available", "up-to-date", "installed"].includes(status.state) ? "ok" : "";
  if (status.state === "idle") {
    return { mainLine: `Hey Orvane ${current}`, versionLine: "", note: "Update status has not been checked yet.", tone };
  }
  let versionLine = "";
  if (status.state !== "up-to-date") {
    versionLine = status.latestVersion ? `Current ${current} · Latest ${status.latestVersion}` : status.currentVersion ? `Current ${status.currentVersion}` : "";
  }
  return { mainLine: status.message, versionLine, note: "", tone };
}

export function updateChecking(status: UpdateStatus): boolean {
  return status.state === "checking" || status.state === "downloading" || status.state === "installing";
}

// ---------------------------------------------------------------------------
// Hermes tab.

export function setupCardLabel(setup: AgentSetupState): string {
  if (setup.state === "checking") return "Detecting Hermes Agent";
  if (setup.state === "ok") return setup.gatewayReachable === true ? "Hermes Agent ready" : "Hermes Agent configured";
  return "Hermes Agent setup";
}

export function setupCodeLines(setup: AgentSetupState): string[] {
  return [setup.cliPath, setup.baseUrl, setup.callbackUrl].filter((line): line is string => typeof line === "string" && line !== "");
}

export function healthCardLabel(health: GatewayHealthState): string {
  return { checking: "Checking", ok: "Healthy", error: "Unreachable", idle: "Not checked" }[health.state];
}

export function healthCardLine(health: GatewayHealthState): string {
  return typeof health.status === "number" ? `HTTP ${health.status}` : (health.message ?? "");
}

export function modelCardLabel(auth: ModelAuthState): string {
  const label = auth.state === "checking" ? "Checking model auth" : auth.state === "ok" ? "Model auth ready" : "Model auth needs setup";
  return `${label} · Managed`;
}

export function modelCardCodeLine(auth: ModelAuthState): string {
  return [auth.provider, auth.model].filter((part): part is string => typeof part === "string" && part !== "").join(" / ");
}

export function toneOf(state: string): "" | "ok" | "error" {
  return state === "ok" ? "ok" : state === "error" ? "error" : "";
}

// ---------------------------------------------------------------------------
// OpenAI tab.

export const OPENAI_DELAY_OPTIONS = Object.freeze([
  { value: "minimal", label: "Minimal", detail: "Lowest latency, lowest accuracy." },
  { value: "low", label: "Low", detail: "Fast transcription with light accuracy buffering." },
  { value: "medium", label: "Medium", detail: "Balanced OpenAI delay with faster transcript updates." },
  { value: "high", label: "High", detail: "Recommended default with more accuracy buffering." },
  { value: "xhigh", label: "XHigh", detail: "Highest accuracy setting, slowest transcript updates." },
]);

export const OPENAI_CHUNK_OPTIONS = Object.freeze([
  { value: 1000, label: "Latency", detail: "Faster bubbles, lower context per transcript chunk." },
  { value: 2000, label: "Balanced", detail: "Default balance between responsiveness and accuracy." },
  { value: 3000, label: "Accuracy", detail: "Slower bubbles, more context per transcript chunk." },
]);

export function optionDetail<V>(options: ReadonlyArray<{ value: V; detail: string }>, value: V): string {
  return options.find((option) => option.value === value)?.detail ?? "";
}
