// Clicked links that ask for a new window (target "_blank", or Ctrl or Shift
// held) open with the desktop's default handler instead, for http, https,
// mailto and tel addresses. Runs last (on window, bubbling), so a click the
// page already cancelled is left alone.
(() => {
  "use strict";
  const external = new Set(["http:", "https:", "mailto:", "tel:"]);

  function nearestLink(event) {
    for (const node of event.composedPath()) {
      if (node instanceof Element && (node.localName === "a" || node.localName === "area")) return node;
    }
    return null;
  }

  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = nearestLink(event);
    if (!link || !link.hasAttribute("href") || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let scheme;
    try {
      scheme = new URL(link.href).protocol;
    } catch {
      return;
    }
    if (!external.has(scheme)) return;
    event.preventDefault();
    const bridge = window.__orvane;
    if (bridge) bridge.invoke("plugin:opener|open_url", { url: link.href }).catch((error) => console.error(error));
  });
})();
