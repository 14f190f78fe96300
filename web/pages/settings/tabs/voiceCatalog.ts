// The ElevenLabs voice picker: the catalog search, the direct voice id with
// its lookup, the combobox's keys and the friendly permission errors.
import { DEFAULT_ELEVENLABS_VOICE_ID } from "../../../shared/settings";
import { Debounce } from "./lifetime";
import { failureText } from "./format";
import type { VoiceCatalogHost } from "./tabHost";
import type { ElevenLabsVoiceSummary, SelectedVoice, VoiceCatalogState } from "./types";

export const VOICE_SEARCH_DELAY_MS = 350;
export const VOICE_LOOKUP_DELAY_MS = 450;
export const VOICE_PAGE_SIZE = 50;

const MISSING_VOICES_READ =
  "ElevenLabs API key is missing voices_read. Enable voices_read to search voices, or enter a voice ID directly. TTS can still work without voices_read if text_to_speech is enabled.";
const MISSING_PERMISSION =
  "ElevenLabs API key is missing a required permission. Enable voices_read for voice search, text_to_speech for spoken replies, and speech_to_text / Scribe access for transcription.";

export function createVoiceCatalogState(): VoiceCatalogState {
  return {
    mode: "catalog",
    searchText: "",
    selected: null,
    voices: [],
    loading: false,
    note: "",
    menuOpen: false,
    inputFocused: false,
    highlight: 0,
    lookupStatus: "",
    listRequests: 0,
    lookupRequests: 0,
  };
}

/** The service's permission errors in words a user can act on; any other text unchanged. */
export function friendlyElevenLabsError(text: string): string {
  if (text.includes("missing_permissions")) return text.includes("voices_read") ? MISSING_VOICES_READ : MISSING_PERMISSION;
  return text;
}

/** A voice's second line: its category and description, or its id when it has neither. */
export function voiceDetailLine(voice: Partial<ElevenLabsVoiceSummary>): string {
  return [voice.category, voice.description].filter((part): part is string => typeof part === "string" && part !== "").join(" · ");
}

export class VoiceCatalog {
  private readonly searchWait: Debounce;
  private readonly lookupWait: Debounce;
  /**
   * The user closed the menu (a choice or Escape) and has not asked for it
   * since: a list answer arriving meanwhile must not open it again under them.
   */
  private menuDismissed = false;

  constructor(
    private readonly host: VoiceCatalogHost,
    private readonly state: VoiceCatalogState,
  ) {
    this.searchWait = new Debounce(host.lifetime);
    this.lookupWait = new Debounce(host.lifetime);
  }

  private get shown(): boolean {
    return this.host.showing("elevenlabs") && !this.host.left;
  }

  placeholder(): string {
    if (this.state.mode === "custom") return "Direct voice ID input selected";
    return this.state.selected ? "Search to change voice..." : "Search voices by name or style...";
  }

  // -------------------------------------------------------------------------
  // What starts a search or a lookup.

  settingsLoaded(storedVoiceId: unknown): void {
    const stored = typeof storedVoiceId === "string" && storedVoiceId !== "";
    this.state.mode = stored ? "catalog" : "custom";
    this.state.selected = {
      voiceId: this.host.values.elevenlabsVoiceId,
      name: stored ? "Saved voice" : "Default ElevenLabs voice",
    };
    this.lookupTrigger();
  }

  tabEntered(): void {
    this.searchTrigger();
    this.lookupTrigger();
  }

  tabLeft(): void {
    this.searchWait.clear();
    this.lookupWait.clear();
  }

  keyChanged(): void {
    this.searchTrigger();
    this.lookupTrigger();
  }

  voiceIdChanged(): void {
    this.lookupTrigger();
  }

  searchTyped(text: string): void {
    this.menuDismissed = false;
    const changed = text !== this.state.searchText;
    this.state.searchText = text;
    if (changed) this.searchTrigger();
  }

  /** A choice empties the search text; only a text that was not empty starts a search. */
  private clearSearchText(): void {
    const changed = this.state.searchText !== "";
    this.state.searchText = "";
    if (changed) this.searchTrigger();
  }

  private searchTrigger(): void {
    if (!this.shown) return;
    this.searchWait.clear();
    if (this.host.values.elevenlabsApiKey.trim() === "") {
      this.state.voices = [];
      this.state.note = "Enter an ElevenLabs API key to search voices";
      return;
    }
    this.searchWait.schedule(VOICE_SEARCH_DELAY_MS, () => void this.search());
  }

  private async search(): Promise<void> {
    const state = this.state;
    const search = state.searchText.trim();
    const request = ++state.listRequests;
    state.loading = true;
    state.note = search ? `Searching "${search}"...` : "Loading voices...";
    try {
      const result = await this.host.invoke<{ voices?: ElevenLabsVoiceSummary[] }>("list_elevenlabs_voices", {
        request: { apiKey: this.host.values.elevenlabsApiKey, search, pageSize: VOICE_PAGE_SIZE },
      });
      if (this.host.left || request !== state.listRequests) return;
      this.takeVoices(result?.voices);
    } catch (reason) {
      if (this.host.left || request !== state.listRequests) return;
      this.searchFailed(friendlyElevenLabsError(failureText(reason)));
    } finally {
      if (!this.host.left && request === state.listRequests) state.loading = false;
    }
  }

  private takeVoices(voices: ElevenLabsVoiceSummary[] | undefined): void {
    if (!Array.isArray(voices)) return;
    const state = this.state;
    state.voices = voices;
    const held = voices.find((voice) => voice.voiceId === this.host.values.elevenlabsVoiceId);
    if (held) state.selected = held;
    state.highlight = 0;
    state.menuOpen = state.inputFocused && !this.menuDismissed;
    state.note = `${voices.length} listed voices available`;
  }

