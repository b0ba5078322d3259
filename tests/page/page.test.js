// @vitest-environment jsdom
// The real markup of index.html, wired by the real view, driven by clicks and keys.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_MISSING } from '../../src/controller.js';
import { RENEW_GAP_MS, screenReaderRuns } from '../../src/reading.js';
import { mountPage } from '../../src/view.js';
import { redundant, similarity } from './orca-redundancy.js';
import { CONNECT_MS, DISCONNECT_MS, createFakeBridge } from './fake-bridge.js';

const here = dirname(fileURLToPath(import.meta.url));
const html = readFileSync(join(here, '../../src/index.html'), 'utf8');
const body = /<body>([\s\S]*)<\/body>/.exec(html)[1];

let controller;
// Focus moved within the list lands after the next rendering update (see moveFocus in view.js).
const FRAME_MS = 50;

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = body;
  sessionStorage.clear(); // each test is a window of its own, with no node chosen before
});

afterEach(() => {
  controller?.dispose();
  controller = undefined;
  delete window.bridge;
  vi.useRealTimers();
});

// A screen reader runs unless a test says otherwise.
async function open(bridge = createFakeBridge(), { screenReaderOn = () => true } = {}) {
  controller = mountPage(document, bridge, { screenReaderOn });
  await vi.advanceTimersByTimeAsync(0);
  return bridge;
}

const power = () => document.getElementById('power');
const text = (id) => document.getElementById(id).textContent.trim();
const options = () => [...document.querySelectorAll('#server-list [role="option"]')];
const option = (id) => document.getElementById(`node-${id}`);
const key = (target, name, init = {}) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...init }));
// What a screen reader reads of an element: its name, then each part of its description.
const reading = (element) => [
  element.getAttribute('aria-label') ?? element.textContent.trim(),
  ...(element.getAttribute('aria-describedby') ?? '')
    .split(' ')
    .filter(Boolean)
    .map((id) => document.getElementById(id).textContent),
];

describe('first view', () => {
  it('lists the nodes with location, latency and the recommended mark', async () => {
    await open();
    const rows = options().map((item) => [
      item.querySelector('.node-location').textContent,
      item.querySelector('.latency-text').textContent,
      !item.querySelector('.chip-recommended').hidden,
    ]);
    expect(rows).toEqual([
      ['Nuremberg, Allemagne', '32 ms', true],
      ['Tokyo, Japon', '28 ms', true],
      ['Hong Kong, SAR', '18 ms', false],
      ['Singapour', '35 ms', false],
    ]);
  });

  it('names each option as it reads: name, location, latency and its visible marks', async () => {
    const bridge = createFakeBridge();
    bridge.failNext('ping_server', 'Serveur introuvable'); // the first node's
    await open(bridge);
    expect(options().map((o) => o.getAttribute('aria-label'))).toEqual([
      'Nuremberg Direct (POC), Nuremberg, Allemagne, latence inconnue (Serveur introuvable), Recommandé',
      'Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé',
      'Hong Kong Latency Edge, Hong Kong, SAR, 18 ms',
      'Singapour Diversité, Singapour, 35 ms',
    ]);
  });

  it('each node says its place in the list and the list’s length', async () => {
    await open();
    expect(options().map((o) => [o.getAttribute('aria-posinset'), o.getAttribute('aria-setsize')])).toEqual([
      ['1', '4'],
      ['2', '4'],
      ['3', '4'],
      ['4', '4'],
    ]);
  });

  it('selects the first recommended node and gives the list one tab stop on it', async () => {
    await open();
    expect(options().map((o) => o.getAttribute('aria-selected'))).toEqual(['true', 'false', 'false', 'false']);
    expect(options().map((o) => o.tabIndex)).toEqual([0, -1, -1, -1]);
    expect(document.getElementById('server-list').getAttribute('role')).toBe('listbox');
  });

  it('shows the quota in French figures and the routing mode', async () => {
    await open();
    expect(text('quota-figures')).toBe('42,8 Go / 300 Go');
    const bar = document.getElementById('quota-bar');
    expect(bar.getAttribute('aria-valuenow')).toBe('42.8');
    expect(bar.getAttribute('aria-valuemax')).toBe('300');
    expect(text('routing-mode')).toBe('Dev Registries (GitHub, npm, PyPI)');
  });
});

describe('the big control', () => {
  it('walks through connecting, connected, disconnecting and back', async () => {
    const seen = [];
    const look = () =>
      seen.push([text('power-label'), power().getAttribute('aria-busy'), power().getAttribute('aria-disabled')]);
    await open();
    look();
    power().click();
    await vi.advanceTimersByTimeAsync(0);
    look();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    look();
    expect(text('status-line')).toBe('Connecté à Nuremberg Direct (POC)');
    expect(text('status-detail')).toBe('Nuremberg, Allemagne · 32 ms');
    expect(text('pill-text')).toBe('Protégé');
    power().click();
    await vi.advanceTimersByTimeAsync(0);
    look();
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    look();
    expect(seen).toEqual([
      ['Se connecter', 'false', 'false'],
      ['Connexion…', 'true', 'true'],
      ['Se déconnecter', 'false', 'false'],
      ['Déconnexion…', 'true', 'true'],
      ['Se connecter', 'false', 'false'],
    ]);
  });

  it('a double click fires one connect', async () => {
    const bridge = await open();
    power().click();
    power().click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.countOf('connect_vpn')).toBe(1);
  });

  it('a rejection shows in the alert and the control stays usable', async () => {
    const bridge = await open();
    bridge.failNext('connect_vpn', 'poisoned lock: another task failed inside');
    power().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(document.getElementById('alert').getAttribute('role')).toBe('alert');
    expect(text('alert')).toBe('poisoned lock: another task failed inside');
    expect(text('power-label')).toBe('Réessayer');
    expect(power().getAttribute('aria-disabled')).toBe('false');
    power().click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(text('alert')).toBe('');
    expect(text('power-label')).toBe('Se déconnecter');
  });
});

