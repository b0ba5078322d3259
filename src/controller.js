// The page's state machine. It owns every call to the native bridge and knows
// nothing of the DOM, so the view can stay a plain function of the state.

export const BRIDGE_MISSING =
  'Passerelle native absente\u00a0: ouvrez Qelvar depuis l’application de bureau.';

const BUSY_PHASES = new Set(['loading', 'connecting', 'disconnecting']);

export function isBusy(state) {
  return BUSY_PHASES.has(state.phase);
}

export function isConnected(state) {
  return Boolean(state.status?.is_connected);
}

export function selectedNode(state) {
  return state.servers.find((node) => node.id === state.selectedId) ?? null;
}

export function activeNode(state) {
  return isConnected(state) ? state.status.active_server ?? null : null;
}

// What the big control shows, and what pressing it would do.
export function controlView(state) {
  if (state.bridgeMissing) return { mode: 'unavailable', action: null };
  if (state.phase === 'loading') return { mode: 'loading', action: null };
  if (state.phase === 'connecting') return { mode: 'connecting', action: null };
  if (state.phase === 'disconnecting') return { mode: 'disconnecting', action: null };
  const failed = state.error && ['load', 'connect', 'disconnect'].includes(state.error.during);
  if (!state.loaded) return { mode: 'error', action: 'reload' };
  const action = isConnected(state) ? 'disconnect' : 'connect';
  if (failed) return { mode: 'error', action };
  return { mode: isConnected(state) ? 'connected' : 'disconnected', action };
}

// Rejections are bare strings by contract; anything else still has to read well.
export function errorText(reason) {
  if (typeof reason === 'string') return reason.trim() || 'Erreur inconnue';
  if (reason && typeof reason.message === 'string' && reason.message) return reason.message;
  return 'Erreur inconnue';
}

function defaultSelection(servers, status, previous) {
  if (status?.is_connected && status.active_server) return status.active_server.id;
  if (servers.some((node) => node.id === previous)) return previous;
  return (servers.find((node) => node.is_recommended) ?? servers[0])?.id ?? null;
}

export const STATUS_EVENT = 'vpn_status';

// The node chosen last, kept for the window's session: the window reloads the page after its web
// process dies, and from its error page, and the user's choice must not fall back to the first
// node then. Session storage outlives the page's process and ends with the window.
const CHOSEN_KEY = 'qelvar.chosen-node';

// Where storage is refused to this origin (reading sessionStorage throws) or full, the choice only
// lasts as long as the page.
function sessionMemory() {
  return globalThis.sessionStorage;
}

function recall(memory) {
  try {
    return memory().getItem(CHOSEN_KEY);
  } catch {
    return null;
  }
}

function remember(memory, serverId) {
  try {
    if (serverId) memory().setItem(CHOSEN_KEY, serverId);
  } catch {
    // lost across a reload, no more
  }
}

