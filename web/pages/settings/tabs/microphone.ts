// The settings page's own microphone: started and stopped from the page (the
// toggle, a test capture, calibration), its status as the core last gave it,
// and the level poll that feeds the meter while it runs. The actions that use
// it run one at a time, so one never stops the microphone under another.
import type { CommandPort } from "../../../shared/bridge";
import type { PageLifetime } from "./lifetime";
import { rmsOf, type LevelMeter } from "./meter";
import type { TabOutputs } from "./outputs";
import type { AudioStatus, PageMicrophoneState } from "./types";

export const LEVEL_POLL_MS = 120;

export interface PageMicrophonePorts {
  core: CommandPort;
  lifetime: Pick<PageLifetime, "left" | "every">;
  meter: Pick<LevelMeter, "update">;
  outputs: Pick<TabOutputs, "run">;
}

export class PageMicrophone {
  private stopPoll: (() => void) | undefined;

  constructor(
    private readonly state: PageMicrophoneState,
    private readonly ports: PageMicrophonePorts,
  ) {}

  private get left(): boolean {
    return this.ports.lifetime.left;
  }

  listening(): boolean {
    return this.state.micStatus?.listening === true;
  }

  actionRunning(): boolean {
    return this.state.micAction !== "";
  }

  /** Runs `action` as the one microphone action under way; does nothing while another runs or once the page is left. */
  async asAction<T>(key: string, action: () => Promise<T>): Promise<T | undefined> {
    if (this.actionRunning() || this.left) return undefined;
    this.state.micAction = key;
    try {
      return await action();
    } finally {
      this.state.micAction = "";
    }
  }

  hold(status: AudioStatus | null | undefined): void {
    if (!this.left) this.state.micStatus = status ?? null;
  }

  async start(): Promise<void> {
    this.hold(await this.ports.core.invoke<AudioStatus>("start_listening"));
  }

  /** Stops a microphone an action started; a failed stop keeps the status held. */
  async stopOwn(): Promise<void> {
    try {
      this.hold(await this.ports.core.invoke<AudioStatus>("stop_listening"));
    } catch {
      // The microphone's state is unknown; the held status stays.
    }
    this.stopLevelPoll();
  }

  /** Opens or closes the capture, without the pre-roll: a test records only what follows. */
  async pushToTalk(down: boolean): Promise<void> {
    this.hold(await this.ports.core.invoke<AudioStatus>("push_to_talk", { down, seedPreRoll: false }));
  }

  /** The Device and Developer tabs' toggle, with the shown tab's Output slot. */
  toggle(): Promise<void> {
    return this.asAction("audio", () => (this.listening() ? this.switchOff() : this.switchOn())).then(() => {});
  }

  private async switchOff(): Promise<void> {
    this.hold(await this.ports.outputs.run("audio", () => this.ports.core.invoke<AudioStatus>("stop_listening")));
    this.stopLevelPoll();
  }

  private async switchOn(): Promise<void> {
    this.hold(await this.ports.outputs.run("audio", () => this.ports.core.invoke<AudioStatus>("start_listening")));
    if (this.listening() && !this.left) this.startLevelPoll();
  }

  startLevelPoll(): void {
    this.stopLevelPoll();
    this.stopPoll = this.ports.lifetime.every(LEVEL_POLL_MS, () => this.pollLevel());
  }

  stopLevelPoll(): void {
    this.stopPoll?.();
    this.stopPoll = undefined;
  }

  private pollLevel(): void {
    this.ports.core.invoke<{ rms?: number }>("get_recent_audio_level").then(
      (level) => {
        if (this.stopPoll && !this.left) this.ports.meter.update(rmsOf(level));
      },
      () => {},
    );
  }
}
