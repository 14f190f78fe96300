import { describe, expect, it } from "vitest";
import { voiceStateOf } from "../../pages/conversation/loop/stage";
import { createVoiceLoopState, type AudioStatus, type VoiceLoopState } from "../../pages/conversation/loop/state";

const status = (listening: boolean): AudioStatus => ({ listening, pushToTalkDown: true, sampleRate: null, channels: null, capturedSamples: 0 });

function stateWith(changes: Partial<VoiceLoopState>): VoiceLoopState {
  return Object.assign(createVoiceLoopState(), changes);
}

describe("voice state", () => {
  it.each([
    ["a lost microphone while the gate is open", "Microphone lost", { chatActive: true, speakMode: true, gateOpen: true, micStatus: status(false) }],
    ["a lost microphone in Silence", "Microphone lost", { chatActive: true, micStatus: status(false) }],
    ["the microphone back again", "Listening", { chatActive: true, speakMode: true, gateOpen: true, micStatus: status(true) }],
    ["the stream stopped with the chat", "Ready", { chatActive: false, micStatus: status(false) }],
    ["a reply playing over a lost microphone", "Speaking", { chatActive: true, replying: true, micStatus: status(false) }],
  ])("%s reads %s", (_name, label, changes) => {
    expect(voiceStateOf(stateWith(changes), true).label).toBe(label);
  });
});
