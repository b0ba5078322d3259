// The page's way to the native side: window.bridge.invoke(name, args) returns a Promise that
// resolves with the command's value or rejects with its error, a bare string. An ArrayBuffer or
// typed array as `args` is sent as a raw byte body. window.bridge.listen(name, handler) calls
// handler(payload) for each event of that name the native side emits, in order, and returns the
// function that stops it.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.bridge;
  if (!channel || window.bridge) return;

  const key = "@REQUEST_KEY@";
  const post = channel.postMessage.bind(channel);
  // Taken before the page's own scripts run, so that the page cannot change how a message is
  // framed: the name's quoting and the well-formed text the web view converts in one go.
  const quote = JSON.stringify;
  const wellFormed = String.prototype.toWellFormed
    ? Function.prototype.call.bind(String.prototype.toWellFormed)
    : (text) => text;

  function base64(bytes) {
    let binary = "";
    for (let at = 0; at < bytes.length; at += 0x8000)
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    return btoa(binary);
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

  // One call's message: a single string, so the native side converts one value per call. It is
  // written by concatenation, never through an object whose members a setter the page put on
  // Object.prototype could watch with the key in reach. The arguments are the page's own text
  // (its JSON.stringify, toJSON and all); lone surrogates in them reach the native side as
  // escapes, which it reads as U+FFFD.
  function messageOf(name, args) {
    const command = quote(String(name));
    let body;
    if (args instanceof ArrayBuffer) body = `"bytes":${quote(base64(new Uint8Array(args)))}`;
    else if (ArrayBuffer.isView(args))
      body = `"bytes":${quote(base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)))}`;
    else body = `"args":${JSON.stringify(args === undefined ? {} : args) ?? "null"}`;
    return wellFormed(`{"key":"${key}","name":${command},${body}}`);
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

  // Events come in through __bridgeEvent, run by the native side in this document. Those that
  // come before anyone listens to their name (the page's scripts are still loading) wait for the
  // first listener, the latest few of each name.
  const listeners = new Map();
  const waiting = new Map();
  const kWaitingPerName = 16;

  function deliver(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers || handlers.size === 0) {
      const early = waiting.get(name) ?? [];
      early.push(payload);
      waiting.set(name, early.slice(-kWaitingPerName));
      return;
    }
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (error) {
        setTimeout(() => {
          throw error; // reported as the page's own error, without stopping the other listeners
        });
      }
    }
  }

  function listen(name, handler) {
    if (typeof handler !== "function") throw new TypeError("listen needs a function");
    const handlers = listeners.get(name) ?? new Set();
    listeners.set(name, handlers);
    handlers.add(handler);
    const early = waiting.get(name);
    waiting.delete(name);
    for (const payload of early ?? []) deliver(name, payload);
    return () => handlers.delete(handler);
  }

  Object.defineProperty(window, "__bridgeEvent", { value: deliver });
  Object.defineProperty(window, "bridge", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
