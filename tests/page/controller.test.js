import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_MISSING, controlView, createController } from '../../src/controller.js';
import { CONNECT_MS, DISCONNECT_MS, NODES, createFakeBridge } from './fake-bridge.js';

const POISONED = 'poisoned lock: another task failed inside';
const MISSING_ID = 'invalid args `serverId` for command `connect_vpn`: command connect_vpn missing required key serverId';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Lets every promise chain run to its end without moving the clock.
const flush = () => vi.advanceTimersByTimeAsync(0);

async function started(bridge = createFakeBridge()) {
  const controller = createController(bridge);
  await controller.start();
  return { bridge, controller, view: () => controlView(controller.getState()) };
}

async function connectedTo(id) {
  const setup = await started();
  setup.controller.choose(id);
  await vi.advanceTimersByTimeAsync(CONNECT_MS);
  expect(setup.view().mode).toBe('connected');
  return setup;
}

describe('loading', () => {
  it('shows the nodes, the quota and the measured latencies', async () => {
    const { controller, bridge, view } = await started();
    const state = controller.getState();
    expect(state.servers.map((n) => n.id)).toEqual(NODES.map((n) => n.id));
    expect(state.status).toMatchObject({ is_connected: false, quota_used_gb: 42.8, quota_total_gb: 300 });
    expect(state.latency).toEqual({
      'nd-de-01': { ms: 32 },
      'nd-jp-01': { ms: 28 },
      'nd-hk-01': { ms: 18 },
      'nd-sg-01': { ms: 35 },
    });
    expect(bridge.countOf('ping_server')).toBe(NODES.length);
    expect(view()).toEqual({ mode: 'disconnected', action: 'connect' });
  });

  const node = (id, is_recommended) => ({ ...NODES[0], id, name: id, is_recommended });
  it.each([
    ['the first recommended node', NODES, 'nd-de-01'],
    ['a recommended node after others', [node('a', false), node('b', true), node('c', true)], 'b'],
    ['the first node when none is recommended', [node('a', false), node('b', false)], 'a'],
  ])('selects %s by default', async (_, nodes, expected) => {
    const { controller } = await started(createFakeBridge({ nodes }));
    expect(controller.getState().selectedId).toBe(expected);
  });

  it('selects the active node when the tunnel is already up', async () => {
    const bridge = createFakeBridge();
    const pending = bridge.invoke('connect_vpn', { serverId: 'nd-hk-01' });
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    await pending;
    const { controller, view } = await started(bridge);
    expect(controller.getState().selectedId).toBe('nd-hk-01');
    expect(view()).toEqual({ mode: 'connected', action: 'disconnect' });
  });
});

describe('connect and disconnect', () => {
  it('connects to the default node after the native wait', async () => {
    const { controller, view } = await started();
    controller.press();
    await flush();
    expect(view()).toEqual({ mode: 'connecting', action: null });
    await vi.advanceTimersByTimeAsync(CONNECT_MS - 1);
    expect(view().mode).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    const { status } = controller.getState();
    expect(view()).toEqual({ mode: 'connected', action: 'disconnect' });
    expect(status.active_server.id).toBe('nd-de-01');
    expect(status.current_latency_ms).toBe(32);
  });

  it('disconnects after the native wait', async () => {
    const { controller, view, bridge } = await connectedTo('nd-jp-01');
    controller.press();
    await flush();
    expect(view()).toEqual({ mode: 'disconnecting', action: null });
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS - 1);
    expect(view().mode).toBe('disconnecting');
    await vi.advanceTimersByTimeAsync(1);
    expect(view()).toEqual({ mode: 'disconnected', action: 'connect' });
    expect(bridge.status().is_connected).toBe(false);
  });

  it('choosing another node while connected switches without a disconnect', async () => {
    const { controller, bridge } = await connectedTo('nd-de-01');
    controller.choose('nd-sg-01');
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(controller.getState().status.active_server.id).toBe('nd-sg-01');
    expect(controller.getState().selectedId).toBe('nd-sg-01');
    expect(bridge.countOf('disconnect_vpn')).toBe(0);
  });

  it('choosing the node already in use makes no call', async () => {
    const { controller, bridge } = await connectedTo('nd-jp-01');
    const before = bridge.calls.length;
    await controller.choose('nd-jp-01');
    expect(bridge.calls.length).toBe(before);
  });

  it('reads the status back after each call', async () => {
    const { controller, bridge } = await started();
    controller.press();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    const names = bridge.calls.map((c) => c.name);
    expect(names.slice(names.indexOf('connect_vpn'))).toEqual(['connect_vpn', 'get_vpn_status']);
  });
});

