// The page's typeface: app.css's stack narrowed to the families this machine has.
//
// The web view looks each family of a stack up in turn for every size and
// weight the screen shows, and a family the machine lacks costs as much as
// one it has (about 2.5 ms a lookup before the first paint). So at start each
// named family is measured once and the missing ones leave the stack: the
// text resolves to the same font as with the whole stack, and a glyph that
// font lacks falls back the same way.

/** app.css's --font-sans before its generic family, in its order. */
export const FONT_FAMILIES: readonly string[] = [
  "Inter",
  "ui-sans-serif",
  "system-ui",
  "-apple-system",
  "BlinkMacSystemFont",
  '"Segoe UI"',
];
export const GENERIC_FAMILY = "sans-serif";

/** The probe text's width in a CSS font. */
export type TextWidth = (font: string) => number;

// Wide and narrow letters: a proportional family draws them unlike the monospace fallback.
const PROBE_TEXT = "mmmmmmmmmmiiiiiiiiiillllllllll";
const PROBE_FALLBACK = "monospace";

/** The stack of the families present: a present one draws the probe at another width than its fallback alone. */
export function presentFontStack(width: TextWidth, families: readonly string[] = FONT_FAMILIES): string {
  const fallback = width(`40px ${PROBE_FALLBACK}`);
  const present = families.filter((family) => width(`40px ${family}, ${PROBE_FALLBACK}`) !== fallback);
  return [...present, GENERIC_FAMILY].join(", ");
}

/** Measures on a detached canvas; null without a 2D context. */
export function canvasTextWidth(doc: Document = document): TextWidth | null {
  const context = doc.createElement("canvas").getContext("2d");
  if (!context) return null;
  return (font) => {
    context.font = font;
    return context.measureText(PROBE_TEXT).width;
  };
}

/** Sets the root's --font-sans to the families present; without a canvas app.css's whole stack stays. */
export function applyPresentFontStack(doc: Document = document): void {
  const width = canvasTextWidth(doc);
  if (width) doc.documentElement.style.setProperty("--font-sans", presentFontStack(width));
}