describe('the node list', () => {
  // Orca 43 brailles an option of a list that cannot take the focus as a paragraph: the list can,
  // though it is never a tab stop, and it hands the focus on to its own stop (a click between rows).
  it('the list itself takes the focus and hands it on to the node that holds its tab stop', async () => {
    await open();
    const list = document.getElementById('server-list');
    expect(list.getAttribute('tabindex')).toBe('-1');
    option('nd-jp-01').focus();
    power().focus();
    list.focus();
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement.id).toBe('node-nd-jp-01');
  });

  it('a click connects to that node, and another click switches', async () => {
    const bridge = await open();
    option('nd-hk-01').click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.status().active_server.id).toBe('nd-hk-01');
    expect(option('nd-hk-01').getAttribute('aria-selected')).toBe('true');
    expect(option('nd-hk-01').getAttribute('aria-label')).toBe('Hong Kong Latency Edge, Hong Kong, SAR, 18 ms, Actif, Connecté');
    option('nd-jp-01').click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.status().active_server.id).toBe('nd-jp-01');
    expect(text('status-line')).toBe('Connecté à Tokyo CN2 GIA');
    expect(option('nd-jp-01').getAttribute('aria-label')).toBe('Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif, Connecté');
    expect(option('nd-hk-01').getAttribute('aria-label')).toBe('Hong Kong Latency Edge, Hong Kong, SAR, 18 ms');
  });

  it.each([
    [['ArrowDown'], 'nd-jp-01'],
    [['ArrowDown', 'ArrowDown', 'ArrowUp'], 'nd-jp-01'],
    [['End'], 'nd-sg-01'],
    [['End', 'ArrowDown'], 'nd-sg-01'],
    [['End', 'Home'], 'nd-de-01'],
    [['ArrowUp'], 'nd-de-01'],
  ])('keys %j move focus and the tab stop to %s', async (keys, expected) => {
    await open();
    option('nd-de-01').focus();
    for (const name of keys) key(document.activeElement, name);
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement.id).toBe(`node-${expected}`);
    expect(options().filter((o) => o.tabIndex === 0).map((o) => o.id)).toEqual([`node-${expected}`]);
    // Moving focus alone must not connect anywhere.
    expect(controller.getState().phase).toBe('idle');
  });

  it.each(['Enter', ' '])('%j on a focused node connects to it', async (name) => {
    const bridge = await open();
    option('nd-de-01').focus();
    key(document.activeElement, 'ArrowDown');
    key(document.activeElement, 'ArrowDown');
    key(document.activeElement, name);
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.status().active_server.id).toBe('nd-hk-01');
  });

  it('nodes say they are busy while a call runs and ignore clicks', async () => {
    const bridge = await open();
    power().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(document.getElementById('server-list').getAttribute('aria-busy')).toBe('true');
    expect(options().every((o) => o.getAttribute('aria-disabled') === 'true')).toBe(true);
    // They look it too: every row but the node being connected to is dimmed.
    expect(options().filter((o) => o.classList.contains('is-waiting')).map((o) => o.dataset.id))
      .toEqual(['nd-jp-01', 'nd-hk-01', 'nd-sg-01']);
    option('nd-sg-01').click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.countOf('connect_vpn')).toBe(1);
    expect(bridge.status().active_server.id).toBe('nd-de-01');
    expect(options().some((o) => o.classList.contains('is-waiting'))).toBe(false);
  });
});

