// Text forms shared by the transcript filters. Lengths are UTF-16 code units,
// lower-casing is the locale-independent default mapping, and JavaScript's \s
// is exactly the whitespace these filters collapse (the Zs separators, tab,
// line breaks, U+FEFF, U+2028 and U+2029).

const PUNCTUATION = /[`*_~()[\]{}"'\u201c\u201d\u2018\u2019.,!?;:]/g;

/** Lower-cased, punctuation and whitespace deleted. */
export function compactForm(text: string): string {
  return text.toLowerCase().replace(PUNCTUATION, "").replace(/\s/g, "");
}

/** Lower-cased, punctuation blanked, whitespace collapsed to one blank, trimmed. */
export function spacedForm(text: string): string {
  return text.toLowerCase().replace(PUNCTUATION, " ").replace(/\s+/g, " ").trim();
}

/** Distinct words of two or more units. */
export function wordSet(text: string): Set<string> {
  const words = text.toLowerCase().replace(PUNCTUATION, " ").split(/\s+/);
  return new Set(words.filter((word) => word.length >= 2));
}

/** Distinct three-unit pieces of a compact form. */
export function trigramSet(compact: string): Set<string> {
  const grams = new Set<string>();
  for (let i = 0; i + 3 <= compact.length; i += 1) grams.add(compact.slice(i, i + 3));
  return grams;
}

export function countShared(a: Set<string>, b: Set<string>): number {
  let shared = 0;
  for (const item of a) if (b.has(item)) shared += 1;
  return shared;
}
