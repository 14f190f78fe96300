// The font stack narrowed to the families present, and app.css naming the same stack.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { FONT_FAMILIES, GENERIC_FAMILY, presentFontStack } from "../../shared/fontStack";

/** Widths as a canvas gives them: a font string whose first present family is `present[i]` measures i + 1, monospace 100. */
function widths(present: string[]): { width: (font: string) => number; fonts: string[] } {
  const fonts: string[] = [];
  const width = (font: string) => {
    fonts.push(font);
    const families = font.replace(/^40px /, "").split(", ");
    const found = families.find((family) => present.includes(family) || family === "monospace")!;
    return found === "monospace" ? 100 : present.indexOf(found) + 1;
  };
  return { width, fonts };
}

describe("the font stack of the families present", () => {
  it.each([
    { present: [], stack: "sans-serif" },
    { present: ["system-ui"], stack: "system-ui, sans-serif" },
    { present: ["Inter"], stack: "Inter, sans-serif" },
    { present: ["system-ui", "Inter"], stack: "Inter, system-ui, sans-serif" },
    { present: ['"Segoe UI"', "Inter"], stack: 'Inter, "Segoe UI", sans-serif' },
  ])("with $present present: $stack", ({ present, stack }) => {
    const { width, fonts } = widths(present);
    expect(presentFontStack(width)).toBe(stack);
    // One measurement for the fallback and one per family, each with the fallback behind it.
    expect(fonts).toEqual(["40px monospace", ...FONT_FAMILIES.map((family) => `40px ${family}, monospace`)]);
  });

  it("is app.css's stack, so nothing but the missing families leaves it", () => {
    const css = readFileSync(new URL("../../assets/app.css", import.meta.url), "utf8");
    const declared = css.match(/--font-sans:\s*([^;]+);/)?.[1];
    expect(declared).toBe([...FONT_FAMILIES, GENERIC_FAMILY].join(", "));
  });
});