// WebKitGTK tells a screen reader about a live region only when an element is added to it.
describe('announcements', () => {
  it('each new status and each error arrives as a paragraph added to its live region', async () => {
    const bridge = await open();
    const added = [];
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) added.push([record.target.id, node.nodeName, node.textContent]);
      }
    });
    for (const id of ['status-line', 'alert']) observer.observe(document.getElementById(id), { childList: true });
    bridge.failNext('connect_vpn', 'poisoned lock: another task failed inside');
    power().click();
    await vi.advanceTimersByTimeAsync(0);
    power().click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    observer.disconnect();
    expect(added).toEqual([
      ['status-line', 'P', 'Connexion à Nuremberg Direct (POC)…'],
      ['status-line', 'P', 'Échec de la connexion'],
      ['alert', 'P', 'poisoned lock: another task failed inside'],
      ['status-line', 'P', 'Connexion à Nuremberg Direct (POC)…'],
      ['status-line', 'P', 'Connecté à Nuremberg Direct (POC)'],
    ]);
    // No error: nothing left in the alert to read, nor to draw.
    expect(document.getElementById('alert').childNodes).toHaveLength(0);
  });

  // With a screen reader the tunnel's news is in the big control's name, which a braille display
  // shows (it shows a button's name and role alone), and out of its description, so that it is
  // said once; without one the name is the visible label, as voice control users say it.
  it.each([
    [true, ['Se déconnecter, Connecté à Nuremberg Direct (POC)', 'Nuremberg, Allemagne · 32 ms', ''],
      ['Se déconnecter, Échec de la déconnexion', 'Nuremberg, Allemagne · 32 ms', 'poisoned lock: another task failed inside']],
    [false, ['Se déconnecter', 'Connecté à Nuremberg Direct (POC)', 'Nuremberg, Allemagne · 32 ms', ''],
      ['Se déconnecter', 'Échec de la déconnexion', 'Nuremberg, Allemagne · 32 ms', 'poisoned lock: another task failed inside']],
  ])('the big control reads the status, its detail and the error (screen reader %s)', async (on, connected, failed) => {
    const bridge = await open(createFakeBridge(), { screenReaderOn: () => on });
    power().click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(reading(power())).toEqual(connected);
    bridge.failNext('disconnect_vpn', 'poisoned lock: another task failed inside');
    power().click();
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    expect(reading(power())).toEqual(failed);
  });

  it('the detail’s dot is drawn, not read', async () => {
    await open();
    power().click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    const hidden = [...document.querySelectorAll('#status-detail [aria-hidden="true"]')];
    expect(hidden.map((part) => part.textContent)).toEqual(['·']);
  });
});

