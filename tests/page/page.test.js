// @vitest-environment jsdom
// The real markup of index.html, wired by the real view, driven by clicks and keys.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_MISSING } from '../../src/controller.js';
import { mountPage } from '../../src/view.js';
import { CONNECT_MS, DISCONNECT_MS, createFakeBridge } from './fake-bridge.js';

const here = dirname(fileURLToPath(import.meta.url));
const html = readFileSync(join(here, '../../src/index.html'), 'utf8');
const body = /<body>([\s\S]*)<\/body>/.exec(html)[1];

let controller;

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = body;
});

afterEach(() => {
  controller?.dispose();
  controller = undefined;
  delete window.bridge;
  vi.useRealTimers();
});

async function open(bridge = createFakeBridge()) {
  controller = mountPage(document, bridge);
  await vi.advanceTimersByTimeAsync(0);
  return bridge;
}

const power = () => document.getElementById('power');
const text = (id) => document.getElementById(id).textContent.trim();
const options = () => [...document.querySelectorAll('#server-list [role="option"]')];
const option = (id) => document.getElementById(`node-${id}`);
const key = (target, name) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));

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
  it('a click connects to that node, and another click switches', async () => {
    const bridge = await open();
    option('nd-hk-01').click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.status().active_server.id).toBe('nd-hk-01');
    expect(option('nd-hk-01').getAttribute('aria-selected')).toBe('true');
    expect(option('nd-hk-01').getAttribute('aria-label')).toBe('Hong Kong Latency Edge, Hong Kong, SAR, 18 ms, Actif');
    option('nd-jp-01').click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.status().active_server.id).toBe('nd-jp-01');
    expect(text('status-line')).toBe('Connecté à Tokyo CN2 GIA');
    expect(option('nd-jp-01').getAttribute('aria-label')).toBe('Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif');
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
    option('nd-sg-01').click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.countOf('connect_vpn')).toBe(1);
    expect(bridge.status().active_server.id).toBe('nd-de-01');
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

  it('the big control is described by the current status and its detail', async () => {
    await open();
    power().click();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    const described = power().getAttribute('aria-describedby').split(' ');
    expect(described.map((id) => document.getElementById(id)?.textContent)).toEqual([
      'Connecté à Nuremberg Direct (POC)',
      'Nuremberg, Allemagne · 32 ms',
    ]);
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
