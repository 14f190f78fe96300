// Work held until the first screen is painted: after the frame's rendering, never before, and never once cancelled.
import { describe, expect, it } from "vitest";
import { afterNextPaint, type FramePort } from "../../shared/afterPaint";

/** Frames and tasks that run only when the test says so. */
function manualFrames() {
  const frames: Array<() => void> = [];
  const tasks: Array<() => void> = [];
  const port: FramePort = {
    requestFrame: (callback) => frames.push(callback) - 1,
    cancelFrame: (handle) => (frames[handle as number] = () => {}),
    setTimeout: (callback) => tasks.push(callback) - 1,
    clearTimeout: (handle) => (tasks[handle as number] = () => {}),
  };
  const runAll = (queue: Array<() => void>) => queue.splice(0).forEach((run) => run());
  return { port, frame: () => runAll(frames), task: () => runAll(tasks) };
}

describe("work after the next paint", () => {
  it("runs in the task after the frame, not in the frame callback nor in a task queued before it", () => {
    const frames = manualFrames();
    const ran: string[] = [];
    afterNextPaint(() => ran.push("work"), frames.port);
    frames.task();
    expect(ran).toEqual([]);
    frames.frame();
    expect(ran).toEqual([]);
    frames.task();
    expect(ran).toEqual(["work"]);
    frames.frame();
    frames.task();
    expect(ran).toEqual(["work"]);
  });

  it.each([
    { name: "before the frame", steps: [] as Array<"frame"> },
    { name: "between the frame and its task", steps: ["frame"] as Array<"frame"> },
  ])("never runs once cancelled $name", ({ steps }) => {
    const frames = manualFrames();
    let ran = false;
    const cancel = afterNextPaint(() => (ran = true), frames.port);
    for (const step of steps) frames[step]();
    cancel();
    frames.frame();
    frames.task();
    expect(ran).toBe(false);
    cancel();
  });
});