// Debian 12's screen reader keeps what it first read of an element and hears no live region:
// a control whose reading changes must be a new element, and keep the focus if it had it.
describe('what a screen reader reads is never stale', () => {
  // Enter on Singapour, whose connect the native side refuses.
  async function failConnectToSingapore(bridge) {
    option('nd-sg-01').focus();
    bridge.failNext('connect_vpn', 'Serveur non trouvé');
    key(document.activeElement, 'Enter');
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
  }

  // Each step: what to do, then the control that has the focus and what it reads.
  const STEPS = [
    ['the page opens', () => {}, 'power', ['Se connecter, Vous n’êtes pas protégé', 'Serveur choisi\u00a0: Nuremberg Direct (POC)', '']],
    ['the big control connects', () => power().click(), 'power', ['Connexion…, Connexion à Nuremberg Direct (POC)…', 'Nuremberg, Allemagne', '']],
    ['the connect lands', () => vi.advanceTimersByTimeAsync(RENEW_GAP_MS), 'power', ['Se déconnecter, Connecté à Nuremberg Direct (POC)', 'Nuremberg, Allemagne · 32 ms', '']],
    ['Tab goes to the list', () => key(document.activeElement, 'Tab', { code: 'Tab' }), 'node-nd-de-01', ['Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé, Actif, Connecté']],
    ['Down moves to Tokyo', () => key(document.activeElement, 'ArrowDown'), 'node-nd-jp-01', ['Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé']],
    ['Enter switches to Tokyo', () => key(document.activeElement, 'Enter'), 'node-nd-jp-01', ['Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Connexion en cours']],
    ['the switch lands', () => vi.advanceTimersByTimeAsync(RENEW_GAP_MS), 'node-nd-jp-01', ['Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif, Connecté']],
    ['Shift+Tab goes back to the big control', () => key(document.activeElement, 'Unidentified', { code: 'Tab', shiftKey: true }), 'power', ['Se déconnecter, Connecté à Tokyo CN2 GIA', 'Tokyo, Japon · 28 ms', '']],
    ['the big control disconnects', () => power().click(), 'power', ['Déconnexion…', 'Tokyo, Japon · 28 ms', '']],
    ['the disconnect lands', () => vi.advanceTimersByTimeAsync(RENEW_GAP_MS), 'power', ['Se connecter, Vous n’êtes pas protégé', 'Serveur choisi\u00a0: Tokyo CN2 GIA', '']],
  ];

  it('the focused control is renewed with each change of what it reads, and only then', async () => {
    await open();
    // The page opens with a renewal, and the latencies that arrive meanwhile are read at the end of
    // its spell, with another.
    await vi.advanceTimersByTimeAsync(2 * RENEW_GAP_MS);
    let before = new Map(['power', ...options().map((o) => o.id)].map((id) => [id, document.getElementById(id)]));
    // What each control read when the focus was last on it.
    const lastRead = new Map([['power', JSON.stringify(reading(power()))]]);
    for (const [label, act, focused, expected] of STEPS) {
      // A listener's pace: the last renewal's spell is over (see the next test for a quicker one).
      await vi.advanceTimersByTimeAsync(RENEW_GAP_MS);
      await act();
      await vi.advanceTimersByTimeAsync(FRAME_MS);
      const element = document.activeElement;
      expect([label, element.id, reading(element)]).toEqual([label, focused, expected]);
      // The focused control is a new element exactly when its reading changed since the focus
      // was last on it (one reached for the first time may be either); every other control is
      // the element it was, even the one the focus left.
      for (const [id, old] of before) {
        const now = document.getElementById(id);
        expect(old.isConnected).toBe(now === old);
        if (id === focused && !lastRead.has(id)) continue;
        const renewed = id === focused && JSON.stringify(reading(now)) !== lastRead.get(id);
        expect([label, id, now !== old]).toEqual([label, id, renewed]);
      }
      lastRead.set(focused, JSON.stringify(reading(element)));
      before = new Map([...before.keys()].map((id) => [id, document.getElementById(id)]));
    }
  });

  it('without an arrow key, each change of the focused control is read at once', async () => {
    // As an accessibility client's actions or Tab and Enter do: no spell, the busy reading and the
    // landing each come on a fresh copy.
    await open();
    power().click();
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    const busy = power();
    expect(reading(busy)[0]).toBe('Connexion…, Connexion à Nuremberg Direct (POC)…');
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(busy.isConnected).toBe(false);
    expect(reading(power())[0]).toBe('Se déconnecter, Connecté à Nuremberg Direct (POC)');
  });

  // From the first node, once the page's opening renewals are over, Down to Tokyo.
  async function downToTokyo() {
    await open();
    await vi.advanceTimersByTimeAsync(2 * RENEW_GAP_MS);
    option('nd-de-01').focus();
    await vi.advanceTimersByTimeAsync(RENEW_GAP_MS);
    key(document.activeElement, 'ArrowDown');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement.id).toBe('node-nd-jp-01');
    return document.activeElement;
  }

  it('after an arrow key a control is renewed in place at most once a spell, and a change within it is read at its end', async () => {
    // Down, then a connect without a key: Down renews Tokyo as the focus reaches it; the connect's
    // news, then its landing, wait for the spell's end and come as one renewal, read as it now is.
    const reached = await downToTokyo();
    controller.choose('nd-jp-01');
    await vi.advanceTimersByTimeAsync(CONNECT_MS + FRAME_MS);
    expect(document.activeElement).toBe(reached);
    expect(reached.isConnected).toBe(true);
    await vi.advanceTimersByTimeAsync(RENEW_GAP_MS - CONNECT_MS - FRAME_MS);
    const renewed = document.activeElement;
    expect(renewed).not.toBe(reached);
    expect(reached.isConnected).toBe(false);
    expect(reading(renewed)).toEqual(['Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif, Connecté']);
    // A move of the focus is never held back: Up renews the node it reaches at once.
    key(renewed, 'ArrowUp');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement.id).toBe('node-nd-de-01');
  });

  it('arrows during a connect: its landing is renewed once, a spell after the connect was, as it then reads', async () => {
    // The native side emits the tunnel's new state a moment before the connect call answers. The
    // screen reader may still read the row the connect renewed when the arrows come (Orca 48 then
    // reads nothing more if that copy goes): the landing waits a spell from that renewal.
    const reached = await downToTokyo();
    key(reached, 'Enter');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    const connectRenewedAt = Date.now();
    expect(document.activeElement).not.toBe(reached);
    key(document.activeElement, 'ArrowDown'); // the list takes no choice meanwhile
    const renewals = [];
    document.addEventListener('focusin', (event) => renewals.push([event.target, Date.now()]));
    await vi.advanceTimersByTimeAsync(CONNECT_MS + 2 * RENEW_GAP_MS);
    expect(renewals.map(([element]) => element)).toEqual([document.activeElement]);
    expect(renewals[0][1] - connectRenewedAt).toBeGreaterThanOrEqual(RENEW_GAP_MS - FRAME_MS);
    expect(reading(document.activeElement)[0]).toMatch(/^Tokyo CN2 GIA, .*Actif/);
    expect(text('status-text')).toBe('Connecté à Tokyo CN2 GIA');
  });

  it('Enter right after an arrow key is read at once: the connect, then its landing', async () => {
    const reached = await downToTokyo();
    key(reached, 'Enter');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    const connecting = document.activeElement;
    expect(connecting).not.toBe(reached);
    expect(reading(connecting)).toEqual(['Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Connexion en cours']);
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(document.activeElement).not.toBe(connecting);
    expect(reading(document.activeElement)).toEqual(['Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif, Connecté']);
  });

  it('Tab within a spell leaves the node as it was read, and it is brought up to date as the focus comes back', async () => {
    const reached = await downToTokyo();
    controller.choose('nd-jp-01');
    await vi.advanceTimersByTimeAsync(CONNECT_MS + FRAME_MS);
    key(reached, 'Tab', { code: 'Tab' });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement).toBe(power());
    expect(reached.isConnected).toBe(true);
    key(document.activeElement, 'Unidentified', { code: 'Tab', shiftKey: true });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement).not.toBe(reached);
    expect(reached.isConnected).toBe(false);
    expect(reading(document.activeElement)).toEqual(['Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif, Connecté']);
  });

  it('the control an arrow key leaves stays until the screen reader has read the move', async () => {
    // Up from a node whose failed connect it was reading: the error leaves its reading, but it
    // is the element the screen reader has just been on.
    await failConnectToSingapore(await open());
    const failed = document.activeElement;
    key(failed, 'ArrowUp');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement.id).toBe('node-nd-hk-01');
    expect(failed.isConnected).toBe(true);
    // It is renewed when the focus comes back to it, and reads as it now is.
    key(document.activeElement, 'ArrowDown');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement.id).toBe('node-nd-sg-01');
    expect(document.activeElement).not.toBe(failed);
    expect(failed.isConnected).toBe(false);
    expect(reading(document.activeElement)).toEqual(['Singapour Diversité, Singapour, 35 ms']);
  });

  it('without a screen reader, an option is described by the tunnel’s news only while that news is about its node', async () => {
    await open(createFakeBridge(), { screenReaderOn: () => false });
    const described = () => options().filter((o) => o.hasAttribute('aria-describedby')).map((o) => o.id);
    const seen = [described()];
    option('nd-hk-01').click();
    seen.push(described());
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    seen.push(described());
    power().click();
    await vi.advanceTimersByTimeAsync(0);
    seen.push(described());
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    seen.push(described());
    expect(seen).toEqual([[], ['node-nd-hk-01'], ['node-nd-hk-01'], ['node-nd-hk-01'], []]);
  });

  it('a failed connect from the list is read on the node that failed, error included, its name once', async () => {
    await failConnectToSingapore(await open());
    expect(document.activeElement.id).toBe('node-nd-sg-01');
    expect(reading(document.activeElement)).toEqual([
      'Singapour Diversité, Singapour, 35 ms, Échec de la connexion\u00a0: Serveur non trouvé',
    ]);
    // Moving on leaves the failure behind: it was about that node.
    key(document.activeElement, 'ArrowUp');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(text('alert')).toBe('');
    expect(options().filter((o) => o.hasAttribute('aria-describedby'))).toEqual([]);
    expect(reading(document.activeElement)).toEqual(['Hong Kong Latency Edge, Hong Kong, SAR, 18 ms']);
  });
});

