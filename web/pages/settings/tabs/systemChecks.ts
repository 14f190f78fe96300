// The Device and Developer tabs' checks of the machine itself: its audio
// devices, and pausing the other media players.
import type { CommandPort } from "../../../shared/bridge";
import type { PageLifetime } from "./lifetime";
import type { TabOutputs } from "./outputs";
import type { AudioDeviceInfo, SystemChecksState } from "./types";

export interface SystemChecksPorts {
  core: CommandPort;
  lifetime: Pick<PageLifetime, "left">;
  outputs: Pick<TabOutputs, "run">;
  /** A media pause may have asked for the permission: the Voice tab reads it again. */
  refreshMediaPermission(): Promise<void>;
}

export class SystemChecks {
  constructor(
    private readonly state: SystemChecksState,
    private readonly ports: SystemChecksPorts,
  ) {}

  listDevices(): Promise<unknown> {
    const { core } = this.ports;
    return this.ports.outputs.run("devices", async () => {
      const inputDevices = await core.invoke<AudioDeviceInfo[]>("list_input_devices");
      const outputDevices = await core.invoke<AudioDeviceInfo[]>("list_output_devices");
      if (!this.ports.lifetime.left) {
        this.state.inputDevices = inputDevices ?? [];
        this.state.outputDevices = outputDevices ?? [];
      }
      return { inputDevices, outputDevices };
    });
  }

  async testMediaPause(): Promise<void> {
    await this.ports.outputs.run("media", () => this.ports.core.invoke("pause_other_media", { request: { allowMediaKeyFallback: false } }));
    await this.ports.refreshMediaPermission();
  }
}