describe('calls are never fired twice while one runs', () => {
  it.each([
    ['a double press', (c) => [c.press(), c.press()]],
    ['a press then a node choice', (c) => [c.press(), c.choose('nd-hk-01')]],
    ['two node choices', (c) => [c.choose('nd-hk-01'), c.choose('nd-jp-01')]],
  ])('%s starts one connect', async (_, act) => {
    const { controller, bridge } = await started();
    act(controller);
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.countOf('connect_vpn')).toBe(1);
  });

  it('a double press while connected starts one disconnect', async () => {
    const { controller, bridge } = await connectedTo('nd-de-01');
    controller.press();
    controller.press();
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    expect(bridge.countOf('disconnect_vpn')).toBe(1);
  });
});

describe('selecting a node without connecting', () => {
  it('changes the node the big control connects to, and nothing else', async () => {
    const { controller, bridge } = await started();
    controller.select('nd-sg-01');
    expect(controller.getState().selectedId).toBe('nd-sg-01');
    await flush();
    expect(bridge.countOf('connect_vpn')).toBe(0);
    controller.press();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(bridge.status().active_server.id).toBe('nd-sg-01');
  });

  it.each([
    ['an unknown node', (c) => c.select('nd-xx-99'), 'nd-de-01'],
    ['a node while a connect runs', (c) => (c.press(), c.select('nd-sg-01')), 'nd-de-01'],
  ])('ignores %s', async (_, act, expected) => {
    const { controller } = await started();
    act(controller);
    expect(controller.getState().selectedId).toBe(expected);
  });

  it.each([
    ['a failed connect’s message, which was about the node left', 'connect_vpn', null],
    ['a failed disconnect’s message', 'disconnect_vpn', 'poisoned'],
  ])('drops %s', async (_, command, left) => {
    const { controller, bridge } = await connectedTo('nd-de-01');
    bridge.failNext(command, 'poisoned');
    if (command === 'connect_vpn') controller.choose('nd-hk-01');
    else controller.press();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(controller.getState().error.message).toBe('poisoned');
    controller.select('nd-sg-01');
    expect(controller.getState().error?.message ?? null).toBe(left);
  });
});