describe('the controls stay the same elements for every other client', () => {
  // Voice control and scripts find a control once and act through it again later. Without a
  // screen reader nothing is renewed; a screen reader turned on later has read nothing before it,
  // so only what changes after it starts is renewed.
  const controls = () => ['power', ...options().map((o) => o.id)].map((id) => document.getElementById(id));

  it('without a screen reader, every control stays through connects, switches and disconnects', async () => {
    await open(createFakeBridge(), { screenReaderOn: () => false });
    await vi.advanceTimersByTimeAsync(2 * RENEW_GAP_MS);
    const found = controls();
    // Each step, and what the focused control then reads.
    const steps = [
      [() => power().click(), 'Connexion…'],
      [() => vi.advanceTimersByTimeAsync(CONNECT_MS), 'Se déconnecter'],
      [() => key(document.activeElement, 'Tab', { code: 'Tab' }), 'Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé, Actif'],
      [() => key(document.activeElement, 'ArrowDown'), 'Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé'],
      [() => key(document.activeElement, 'Enter'), 'Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé'],
      [() => vi.advanceTimersByTimeAsync(CONNECT_MS), 'Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif'],
      [() => key(document.activeElement, 'Unidentified', { code: 'Tab', shiftKey: true }), 'Se déconnecter'],
      [() => power().click(), 'Déconnexion…'],
      [() => vi.advanceTimersByTimeAsync(DISCONNECT_MS), 'Se connecter'],
    ];
    for (const [step, expected] of steps) {
      await step();
      await vi.advanceTimersByTimeAsync(FRAME_MS);
      // What they read is up to date all the same.
      expect([controls(), reading(document.activeElement)[0]]).toEqual([found, expected]);
    }
  });

  it('a screen reader turned on later gets only the changes after it started renewed', async () => {
    let screenReader = false;
    await open(createFakeBridge(), { screenReaderOn: () => screenReader });
    power().click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS + RENEW_GAP_MS);
    const tokyo = option('nd-jp-01');
    screenReader = true;
    // Its first key draws the names for it: the active node's takes the tunnel's news.
    key(power(), 'Tab', { code: 'Tab' });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(reading(document.activeElement)).toEqual(['Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé, Actif, Connecté']);
    // Changed before it started, read as it is by then: Down reaches the same node.
    key(document.activeElement, 'ArrowDown');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement).toBe(tokyo);
    const connected = power();
    // Changed after: the big control is renewed as the focus comes back to it.
    controller.press();
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    key(document.activeElement, 'Unidentified', { code: 'Tab', shiftKey: true });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement).not.toBe(connected);
    expect(connected.isConnected).toBe(false);
    expect(reading(document.activeElement)[0]).toBe('Se connecter, Vous n’êtes pas protégé');
  });

  it('the page takes the shell’s word for a screen reader from its root', () => {
    expect(screenReaderRuns(document)).toBe(false);
    const sheet = document.createElement('style');
    sheet.textContent = ':root { --screen-reader: on; }';
    document.head.append(sheet);
    try {
      expect(screenReaderRuns(document)).toBe(true);
    } finally {
      sheet.remove();
    }
  });
});

// A press and a release of a mouse button as the engine handles them: the press focuses the
// control under the pointer, and the release makes a click only if it falls on the element the
// press fell on. `find` says what is under the pointer; `whileDown` runs while the button is down.
const PRESS_MS = 80;
async function mouse(find, { button = 0, whileDown = () => vi.advanceTimersByTimeAsync(PRESS_MS) } = {}) {
  const pressedOn = find();
  pressedOn.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button }));
  pressedOn.closest('button, [tabindex]').focus();
  await whileDown();
  const releasedOn = find();
  releasedOn.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, cancelable: true, button }));
  if (button === 0 && releasedOn === pressedOn) releasedOn.click();
  await vi.advanceTimersByTimeAsync(FRAME_MS);
}

