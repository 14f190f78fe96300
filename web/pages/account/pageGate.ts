// The conversation page's gate with the page's own ports: the shared account
// instance and the window's address.

import { account, AccountGate, type GateState } from "../../shared/account";
import { navigate, router } from "../../shared/router.svelte";

/** Rewrites the address without the parameter and without a new history entry. */
export function dropQueryParameter(name: string): void {
  const url = new URL(location.href);
  if (!url.searchParams.has(name)) return;
  url.searchParams.delete(name);
  navigate(url.pathname + url.search + url.hash, { replace: true });
}

export function createPageGate(state: GateState, onAdmit: () => void | Promise<void>): AccountGate {
  return new AccountGate(state, { account, search: () => router.search, dropQueryParameter, onAdmit });
}
