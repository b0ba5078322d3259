// The page's way to the native side: window.bridge.invoke(name, args) returns a Promise that
// resolves with the command's value or rejects with its error, a bare string. An ArrayBuffer or
// typed array as `args` is sent as a raw byte body.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.bridge;
  if (!channel || window.bridge) return;

  const key = "@REQUEST_KEY@";
  const post = channel.postMessage.bind(channel);
  const wellFormed = (text) => (text.toWellFormed ? text.toWellFormed() : text);

  function base64(bytes) {
    let binary = "";
    for (let at = 0; at < bytes.length; at += 0x8000)
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    return btoa(binary);
  }

  // JSON text the native reader accepts: a lone surrogate, in a key as in a value, becomes U+FFFD
  // instead of an escape that no UTF-8 reader can take. JSON.stringify writes nothing else as a
  // \udXXX escape; an even run of backslashes before one is escaped backslashes and text.
  function argsJson(args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    if (text === undefined) return "null";
    return text.replace(/(\\+)ud[89a-f][0-9a-f]{2}/g, (escape, slashes) =>
      slashes.length % 2 ? slashes + "ufffd" : escape,
    );
  }

  // Text for an error message from whatever the page passed or threw; never throws itself.
  function shown(value) {
    try {
      if (typeof value === "symbol") return value.description;
      return value instanceof Error ? value.message : String(value);
    } catch {
      return `(${typeof value})`;
    }
  }

  // One call's message, written whole as one literal: assigning its members one by one would run
  // any setter the page put on Object.prototype, with the key in reach.
  function messageOf(name, args) {
    const command = wellFormed(String(name));
    let bytes;
    if (args instanceof ArrayBuffer) bytes = new Uint8Array(args);
    else if (ArrayBuffer.isView(args))
      bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    else return { key, name: command, args: argsJson(args) };
    return { key, name: command, bytes: base64(bytes) };
  }

  function invoke(name, args) {
    let message;
    try {
      message = messageOf(name, args);
    } catch (error) {
      return Promise.reject(`invalid args for command \`${shown(name)}\`: ${shown(error)}`);
    }
    return post(message).then((envelope) => {
      if (typeof envelope !== "string") throw "the native side gave no answer";
      const answer = JSON.parse(envelope);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }

  Object.defineProperty(window, "bridge", { value: Object.freeze({ invoke }), enumerable: true });
})();
