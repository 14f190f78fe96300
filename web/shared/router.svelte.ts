// Client-side routing by path over the history API. The web view loads the
// page shell for every unknown path, so the router starts on whatever path the
// window is at.

export type RoutePath = "/" | "/settings" | "/account";

export const ROUTE_PATHS: readonly RoutePath[] = ["/", "/settings", "/account"];

/** "/settings/" and "/settings" are the same route; the query and hash play no part. */
export function routeOf(path: string): RoutePath | undefined {
  const trimmed = path.length > 1 && path.endsWith("/") ? path.slice(0, -1) : path;
  return ROUTE_PATHS.find((route) => route === (trimmed || "/"));
}

class Router {
  path = $state(typeof location === "undefined" ? "/" : location.pathname);
  search = $state(typeof location === "undefined" ? "" : location.search);

  readonly route = $derived(routeOf(this.path));

  sync = (): void => {
    this.path = location.pathname;
    this.search = location.search;
  };

  /** Navigates within the page; a target with a query keeps it. */
  navigate(target: string, options: { replace?: boolean } = {}): void {
    const url = new URL(target, location.href);
    if (url.origin !== location.origin) {
      location.assign(url.href);
      return;
    }
    const next = url.pathname + url.search + url.hash;
    if (options.replace) history.replaceState(history.state, "", next);
    else if (next !== location.pathname + location.search + location.hash) history.pushState(null, "", next);
    this.sync();
  }
}

export const router = new Router();

if (typeof window !== "undefined") window.addEventListener("popstate", router.sync);

export function navigate(target: string, options: { replace?: boolean } = {}): void {
  router.navigate(target, options);
}
