// Lets lazily imported pages type-check; the compiler gives each component its real type.
declare module "*.svelte" {
  import type { Component } from "svelte";
  const component: Component<any>;
  export default component;
}