describe('the mouse', () => {
  const onPower = () => mouse(power);
  const onNode = (id) => () => mouse(() => option(id));
  const landed = () => vi.advanceTimersByTimeAsync(CONNECT_MS);
  const keys = (...names) => async () => {
    for (const name of names) {
      key(document.activeElement, name, name === 'Tab' ? { code: 'Tab' } : {});
      await vi.advanceTimersByTimeAsync(FRAME_MS);
    }
  };
  const tunnelCalls = (bridge) =>
    bridge.calls
      .filter((call) => call.name === 'connect_vpn' || call.name === 'disconnect_vpn')
      .map((call) => (call.args ? `${call.name} ${call.args.serverId}` : call.name));

  // Each path: its steps, one after the other, and the tunnel calls they must make, in order.
  it.each([
    ['the control alone', [onPower], ['connect_vpn nd-de-01']],
    ['a row, then the control', [onNode('nd-jp-01'), landed, onPower], ['connect_vpn nd-jp-01', 'disconnect_vpn']],
    [
      'two rows, then the control',
      [onNode('nd-jp-01'), landed, onNode('nd-hk-01'), landed, onPower],
      ['connect_vpn nd-jp-01', 'connect_vpn nd-hk-01', 'disconnect_vpn'],
    ],
    ['a row while connected', [onPower, landed, onNode('nd-sg-01')], ['connect_vpn nd-de-01', 'connect_vpn nd-sg-01']],
    [
      'a node connected by keyboard, then the control',
      [keys('Tab', 'ArrowDown', 'Enter'), landed, onPower],
      ['connect_vpn nd-jp-01', 'disconnect_vpn'],
    ],
    ['a double click on the control', [onPower, onPower], ['connect_vpn nd-de-01']],
    ['a double click on a row', [onNode('nd-hk-01'), onNode('nd-hk-01')], ['connect_vpn nd-hk-01']],
    ['a click as a connect lands', [onPower, () => vi.advanceTimersByTimeAsync(CONNECT_MS - PRESS_MS), onPower], ['connect_vpn nd-de-01', 'disconnect_vpn']],
    ['a click on a dimmed row during a connect', [onPower, onNode('nd-sg-01'), landed], ['connect_vpn nd-de-01']],
  ])('%s', async (_, steps, expected) => {
    const bridge = await open();
    for (const step of steps) await step();
    await landed();
    expect(tunnelCalls(bridge)).toEqual(expected);
  });

  // What the control under the pointer reads may change while the button is down: a latency
  // arrives, a connect lands. The press and the release still fall on one element.
  it.each([
    ['a latency arriving', onNode('nd-hk-01'), false, 'connect_vpn nd-hk-01'],
    ['a connect landing', onPower, true, 'disconnect_vpn'],
  ])('a click held while %s acts', async (_, press, connectFirst, expected) => {
    const bridge = createFakeBridge();
    // The pings answer only when the test says so.
    const invoke = bridge.invoke;
    const pings = [];
    bridge.invoke = (name, args) =>
      name === 'ping_server' ? new Promise((done) => pings.push(() => done(invoke(name, args)))) : invoke(name, args);
    await open(bridge);
    if (connectFirst) {
      power().click();
      await vi.advanceTimersByTimeAsync(CONNECT_MS / 2);
    }
    const pressedOn = press === onPower ? power : () => option('nd-hk-01');
    const before = pressedOn();
    await mouse(pressedOn, {
      whileDown: async () => {
        for (const ping of pings.splice(0)) ping();
        await vi.advanceTimersByTimeAsync(CONNECT_MS);
        expect(pressedOn()).toBe(before);
      },
    });
    await landed();
    expect(tunnelCalls(bridge).at(-1)).toBe(expected);
    // Once the click is handled, the control under focus reads as it now is: a fresh element.
    expect(document.activeElement).not.toBe(before);
    expect(document.activeElement.id).toBe(before.id);
  });

  // The development build's menu takes the right button's release: the page sees only the press.
  it.each([
    ['released on the page', () => mouse(() => option('nd-hk-01'), { button: 2 })],
    [
      'released on the engine’s menu',
      async () => {
        option('nd-hk-01').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 2 }));
        option('nd-hk-01').focus();
        await vi.advanceTimersByTimeAsync(FRAME_MS);
      },
    ],
  ])('a right click %s neither connects nor keeps the next click from acting', async (_, rightClick) => {
    const bridge = await open();
    await rightClick();
    expect(tunnelCalls(bridge)).toEqual([]);
    await onPower();
    await landed();
    expect(tunnelCalls(bridge)).toEqual(['connect_vpn nd-hk-01']);
  });
});