describe('rejections show a message and leave the control usable', () => {
  const cases = [
    {
      what: 'a connect the native side refuses',
      arrange: (b) => b.failNext('connect_vpn', 'Serveur non trouvé'),
      act: (c) => c.press(),
      message: 'Serveur non trouvé',
      view: { mode: 'error', action: 'connect' },
    },
    {
      what: 'a connect with bad arguments',
      arrange: (b) => b.failNext('connect_vpn', MISSING_ID),
      act: (c) => c.press(),
      message: MISSING_ID,
      view: { mode: 'error', action: 'connect' },
    },
    {
      what: 'a command the native side lacks',
      arrange: (b) => b.failNext('connect_vpn', 'Command connect_vpn not found'),
      act: (c) => c.press(),
      message: 'Command connect_vpn not found',
      view: { mode: 'error', action: 'connect' },
    },
    {
      what: 'a status read-back after a good connect',
      arrange: (b) => b.failNext('get_vpn_status', POISONED),
      act: (c) => c.press(),
      message: POISONED,
      view: { mode: 'connected', action: 'disconnect' },
    },
  ];

  it.each(cases)('$what', async ({ arrange, act, message, view: expected }) => {
    const { controller, bridge, view } = await started();
    arrange(bridge);
    act(controller);
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(controller.getState().error.message).toBe(message);
    expect(view()).toEqual(expected);
    // The control still works: its offered action goes through this time.
    controller.press();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(controller.getState().error).toBeNull();
    expect(controller.getState().status).toEqual(bridge.status());
  });

  it('a node the native side does not know is reported, and another can be chosen', async () => {
    const { controller, bridge, view } = await started();
    controller.choose('nd-xx-99');
    await flush();
    expect(controller.getState().error.message).toBe('Serveur non trouvé');
    expect(view()).toEqual({ mode: 'error', action: 'connect' });
    controller.choose('nd-hk-01');
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    expect(controller.getState().error).toBeNull();
    expect(bridge.status().active_server.id).toBe('nd-hk-01');
  });

  it('a failed disconnect keeps the tunnel shown as up and offers to retry', async () => {
    const { controller, bridge, view } = await connectedTo('nd-de-01');
    bridge.failNext('disconnect_vpn', POISONED);
    controller.press();
    await flush();
    expect(controller.getState().error.message).toBe(POISONED);
    expect(view()).toEqual({ mode: 'error', action: 'disconnect' });
    controller.press();
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    expect(view()).toEqual({ mode: 'disconnected', action: 'connect' });
  });

  it('a failed node list offers to load again', async () => {
    const bridge = createFakeBridge();
    bridge.failNext('get_servers', POISONED);
    const { controller, view } = await started(bridge);
    expect(controller.getState().error.message).toBe(POISONED);
    expect(view()).toEqual({ mode: 'error', action: 'reload' });
    await controller.press();
    expect(controller.getState().servers).toHaveLength(NODES.length);
    expect(view()).toEqual({ mode: 'disconnected', action: 'connect' });
  });

  it('a failed status read at start still lets the user connect', async () => {
    const bridge = createFakeBridge();
    bridge.failNext('get_vpn_status', POISONED);
    const { controller, view } = await started(bridge);
    expect(controller.getState().error.message).toBe(POISONED);
    expect(view()).toEqual({ mode: 'disconnected', action: 'connect' });
  });

  it('a failed ping marks that node only', async () => {
    const bridge = createFakeBridge();
    bridge.failNext('ping_server', 'Serveur introuvable');
    const { controller, view } = await started(bridge);
    const { latency, error } = controller.getState();
    expect(latency['nd-de-01']).toEqual({ error: 'Serveur introuvable' });
    expect(latency['nd-jp-01']).toEqual({ ms: 28 });
    expect(error.message).toBe('Serveur introuvable');
    expect(view().mode).toBe('disconnected');
  });

  it.each([
    ['an Error object', new Error('boom'), 'boom'],
    ['an empty string', '', 'Erreur inconnue'],
    ['null', null, 'Erreur inconnue'],
  ])('a rejection with %s still reads well', async (_, reason, text) => {
    const { controller, bridge } = await started();
    bridge.failNext('connect_vpn', reason);
    controller.press();
    await flush();
    expect(controller.getState().error.message).toBe(text);
    expect(controlView(controller.getState()).action).toBe('connect');
  });

  it('a bridge that throws instead of rejecting is handled the same way', async () => {
    const bridge = createFakeBridge();
    const invoke = bridge.invoke;
    bridge.invoke = (name, args) => {
      if (name === 'connect_vpn') throw 'Serveur non trouvé';
      return invoke(name, args);
    };
    const { controller, view } = await started(bridge);
    await controller.press();
    expect(controller.getState().error.message).toBe('Serveur non trouvé');
    expect(view()).toEqual({ mode: 'error', action: 'connect' });
  });
});

