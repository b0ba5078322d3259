// The real page, with one node withdrawn from the native catalogue after the page read the list:
// a connect to Singapour reaches the native side under an id it no longer knows, and fails there
// with the native side's own message. Served as the page's /main.js by screen_reader_test.py.
import { mountPage } from '/view.js';

const WITHDRAWN = { 'nd-sg-01': 'nd-sg-01-withdrawn' };
const native = window.bridge;

mountPage(document, {
  invoke(name, args) {
    const withdrawn = name === 'connect_vpn' ? WITHDRAWN[args?.serverId] : undefined;
    return native.invoke(name, withdrawn ? { serverId: withdrawn } : args);
  },
});
