// The provider tabs' microphone test: a 3-second capture from the page's own
// microphone, then its transcription. A microphone the test started, it stops
// again, whether the test ends, fails or the page is left.
import type { BusySet } from "./busy";
import { failureText, resultText } from "./format";
import type { PageLifetime } from "./lifetime";
import type { PageMicrophone } from "./microphone";
import type { TabOutputs } from "./outputs";
import type { TabId } from "./types";

export const TEST_CAPTURE_MS = 3000;

export interface TestCapturePorts {
  microphone: Pick<PageMicrophone, "asAction" | "listening" | "start" | "startLevelPoll" | "pushToTalk" | "stopOwn">;
  lifetime: Pick<PageLifetime, "left" | "wait">;
  busy: Pick<BusySet, "begin">;
  outputs: Pick<TabOutputs, "set">;
  /** The tab shown now: the test's steps and outcome go to its Output slot. */
  activeTab(): TabId;
}

export class TestCapture {
  constructor(private readonly ports: TestCapturePorts) {}

  private get left(): boolean {
    return this.ports.lifetime.left;
  }

  /** Records a 3-second capture and transcribes it, as the one microphone action under way. */
  run<T>(key: string, transcribe: () => Promise<T>): Promise<T | undefined> {
    return this.ports.microphone.asAction(key, () => this.recordAndTranscribe(key, transcribe));
  }

  private async recordAndTranscribe<T>(key: string, transcribe: () => Promise<T>): Promise<T | undefined> {
    const { microphone, outputs } = this.ports;
    const tab = this.ports.activeTab();
    const micWasOff = !microphone.listening();
    const endBusy = this.ports.busy.begin(key);
    let pushedDown = false;
    outputs.set(tab, "Recording a 3-second test capture. Speak now.");
    try {
      if (micWasOff) {
        await microphone.start();
        if (this.left) return undefined;
        microphone.startLevelPoll();
      }
      await microphone.pushToTalk(true);
      pushedDown = true;
      if (this.left || !(await this.ports.lifetime.wait(TEST_CAPTURE_MS))) return undefined;
      await microphone.pushToTalk(false);
      pushedDown = false;
      if (this.left) return undefined;
      outputs.set(tab, "Transcribing test capture...");
      const result = await transcribe();
      if (this.left) return undefined;
      outputs.set(tab, resultText(result));
      return result;
    } catch (reason) {
      outputs.set(tab, "", failureText(reason));
      return undefined;
    } finally {
      if (pushedDown) await microphone.pushToTalk(false).catch(() => {});
      if (micWasOff) await microphone.stopOwn();
      endBusy();
    }
  }
}