describe('keyboard', () => {
  it('the big control has the focus as soon as the page is up', async () => {
    await open();
    expect(document.activeElement).toBe(power());
  });

  const tab = { key: 'Tab', code: 'Tab' };
  // WebKitGTK reports Shift+Tab's key as "Unidentified".
  const shiftTab = { key: 'Unidentified', code: 'Tab', shiftKey: true };
  it.each([
    ['Tab from the big control', 'power', [tab], 'node-nd-de-01'],
    ['Tab twice comes round', 'power', [tab, tab], 'power'],
    ['Tab round many times', 'power', Array(7).fill(tab), 'node-nd-de-01'],
    ['Shift+Tab from the big control wraps to the list', 'power', [shiftTab], 'node-nd-de-01'],
    ['Shift+Tab from the list', 'node-nd-de-01', [shiftTab], 'power'],
    ['Tab with nothing focused starts at the big control', null, [tab], 'power'],
    ['Shift+Tab with nothing focused starts at the list', null, [shiftTab], 'node-nd-de-01'],
  ])('%s', async (_, from, presses, expected) => {
    await open();
    if (from) document.getElementById(from).focus();
    else document.activeElement.blur();
    for (const press of presses) {
      const target = document.activeElement ?? document.body;
      expect(key(target, press.key, press)).toBe(false); // taken: the window never gets it
    }
    expect(document.activeElement.id).toBe(expected);
  });

  it('Tab comes back to the node last moved to', async () => {
    await open();
    option('nd-de-01').focus();
    key(document.activeElement, 'End');
    key(document.activeElement, 'Tab', tab);
    key(document.activeElement, 'Tab', tab);
    expect(document.activeElement.id).toBe('node-nd-sg-01');
  });

  it('a Tab right after an arrow is not undone when the arrow’s focus lands', async () => {
    await open();
    option('nd-de-01').focus();
    key(document.activeElement, 'ArrowDown');
    key(document.activeElement, 'Tab', tab);
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement).toBe(power());
  });

  it('Ctrl+Tab and Alt+Tab are left to the desktop', async () => {
    await open();
    expect(key(power(), 'Tab', { ...tab, ctrlKey: true })).toBe(true);
    expect(key(power(), 'Tab', { ...tab, altKey: true })).toBe(true);
  });

  it.each(['Enter', ' '])('a held %j on a node is one action', async (name) => {
    const bridge = await open();
    option('nd-hk-01').focus();
    for (let repeat = 0; repeat < 5; repeat++) key(document.activeElement, name, { repeat: true });
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.countOf('connect_vpn')).toBe(0);
    key(document.activeElement, name);
    for (let repeat = 0; repeat < 20; repeat++) {
      key(document.activeElement, name, { repeat: true });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(bridge.countOf('connect_vpn')).toBe(1);
  });

  it('moving through the list selects the node the big control would connect to', async () => {
    await open();
    option('nd-de-01').focus();
    key(document.activeElement, 'ArrowDown');
    // The selection moves at once, before the focus.
    expect(options().map((o) => o.getAttribute('aria-selected'))).toEqual(['false', 'true', 'false', 'false']);
    expect(document.activeElement.id).toBe('node-nd-de-01');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement.id).toBe('node-nd-jp-01');
    expect(text('status-detail')).toBe('Serveur choisi\u00a0: Tokyo CN2 GIA');
    power().click();
    await vi.advanceTimersByTimeAsync(0);
    // While a call runs, the keys move neither the focus nor the node being connected to: the
    // ring and the selection still agree once it has landed.
    option('nd-jp-01').focus();
    for (const name of ['ArrowDown', 'ArrowDown', 'End', 'ArrowUp']) key(document.activeElement, name);
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(document.activeElement.id).toBe('node-nd-jp-01');
    expect(text('status-line')).toBe('Connexion à Tokyo CN2 GIA…');
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(text('status-line')).toBe('Connecté à Tokyo CN2 GIA');
    expect(document.activeElement.id).toBe('node-nd-jp-01');
    expect(options().map((o) => o.getAttribute('aria-selected'))).toEqual(['false', 'true', 'false', 'false']);
  });
});

