// How outcomes read in the Output panel.
import { errorMessageOf } from "../../../shared/errors";

/** A result as the Output panel shows it: a text unchanged, anything else as indented JSON ("null" for none). */
export function resultText(result: unknown): string {
  return typeof result === "string" ? result : JSON.stringify(result ?? null, null, 2);
}

export function failureText(reason: unknown): string {
  return errorMessageOf(reason);
}