  private searchFailed(friendly: string): void {
    const state = this.state;
    state.voices = [];
    state.menuOpen = false;
    if (friendly.includes("voices_read")) {
      state.note = "Voice catalog permission missing";
      const voiceId = this.host.values.elevenlabsVoiceId.trim() || DEFAULT_ELEVENLABS_VOICE_ID;
      state.mode = "custom";
      this.host.setField("elevenlabsVoiceId", voiceId);
      this.lookupTrigger();
      state.selected = { voiceId, name: "Direct voice ID" };
    } else {
      state.note = "";
    }
    this.host.setTabOutput("elevenlabs", "", friendly);
  }

  private lookupTrigger(): void {
    if (!this.shown) return;
    const state = this.state;
    this.lookupWait.clear();
    if (state.mode !== "custom") {
      // A listed voice was chosen: an id typed before must not replace it.
      state.lookupRequests += 1;
      return;
    }
    state.selected = null;
    const voiceId = this.host.values.elevenlabsVoiceId.trim();
    if (voiceId === "") {
      state.lookupStatus = "";
      state.lookupRequests += 1;
      return;
    }
    if (this.host.values.elevenlabsApiKey.trim() === "") {
      state.lookupStatus = "Enter an ElevenLabs API key to look up this voice";
      state.lookupRequests += 1;
      return;
    }
    this.lookupWait.schedule(VOICE_LOOKUP_DELAY_MS, () => void this.lookUp(voiceId));
  }

  private async lookUp(voiceId: string): Promise<void> {
    const state = this.state;
    const request = ++state.lookupRequests;
    state.lookupStatus = "Looking up voice ID...";
    try {
      const voice = await this.host.invoke<ElevenLabsVoiceSummary>("get_elevenlabs_voice", {
        request: { apiKey: this.host.values.elevenlabsApiKey, voiceId },
      });
      if (this.host.left || request !== state.lookupRequests) return;
      if (voice && typeof voice.voiceId === "string") {
        state.selected = voice;
        state.lookupStatus = "Voice found";
      }
    } catch (reason) {
      if (this.host.left || request !== state.lookupRequests) return;
      state.selected = null;
      state.lookupStatus = friendlyElevenLabsError(failureText(reason));
    }
  }

  // -------------------------------------------------------------------------
  // The combobox.

  focused(): void {
    this.menuDismissed = false;
    this.state.inputFocused = true;
    this.state.menuOpen = true;
  }

  /** Focus left for `next`; a move within the combobox changes nothing. */
  blurred(staysInside: boolean): void {
    if (staysInside) return;
    this.state.menuOpen = false;
    this.state.inputFocused = false;
  }

  /**
   * A key in the search field; true when the page should keep it from the field.
   * Enter on direct entry moves the focus on as a click there does.
   */
  keyPressed(key: string, focusVoiceIdField?: () => void): boolean {
    const state = this.state;
    if (!state.menuOpen) {
      if (key !== "ArrowDown" && key !== "ArrowUp") return false;
      this.menuDismissed = false;
      state.menuOpen = true;
    }
    switch (key) {
      case "ArrowDown":
        state.highlight = Math.min(state.voices.length, state.highlight + 1);
        return true;
      case "ArrowUp":
        state.highlight = Math.max(0, state.highlight - 1);
        return true;
      case "Enter":
        this.chooseOption(state.highlight, focusVoiceIdField);
        return true;
      case "Escape":
        this.closeMenu();
        return false;
      default:
        return false;
    }
  }

  highlightOption(index: number): void {
    this.state.highlight = index;
  }

  /** 0 is direct entry, n the n-th listed voice. */
  chooseOption(index: number, focusVoiceIdField?: () => void): void {
    if (index === 0) {
      this.chooseDirectEntry(focusVoiceIdField);
      return;
    }
    const voice = this.state.voices[index - 1];
    if (voice) this.chooseVoice(voice);
  }

  private closeMenu(): void {
    this.menuDismissed = true;
    this.state.menuOpen = false;
  }

  chooseVoice(voice: ElevenLabsVoiceSummary): void {
    const state = this.state;
    state.mode = "catalog";
    this.host.setField("elevenlabsVoiceId", voice.voiceId);
    state.selected = voice;
    this.closeMenu();
    this.clearSearchText();
    this.lookupTrigger();
  }

  /** Gives a callback that moves the focus once the Voice ID field is drawn. */
  chooseDirectEntry(focusVoiceIdField?: () => void): void {
    const state = this.state;
    state.mode = "custom";
    state.selected = null;
    this.closeMenu();
    this.clearSearchText();
    this.lookupTrigger();
    if (focusVoiceIdField) this.host.nextFrame(focusVoiceIdField);
  }

  voiceIdTyped(text: string): void {
    this.state.mode = "custom";
    this.state.selected = null;
    this.host.setField("elevenlabsVoiceId", text);
  }

  isSelected(voice: ElevenLabsVoiceSummary): boolean {
    return this.state.mode === "catalog" && voice.voiceId === this.host.values.elevenlabsVoiceId;
  }

  selectedCard(): { empty: boolean; name: string; lines: string[] } {
    const state = this.state;
    const voiceId = this.host.values.elevenlabsVoiceId;
    const selected: SelectedVoice | null = state.selected;
    if (state.mode === "custom") {
      const name = selected?.name ?? (voiceId ? "Custom voice ID" : "No voice ID entered");
      const lines = [selected ? voiceDetailLine(selected) : "", voiceId].filter((line) => line !== "");
      return { empty: voiceId === "", name, lines };
    }
    if (selected) return { empty: false, name: selected.name, lines: [selected.voiceId] };
    return { empty: true, name: "None selected", lines: [] };
  }
}
