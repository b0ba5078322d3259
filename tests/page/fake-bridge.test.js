// The page tests are only as good as this stand-in: check it keeps the
// native contract (answers, bare string rejections, waits, overlap order).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CONNECT_MS, DISCONNECT_MS, createFakeBridge } from './fake-bridge.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Settles `promise` and reports when, on the fake clock, it did.
function track(promise) {
  const start = Date.now();
  const outcome = { settled: false };
  promise.then(
    (value) => Object.assign(outcome, { settled: true, value, at: Date.now() - start }),
    (reason) => Object.assign(outcome, { settled: true, reason, at: Date.now() - start }),
  );
  return outcome;
}

describe('answers', () => {
  it('lists the four nodes in order with their fields', async () => {
    const nodes = await createFakeBridge().invoke('get_servers');
    expect(nodes.map((n) => [n.id, n.port, n.latency_ms, n.is_recommended])).toEqual([
      ['nd-de-01', 8443, 32, true],
      ['nd-jp-01', 443, 28, true],
      ['nd-hk-01', 443, 18, false],
      ['nd-sg-01', 443, 35, false],
    ]);
    expect(new Set(nodes.map((n) => n.ip)).size).toBe(4);
  });

  it('reports a disconnected tunnel at first', async () => {
    expect(await createFakeBridge().invoke('get_vpn_status')).toEqual({
      is_connected: false,
      active_server: null,
      current_latency_ms: 0,
      quota_used_gb: 42.8,
      quota_total_gb: 300.0,
      routing_mode: 'Dev Registries (GitHub, npm, PyPI)',
    });
  });

  it.each([
    ['connect_vpn', { serverId: 'nd-jp-01' }, CONNECT_MS, true],
    ['disconnect_vpn', undefined, DISCONNECT_MS, false],
  ])('%s answers after its wait with the new status', async (name, args, wait, up) => {
    const outcome = track(createFakeBridge().invoke(name, args));
    await vi.advanceTimersByTimeAsync(wait - 1);
    expect(outcome.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome.at).toBe(wait);
    expect(outcome.value.is_connected).toBe(up);
  });

  it('a connected status carries the node and its latency', async () => {
    const outcome = track(createFakeBridge().invoke('connect_vpn', { serverId: 'nd-hk-01' }));
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(outcome.value.active_server.id).toBe('nd-hk-01');
    expect(outcome.value.current_latency_ms).toBe(18);
  });

  it('ping answers at once with the stored latency', async () => {
    const outcome = track(createFakeBridge().invoke('ping_server', { serverId: 'nd-sg-01' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(outcome).toMatchObject({ value: 35, at: 0 });
  });
});

describe('rejections are bare strings', () => {
  it.each([
    ['ping_server', { serverId: 'nope' }, 'Serveur introuvable'],
    ['connect_vpn', { serverId: 'nope' }, 'Serveur non trouvé'],
    ['connect_vpn', {}, 'invalid args `serverId` for command `connect_vpn`: command connect_vpn missing required key serverId'],
    ['ping_server', undefined, 'invalid args `serverId` for command `ping_server`: command ping_server missing required key serverId'],
    ['xyz', undefined, 'Command xyz not found'],
  ])('%s %o rejects at once with the text', async (name, args, text) => {
    const outcome = track(createFakeBridge().invoke(name, args));
    await vi.advanceTimersByTimeAsync(0);
    expect(outcome).toMatchObject({ reason: text, at: 0 });
  });
});

describe('no state check before acting', () => {
  it('disconnecting while disconnected still waits and succeeds', async () => {
    const outcome = track(createFakeBridge().invoke('disconnect_vpn'));
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    expect(outcome).toMatchObject({ at: DISCONNECT_MS, value: { is_connected: false } });
  });

  it('connecting while connected switches directly', async () => {
    const bridge = createFakeBridge();
    bridge.invoke('connect_vpn', { serverId: 'nd-de-01' });
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    bridge.invoke('connect_vpn', { serverId: 'nd-sg-01' });
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.status().active_server.id).toBe('nd-sg-01');
  });

  it.each([
    [0, true],
    [249, true],
    [250, false],
  ])('a disconnect %i ms after a connect leaves the tunnel up: %s', async (offset, up) => {
    const bridge = createFakeBridge();
    const connect = track(bridge.invoke('connect_vpn', { serverId: 'nd-jp-01' }));
    await vi.advanceTimersByTimeAsync(offset);
    const disconnect = track(bridge.invoke('disconnect_vpn'));
    await vi.advanceTimersByTimeAsync(CONNECT_MS + DISCONNECT_MS);
    expect(disconnect.at + offset).toBeLessThanOrEqual(connect.at);
    expect(disconnect.value.is_connected).toBe(false);
    expect(bridge.status().is_connected).toBe(up);
  });
});