// French typography: a no-break space before double punctuation, one apostrophe (’).
describe('typography', () => {
  const breakingSpaceBefore = / [:;!?»]/;
  function readings() {
    return [document.body.textContent, ...[...document.querySelectorAll('[aria-label]')].map((e) => e.getAttribute('aria-label'))];
  }

  it('the markup', () => {
    expect(html).not.toMatch(/>[^<]*'[^<]*</);
    expect(html).not.toMatch(/>[^<]*( [:;!?])[^<]*</);
  });

  it('every text the page shows or reads out, in every state', async () => {
    const bridge = await open();
    const seen = [readings()];
    option('nd-de-01').click();
    seen.push(readings());
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    seen.push(readings());
    bridge.failNext('disconnect_vpn', 'Serveur non trouvé');
    power().click();
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    seen.push(readings());
    power().click();
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    seen.push(readings());
    for (const text of seen.flat()) {
      expect(text).not.toContain("'");
      expect(text).not.toMatch(breakingSpaceBefore);
    }
    expect(seen.flat().join()).toContain('Serveur choisi\u00a0: Nuremberg Direct (POC)');
  });
});

// Orca 48 leaves out a description that it takes for a repeat of the name (see orca-redundancy.js):
// whatever the node, what it says of the focused control must carry the tunnel's news, and the
// node's name once.
describe('the tunnel’s news survives Orca 48’s cut of repeated descriptions', () => {
  it.each([
    // difflib's own figures (Python 3.11), for the measure itself.
    ['abcd', 'bcda', 0.75],
    ['Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé, Actif', 'Connecté à Nuremberg Direct (POC) Nuremberg, Allemagne 32 ms', 0.75],
    ['Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif', 'Connecté à Tokyo CN2 GIA Tokyo, Japon 28 ms', 0.67],
    ['Hong Kong Latency Edge, Hong Kong, SAR, 18 ms, Actif', 'Connecté à Hong Kong Latency Edge Hong Kong, SAR 18 ms', 0.81],
    ['Se déconnecter, Connecté à Tokyo CN2 GIA', 'Tokyo, Japon 28 ms', 0.31],
  ])('similarity of %j and %j is %d, as difflib has it', (a, b, ratio) => {
    expect(similarity(a, b)).toBe(ratio);
  });

  // The description as WebKit hands it over: the texts it refers to, without their hidden parts,
  // one space apart.
  function description(element) {
    const texts = (element.getAttribute('aria-describedby') ?? '').split(' ').filter(Boolean).map((id) => {
      const copy = document.getElementById(id).cloneNode(true);
      for (const hidden of copy.querySelectorAll('[aria-hidden="true"]')) hidden.remove();
      return copy.textContent;
    });
    return texts.join(' ').split(/\s+/).filter(Boolean).join(' ');
  }

  // What Orca 48 says of the focused control, and its name (all a braille line shows).
  function said() {
    const element = document.activeElement;
    const name = element.getAttribute('aria-label') ?? element.textContent.trim();
    const told = description(element);
    return { name, heard: redundant(name, told) ? name : `${name} ${told}` };
  }

  const NODES = [
    ['nd-de-01', 'Nuremberg Direct (POC)'],
    ['nd-jp-01', 'Tokyo CN2 GIA'],
    ['nd-hk-01', 'Hong Kong Latency Edge'],
    ['nd-sg-01', 'Singapour Diversité'],
  ];
  const times = (text, part) => text.split(part).length - 1;

  it.each(NODES)('Enter on %s (%s): the connect, its landing and the big control', async (id, name) => {
    await open();
    option(id).focus();
    const seen = [];
    const look = (step) => {
      const { name: shown, heard } = said();
      seen.push([step, document.activeElement.id, times(shown, name), times(heard, name), heard.includes(news[step])]);
    };
    const news = { connecting: 'Connexion en cours', connected: 'Connecté', control: `Connecté à ${name}`, disconnecting: 'Déconnexion…' };
    key(document.activeElement, 'Enter');
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    look('connecting');
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    look('connected');
    key(document.activeElement, 'Unidentified', { code: 'Tab', shiftKey: true });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    look('control');
    power().click();
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    look('disconnecting');
    // Each step: the focused control, the node's name once on the line and once in the speech, and
    // the news heard.
    expect(seen).toEqual([
      ['connecting', `node-${id}`, 1, 1, true],
      ['connected', `node-${id}`, 1, 1, true],
      ['control', 'power', 1, 1, true],
      ['disconnecting', 'power', 0, 0, true],
    ]);
  });

  it.each(NODES)('a failed connect on %s (%s) is heard on the row and on the big control', async (id, name) => {
    const bridge = await open();
    option(id).focus();
    bridge.failNext('connect_vpn', 'Serveur non trouvé');
    key(document.activeElement, 'Enter');
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    const row = said();
    key(document.activeElement, 'Tab', { code: 'Tab' });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    const control = said();
    expect([times(row.name, name), times(row.heard, name), row.name.includes('Échec de la connexion'), row.heard.includes('Serveur non trouvé')]).toEqual([1, 1, true, true]);
    expect([control.name, control.heard.includes('Serveur non trouvé')]).toEqual(['Réessayer, Échec de la connexion', true]);
  });
});

describe('coming back to the window', () => {
  // The window's focus event: another window had the keyboard, and gives it back.
  const windowFocused = () => window.dispatchEvent(new FocusEvent('focus'));

  it.each([
    ['the big control', () => {}],
    ['a node', () => option('nd-hk-01').focus()],
  ])('hands %s, focused, to a screen reader afresh, reading as it did', async (_, focus) => {
    await open();
    await vi.advanceTimersByTimeAsync(2 * RENEW_GAP_MS);
    focus();
    await vi.advanceTimersByTimeAsync(RENEW_GAP_MS);
    const left = document.activeElement;
    const read = reading(left);
    windowFocused();
    expect(document.activeElement).not.toBe(left);
    expect(document.activeElement.id).toBe(left.id);
    expect(left.isConnected).toBe(false);
    expect(reading(document.activeElement)).toEqual(read);
  });

  it('keeps every control as it was without a screen reader', async () => {
    await open(createFakeBridge(), { screenReaderOn: () => false });
    await vi.advanceTimersByTimeAsync(2 * RENEW_GAP_MS);
    const left = document.activeElement;
    windowFocused();
    expect(document.activeElement).toBe(left);
  });
});

describe('without the native bridge', () => {
  it('the entry script shows a message instead of throwing', async () => {
    vi.resetModules();
    await import('../../src/main.js');
    await vi.advanceTimersByTimeAsync(0);
    expect(text('alert')).toBe(BRIDGE_MISSING);
    expect(text('power-label')).toBe('Indisponible');
    expect(power().getAttribute('aria-disabled')).toBe('true');
  });
});
