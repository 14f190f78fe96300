// The loop's status line: the one message the page shows under the console,
// the latest word from whichever part last had something to say. Only this
// writes it; the parts and the conversation record say their message here.

export interface StatusCalls {
  /** Replaces the status line; "" clears it. */
  say(text: string): void;
}

export class LoopStatus implements StatusCalls {
  constructor(private readonly state: { statusText: string }) {}

  say(text: string): void {
    this.state.statusText = text;
  }
}
