// The conversation languages and the code each speech service expects for them.

export interface LanguageRow {
  label: string;
  locale: string;
  elevenlabsCode: string;
  deepgramCode: string;
  openaiCode: string;
}

function row(label: string, locale: string, elevenlabsCode: string, deepgramCode: string, openaiCode: string): LanguageRow {
  return Object.freeze({ label, locale, elevenlabsCode, deepgramCode, openaiCode });
}

export const AUTO_LOCALE = "auto";

export const LANGUAGE_TABLE: readonly LanguageRow[] = Object.freeze([
  row("Auto detect / multilingual", AUTO_LOCALE, "", "multi", ""),
  row("English", "en-US", "eng", "en-US", "en"),
  row("Korean", "ko-KR", "kor", "ko-KR", "ko"),
  row("Japanese", "ja-JP", "jpn", "ja", "ja"),
  row("Mandarin Chinese", "zh-CN", "zho", "zh", "zh"),
  row("Cantonese", "yue-HK", "yue", "zh", "yue"),
  row("Spanish", "es-ES", "spa", "es", "es"),
  row("French", "fr-FR", "fra", "fr", "fr"),
  row("German", "de-DE", "deu", "de", "de"),
  row("Italian", "it-IT", "ita", "it", "it"),
  row("Portuguese", "pt-PT", "por", "pt", "pt"),
  row("Dutch", "nl-NL", "nld", "nl", "nl"),
  row("Russian", "ru-RU", "rus", "ru", "ru"),
  row("Arabic", "ar-SA", "ara", "ar", "ar"),
  row("Hindi", "hi-IN", "hin", "hi", "hi"),
  row("Bengali", "bn-IN", "ben", "bn", "bn"),
  row("Indonesian", "id-ID", "ind", "id", "id"),
  row("Vietnamese", "vi-VN", "vie", "vi", "vi"),
  row("Thai", "th-TH", "tha", "th", "th"),
  row("Turkish", "tr-TR", "tur", "tr", "tr"),
  row("Polish", "pl-PL", "pol", "pl", "pl"),
  row("Swedish", "sv-SE", "swe", "sv", "sv"),
  row("Norwegian", "no-NO", "nor", "no", "no"),
  row("Danish", "da-DK", "dan", "da", "da"),
  row("Finnish", "fi-FI", "fin", "fi", "fi"),
  row("Czech", "cs-CZ", "ces", "cs", "cs"),
  row("Greek", "el-GR", "ell", "el", "el"),
  row("Hebrew", "he-IL", "heb", "he", "he"),
  row("Ukrainian", "uk-UA", "ukr", "uk", "uk"),
  row("Romanian", "ro-RO", "ron", "ro", "ro"),
]);

type CodeField = "elevenlabsCode" | "deepgramCode" | "openaiCode";

function findRow(locale: string): LanguageRow | undefined {
  return LANGUAGE_TABLE.find((candidate) => candidate.locale === locale);
}

/** "Korean (ko-KR)" for a locale of the table; any other text as it is. */
export function languageLabel(locale: string): string {
  const found = findRow(locale);
  return found ? `${found.label} (${found.locale})` : locale;
}

/** The locale a typed text names (label, label with locale, or locale; any case), or "". */
export function localeFromLanguageText(text: string): string {
  const wanted = String(text ?? "").trim().toLowerCase();
  if (!wanted) return "";
  const found = LANGUAGE_TABLE.find((candidate) =>
    [languageLabel(candidate.locale), candidate.label, candidate.locale].some((form) => form.toLowerCase() === wanted),
  );
  return found ? found.locale : "";
}

function codeFieldFor(provider: string): CodeField {
  if (provider === "openai") return "openaiCode";
  if (provider === "deepgram") return "deepgramCode";
  return "elevenlabsCode";
}

/** The rows a speech-to-text provider is offered: "auto" and every row carrying its code field. */
export function languagesForProvider(provider: string): LanguageRow[] {
  const field = codeFieldFor(provider);
  return LANGUAGE_TABLE.filter((candidate) => candidate.locale === AUTO_LOCALE || typeof candidate[field] === "string");
}

/** The locale sent with an agent turn. */
export function turnLocale(locale: string): string {
  return locale === AUTO_LOCALE ? "en-US" : locale;
}

function codeFor(locale: string, field: CodeField, fallback: string): string {
  const found = findRow(locale);
  return found ? found[field] : fallback;
}

/** An empty code means no language is sent and the service detects it. */
export function elevenlabsLanguageCode(locale: string): string {
  return codeFor(locale, "elevenlabsCode", "eng");
}

export function deepgramLanguageCode(locale: string): string {
  return codeFor(locale, "deepgramCode", "en-US");
}

export function openaiLanguageCode(locale: string): string {
  return codeFor(locale, "openaiCode", "en");
}
