// The command bridge, injected at document start into the top frame of the
// application's own scheme only.
//
//   window.__orvane.invoke(command, args) -> Promise
//     Resolves with the command's JSON value, rejects with its error string. A synthesised
//     reply's `bytes` arrive as one Uint8Array rather than a list of numbers, the capture
//     buffer's `samples` as one Int16Array.
//     Besides the 52 core commands the shell answers these itself:
//       "plugin:app|version"            -> "1.2.3" (the build's version)
//       "plugin:app|name"               -> "Hey Orvane"
//       "plugin:app|identifier"         -> "io.orvane.desktop"
//       "plugin:opener|open_url" {url}  -> null (http, https, mailto and tel only)
//       "plugin:process|exit" {code?}   -> ends the application (status 0 by default)
//       "plugin:process|restart"        -> starts the application again
//       "plugin:updater|check" {timeout}, "plugin:updater|download_and_install" {rid, onEvent},
//       "plugin:resources|close" {rid}  -> the self-update plugin; a build without an update
//                                          endpoint or public key answers "updates are not
//                                          available in this build"
//     Any other "plugin:" command is refused by the window's permissions.
//   window.__orvane.listen(event, handler) -> unlisten
//     `handler(payload)` runs for every emission of `event` until unlisten is called.
(() => {
  "use strict";
  if (window.__orvane) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;
  if (!channel) return;
  const token = "__ORVANE_BRIDGE_TOKEN__";
  const listeners = new Map();

  const errorText = (reason) => (typeof reason === "string" ? reason : String((reason && reason.message) || reason));

  // The web view's own base64 decoder where it has one, else atob and a copy.
  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function audioResult(audio) {
    return { contentType: audio.contentType, bytes: fromBase64(audio.base64) };
  }

  const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

  // The capture buffer's 16-bit little-endian samples, viewed as they are.
  function capturedResult(captured) {
    const bytes = fromBase64(captured.base64);
    let samples;
    if (littleEndian && bytes.byteOffset % 2 === 0) {
      samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length >> 1);
    } else {
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
      samples = new Int16Array(bytes.length >> 1);
      for (let i = 0; i < samples.length; i += 1) samples[i] = view.getInt16(2 * i, true);
    }
    return { sampleRate: captured.sampleRate, channels: captured.channels, samples };
  }

  function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ token, command: String(command), args: args === undefined ? {} : args });
    } catch (reason) {
      return Promise.reject(`invalid args for command ${command}: ${errorText(reason)}`);
    }
    return channel.postMessage(message).then(
      (answer) => {
        // A synthesised reply's audio comes as {audio: {contentType, base64}},
        // the capture buffer as {captured: {sampleRate, channels, base64}};
        // every other answer as the JSON text of its envelope.
        if (typeof answer !== "string") {
          if (answer.captured) return capturedResult(answer.captured);
          if (window.__orvaneHop) window.__orvaneHop("audio answer in page");
          return audioResult(answer.audio);
        }
        const envelope = JSON.parse(answer);
        if (Object.prototype.hasOwnProperty.call(envelope, "error")) throw envelope.error;
        return envelope.ok;
      },
      (reason) => {
        throw errorText(reason);
      },
    );
  }

  function listen(event, handler) {
    const name = String(event);
    const entry = { handler };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (!set) return;
      set.delete(entry);
      if (set.size === 0) listeners.delete(name);
    };
  }

  // The core passes the payload as JSON text, never as script.
  function deliver(name, payloadText) {
    const set = listeners.get(name);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const entry of [...set]) {
      try {
        entry.handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__orvane", { value: Object.freeze({ invoke, listen }), enumerable: false });
  Object.defineProperty(window, "__orvaneDeliver", { value: deliver, enumerable: false });
})();
