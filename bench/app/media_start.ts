// The page's own reply playback (web/pages/conversation/loop: playback.ts and
// replyDecoder.ts, bundled as they are) with marks at each step, for
// media_start.py: the reply's bytes to an object address and a prepared
// element, the echo guard's decode, the start of playing.
import { createBrowserAudioOutput } from "../../web/pages/conversation/loop/playback";
import { ReplyAudioDecoder, browserDecodingContextFactory } from "../../web/pages/conversation/loop/replyDecoder";

const output = createBrowserAudioOutput();
const decoder = new ReplyAudioDecoder(browserDecodingContextFactory());
const now = () => performance.timeOrigin + performance.now();
// The page code's own marks (the element's loading among them), first of each name in a trial.
let hops: Record<string, number> = {};
(window as unknown as { __orvaneHop: (name: string) => void }).__orvaneHop = (name) => {
  hops[name] ??= now();
};

// As at the start of a chat.
output.warmUp?.();

async function runTrial(base64: string): Promise<string> {
  hops = {};
  const marks: Record<string, number> = { start: now() };
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const url = output.createObjectUrl(bytes, "audio/wav");
  output.prepare?.(url, 1);
  await decoder.decode(bytes, () => {});
  marks.decoded = now();
  const media = output.createMedia(url, 1);
  media.volume = 1;
  const ended = new Promise<void>((done) => media.setHandlers(done, done));
  marks.play = now();
  await media.play();
  marks.playing = now();
  await ended;
  media.removeHandlers();
  media.release();
  output.revokeObjectUrl(url);
  return JSON.stringify({ ...hops, ...marks });
}

(window as unknown as { runTrial: typeof runTrial }).runTrial = runTrial;
