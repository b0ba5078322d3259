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

  // JSON text the native reader accepts: a lone surrogate becomes U+FFFD instead of an escape that
  // no UTF-8 reader can take.
  function argsJson(args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    if (text === undefined) return "null";
    if (!/\\ud[89a-f]/i.test(text)) return text;
    return JSON.stringify(args, (_, value) => (typeof value === "string" ? wellFormed(value) : value));
  }

  function invoke(name, args) {
    let message;
    try {
      message = { key, name: wellFormed(String(name)) };
      if (args instanceof ArrayBuffer) message.bytes = base64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args))
        message.bytes = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else message.args = argsJson(args);
    } catch (error) {
      const shown = typeof name === "symbol" ? name.description : String(name);
      return Promise.reject(`invalid args for command \`${shown}\`: ${error.message}`);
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
