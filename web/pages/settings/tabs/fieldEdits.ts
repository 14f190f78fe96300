// Edits of the page's settings values. Every edit marks its key as the page's
// own, so a save writes it; an edit of a watched value also starts what follows
// from it on the tabs.
import { setSetting, type PageSettings, type SettingKey, type SettingsState } from "../../../shared/settings";
import type { PageLifetime } from "./lifetime";

/** The settings values whose change starts something: a search, a lookup, a health check, the language rule. */
const WATCHED_KEYS = ["elevenlabsApiKey", "elevenlabsVoiceId", "hermesBaseUrl", "realtimeSttProvider", "conversationLocale"] as const;
export type WatchedKey = (typeof WATCHED_KEYS)[number];
export type WatchedValues = Record<WatchedKey, unknown>;

export interface FieldEditsPorts {
  lifetime: Pick<PageLifetime, "left">;
  applyTheme(): void;
  /** Starts on the tabs what follows from the watched values that changed. */
  followUp(changed: (key: WatchedKey) => boolean): void;
}

export class FieldEdits {
  constructor(
    private readonly settings: SettingsState,
    private readonly ports: FieldEditsPorts,
  ) {}

  get values(): PageSettings {
    return this.settings.values;
  }

  /** A user's edit: the theme shows at once, and a watched value starts what follows from it. */
  edit<K extends SettingKey>(key: K, value: PageSettings[K]): void {
    const before = this.watched();
    setSetting(this.settings, key, value);
    if (key === "themeMode") this.ports.applyTheme();
    this.followUp(before);
  }

  /** Marks the key as the page's own without starting what follows from an edit: for values the page itself settles. */
  write<K extends SettingKey>(key: K, value: PageSettings[K]): void {
    setSetting(this.settings, key, value);
  }

  /** The watched values now, to compare with after a change made elsewhere (a load). */
  watched(): WatchedValues {
    const snapshot = {} as WatchedValues;
    for (const key of WATCHED_KEYS) snapshot[key] = this.values[key];
    return snapshot;
  }

  followUp(before: WatchedValues): void {
    if (this.ports.lifetime.left) return;
    this.ports.followUp((key) => before[key] !== this.values[key]);
  }
}
