// A voice loop wired to the fake core, fake timers, memory storage and spies.
import { afterEach, beforeEach, vi } from "vitest";
import { restoreClock, useFakeClock } from "../harness/fakeTime";
import { createPageClock } from "../../shared/pageClock";
import { globalTimers } from "../../shared/timers";
import type { KeyValueStore } from "../../pages/conversation/loop/conversation";
import { createVoiceLoopState } from "../../pages/conversation/loop/state";
import { VoiceLoop, type VoiceLoopPorts } from "../../pages/conversation/loop/VoiceLoop";
import { createFakeCore, type FakeCore } from "./fakeCore";

/**
 * Runs every test of the calling file on the fake clock; after each test,
 * `cleanUp` ends what it made (its loop) before the real clock returns.
 */
export function fakeClockPerTest(cleanUp: () => void): void {
  beforeEach(() => useFakeClock());
  afterEach(() => {
    cleanUp();
    restoreClock();
  });
}

export class MemoryStorage implements KeyValueStore {
  readonly items = new Map<string, string>();
  refuseWrites = false;
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.refuseWrites) throw new Error("QuotaExceededError");
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

export interface LoopFixture {
  loop: VoiceLoop;
  core: FakeCore;
  storage: MemoryStorage;
  toasts: string[];
  activity: Array<[string, string]>;
  /** Every status text the loop set, in order (the activity log's watcher sees each). */
  statuses: string[];
  keyTarget: EventTarget;
  dispose(): void;
}

export function createLoop(core: FakeCore = createFakeCore(), overrides: Partial<VoiceLoopPorts> = {}): LoopFixture {
  const storage = new MemoryStorage();
  const toasts: string[] = [];
  const activity: Array<[string, string]> = [];
  const pageClock = createPageClock(globalTimers);
  pageClock.start();
  const keyTarget = new EventTarget();
  let random = 0;
  const statuses: string[] = [];
  const state = new Proxy(createVoiceLoopState(), {
    set(target, key, value) {
      if (key === "statusText" && value) statuses.push(value);
      return Reflect.set(target, key, value);
    },
  });
  const loop = new VoiceLoop(state, {
    bridge: core,
    hasBridge: true,
    timers: globalTimers,
    pageClock: () => pageClock.get(),
    storage,
    toast: { show: (text) => toasts.push(text), clear: () => {} },
    logActivity: (type, text) => activity.push([type, text]),
    random: () => (random = (random + 0.125) % 1),
    randomFill: (bytes) => bytes.fill(7),
    currentPath: () => "/",
    keyTarget,
    ...overrides,
  });
  return {
    loop,
    core,
    storage,
    toasts,
    activity,
    statuses,
    keyTarget,
    dispose: () => {
      loop.dispose();
      pageClock.stop();
    },
  };
}

/** Lets every settled promise and due timer run. */
export async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

/** Mounted, settings loaded, voice chat started and Speak mode on: the gate is open and armed. */
export async function armedLoop(core?: FakeCore, overrides: Partial<VoiceLoopPorts> = {}): Promise<LoopFixture> {
  const fixture = createLoop(core, overrides);
  await fixture.loop.mount();
  await fixture.loop.pageReady();
  await fixture.loop.pressSpeak();
  await settle();
  return fixture;
}

/** Feeds the level (in page units) as "audio.level" events every 20 ms for the given time. */
export async function holdLevel(fixture: LoopFixture, level: number, ms: number): Promise<void> {
  fixture.core.answer("get_recent_audio_level", { rms: level / 100 });
  for (let spent = 0; spent < ms; spent += 20) {
    fixture.core.emit("audio.level", { rms: level / 100 });
    await settle(20);
  }
}