describe('a disconnect racing a connect', () => {
  // Another caller starts a connect; the page disconnects `offset` ms later.
  // Under 250 ms the connect lands last and the tunnel stays up.
  it.each([
    [0, true],
    [100, true],
    [249, true],
    [250, false],
    [400, false],
  ])('disconnect %i ms after a connect ends with the tunnel up: %s', async (offset, up) => {
    const { controller, bridge } = await connectedTo('nd-de-01');
    bridge.invoke('connect_vpn', { serverId: 'nd-jp-01' });
    await vi.advanceTimersByTimeAsync(offset);
    controller.press();
    await vi.advanceTimersByTimeAsync(CONNECT_MS + DISCONNECT_MS);
    expect(bridge.status().is_connected).toBe(up);
    expect(controller.getState().status).toEqual(bridge.status());
    expect(controlView(controller.getState()).mode).toBe(up ? 'connected' : 'disconnected');
  });

  it('the late connect shows as soon as it lands, from its status event', async () => {
    const { controller, bridge } = await connectedTo('nd-de-01');
    bridge.invoke('connect_vpn', { serverId: 'nd-jp-01' });
    await vi.advanceTimersByTimeAsync(100);
    controller.press();
    await vi.advanceTimersByTimeAsync(DISCONNECT_MS);
    // The disconnect answered first: for now the tunnel really is down.
    expect(controller.getState().status.is_connected).toBe(false);
    await vi.advanceTimersByTimeAsync(CONNECT_MS - 100 - DISCONNECT_MS);
    expect(controller.getState().status.active_server.id).toBe('nd-jp-01');
  });
});

describe('without the native bridge', () => {
  it.each([
    ['missing', undefined],
    ['without invoke', {}],
  ])('a bridge %s gives a clear message and no call', async (_, bridge) => {
    const controller = createController(bridge);
    await controller.start();
    await controller.press();
    await controller.choose('nd-de-01');
    expect(controller.getState().error.message).toBe(BRIDGE_MISSING);
    expect(controlView(controller.getState())).toEqual({ mode: 'unavailable', action: null });
  });
});

describe('changes the page did not make arrive as events', () => {
  // A page loaded while a transition runs (a reload, a process death, a page edit under the dev
  // server) shows the last true state, then the tunnel as it lands.
  it.each([
    ['a connect', null, 'nd-hk-01', CONNECT_MS, 'disconnected', 'connected'],
    ['a disconnect', 'nd-jp-01', null, DISCONNECT_MS, 'connected', 'disconnected'],
  ])('a page loaded during %s shows the truth once it lands', async (_, before, target, wait, first, last) => {
    const bridge = createFakeBridge();
    if (before) {
      bridge.invoke('connect_vpn', { serverId: before });
      await vi.advanceTimersByTimeAsync(CONNECT_MS);
    }
    if (target) bridge.invoke('connect_vpn', { serverId: target });
    else bridge.invoke('disconnect_vpn');
    await vi.advanceTimersByTimeAsync(wait / 2);

    const { controller, view } = await started(bridge);
    expect(view().mode).toBe(first);
    await vi.advanceTimersByTimeAsync(wait);
    expect(view().mode).toBe(last);
    expect(controller.getState().status).toEqual(bridge.status());
    if (target) expect(controller.getState().selectedId).toBe(target);
  });

  // The read is answered before the connect lands, but the page applies it only once the node
  // list has come too, after the event: the older answer must not undo the event.
  it('a status read answered before an event is not applied after it', async () => {
    const fake = createFakeBridge();
    let releaseServers;
    const bridge = {
      ...fake,
      invoke(name, args) {
        if (name !== 'get_servers' || releaseServers) return fake.invoke(name, args);
        return new Promise((resolve) => (releaseServers = () => resolve(fake.invoke(name, args))));
      },
    };
    fake.invoke('connect_vpn', { serverId: 'nd-sg-01' });
    const controller = createController(bridge);
    const loading = controller.start();
    await vi.advanceTimersByTimeAsync(CONNECT_MS);
    releaseServers();
    await loading;
    expect(controller.getState().status.active_server.id).toBe('nd-sg-01');
    expect(controlView(controller.getState()).mode).toBe('connected');
  });

  it('the page stops listening when disposed', async () => {
    const { controller, bridge } = await started();
    expect(bridge.listenerCount('vpn_status')).toBe(1);
    controller.dispose();
    expect(bridge.listenerCount('vpn_status')).toBe(0);
  });
});
