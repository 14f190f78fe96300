// The colour theme is one attribute on the root element; the stylesheet does the rest.

export type ThemeAttribute = "light" | "dark" | "system";

export function themeAttribute(mode: unknown): ThemeAttribute {
  return mode === "light" || mode === "dark" ? mode : "system";
}

export function applyThemeMode(mode: unknown, root: Element | undefined = globalThis.document?.documentElement): ThemeAttribute {
  const attribute = themeAttribute(mode);
  root?.setAttribute("data-theme", attribute);
  return attribute;
}