export function createController(bridge, { memory = sessionMemory } = {}) {
  const bridgeMissing = !bridge || typeof bridge.invoke !== 'function';
  let state = {
    phase: 'idle',
    bridgeMissing,
    loaded: false,
    servers: [],
    latency: {},
    selectedId: recall(memory),
    status: null,
    error: bridgeMissing ? { message: BRIDGE_MISSING, during: 'load' } : null,
  };
  const listeners = new Set();
  // Status events applied so far. The native side emits one for every change of the tunnel,
  // whoever made it; a status read whose answer an event has overtaken is not applied over it.
  let statusEvents = 0;
  // Bumped on every load, so the latencies of an older load never overwrite
  // a newer one's.
  let loadRound = 0;

  function update(patch) {
    if ('selectedId' in patch && patch.selectedId !== state.selectedId)
      remember(memory, patch.selectedId);
    state = { ...state, ...patch };
    for (const listener of listeners) listener(state);
  }

  function call(name, args) {
    if (bridgeMissing) return Promise.reject(BRIDGE_MISSING);
    try {
      return Promise.resolve(bridge.invoke(name, args));
    } catch (thrown) {
      return Promise.reject(thrown);
    }
  }

  // A status read, with the number of status events seen when its answer came.
  function readStatus() {
    return call('get_vpn_status').then((status) => ({ status, seen: statusEvents }));
  }

  function isCurrent(reading) {
    return reading.seen === statusEvents;
  }

  // The tunnel changed, maybe by another page or a task this page did not start: that is the
  // truth from now on. The selection follows the active node, unless this page is choosing.
  function onStatusEvent(status) {
    ++statusEvents;
    const patch = { status };
    if (state.loaded && !isBusy(state) && status?.is_connected && status.active_server)
      patch.selectedId = status.active_server.id;
    update(patch);
  }

  async function pingAll(servers, mine) {
    await Promise.all(
      servers.map(async (node) => {
        let entry;
        try {
          const ms = await call('ping_server', { serverId: node.id });
          entry = Number.isFinite(ms) ? { ms } : { error: 'Réponse illisible' };
        } catch (reason) {
          entry = { error: errorText(reason) };
        }
        if (mine !== loadRound) return;
        const patch = { latency: { ...state.latency, [node.id]: entry } };
        if (entry.error && !state.error) patch.error = { message: entry.error, during: 'ping' };
        update(patch);
      }),
    );
  }

  async function load() {
    if (bridgeMissing || isBusy(state)) return;
    const mine = ++loadRound;
    update({ phase: 'loading', error: null });
    const [servers, status] = await Promise.allSettled([call('get_servers'), readStatus()]);
    let error = null;
    const patch = { phase: 'idle' };
    if (status.status === 'fulfilled') {
      if (isCurrent(status.value)) patch.status = status.value.status;
    } else {
      error = { message: errorText(status.reason), during: 'status' };
    }
    if (servers.status === 'fulfilled' && Array.isArray(servers.value)) {
      patch.servers = servers.value;
      patch.loaded = true;
      patch.latency = {};
      patch.selectedId = defaultSelection(servers.value, patch.status ?? state.status, state.selectedId);
    } else {
      const message =
        servers.status === 'rejected' ? errorText(servers.reason) : 'Liste des serveurs illisible';
      error = { message, during: 'load' };
    }
    update({ ...patch, error });
    if (patch.loaded) await pingAll(patch.servers, mine);
  }

  // Runs one tunnel call, then reads the status back: the answer of one call
  // is not the final word when calls overlap. A change that lands later (a
  // connect another caller started just before) comes as a status event.
  async function runTunnelCall(phase, name, args, during) {
    update({ phase, error: null });
    let error = null;
    let reading = { status: state.status, seen: statusEvents };
    try {
      reading = { status: await call(name, args), seen: statusEvents };
    } catch (reason) {
      error = { message: errorText(reason), during };
    }
    try {
      reading = await readStatus();
    } catch (reason) {
      error ??= { message: errorText(reason), during: 'status' };
    }
    const patch = { phase: 'idle', error };
    if (isCurrent(reading)) patch.status = reading.status;
    update(patch);
  }

  function connectTo(serverId) {
    if (isBusy(state) || bridgeMissing || !serverId) return Promise.resolve();
    update({ selectedId: serverId });
    return runTunnelCall('connecting', 'connect_vpn', { serverId }, 'connect');
  }

  function disconnect() {
    if (isBusy(state) || bridgeMissing) return Promise.resolve();
    return runTunnelCall('disconnecting', 'disconnect_vpn', undefined, 'disconnect');
  }

  const stopListening =
    !bridgeMissing && typeof bridge.listen === 'function'
      ? bridge.listen(STATUS_EVENT, onStatusEvent)
      : () => {};

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start: load,

    // The big control: whatever it currently offers, and nothing while busy.
    press() {
      const { action } = controlView(state);
      if (action === 'reload') return load();
      if (action === 'disconnect') return disconnect();
      if (action === 'connect') return connectTo(state.selectedId);
      return Promise.resolve();
    },

    // Moving through the list: the node the big control would connect to. A failed connect's
    // message was about the node left behind, so it goes. Nothing changes while a call runs.
    select(serverId) {
      if (isBusy(state) || serverId === state.selectedId) return;
      if (!state.servers.some((node) => node.id === serverId)) return;
      update({ selectedId: serverId, error: state.error?.during === 'connect' ? null : state.error });
    },

    // A node in the list: select it and connect, switching if need be.
    choose(serverId) {
      if (isBusy(state) || bridgeMissing) return Promise.resolve();
      if (activeNode(state)?.id === serverId) {
        update({ selectedId: serverId, error: null });
        return Promise.resolve();
      }
      return connectTo(serverId);
    },

    dispose() {
      stopListening();
      listeners.clear();
    },
  };
}
