// The app's one version number: the one the build was made with (the core's
// project version, handed to the page build; see vite.config.ts).

declare const __ORVANE_APP_VERSION__: string;
export const PAGE_VERSION: string = __ORVANE_APP_VERSION__;
