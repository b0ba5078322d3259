// A stand-in for the native bridge with the same contract: promises, bare
// string rejections, the same waits and the same ordering when calls overlap.
// Waits use setTimeout so tests can drive them with fake timers.

export const NODES = [
  { id: 'nd-de-01', name: 'Nuremberg Direct (POC)', location: 'Nuremberg, Allemagne', ip: '203.0.113.10', port: 8443, latency_ms: 32, is_recommended: true },
  { id: 'nd-jp-01', name: 'Tokyo CN2 GIA', location: 'Tokyo, Japon', ip: '203.0.113.20', port: 443, latency_ms: 28, is_recommended: true },
  { id: 'nd-hk-01', name: 'Hong Kong Latency Edge', location: 'Hong Kong, SAR', ip: '203.0.113.30', port: 443, latency_ms: 18, is_recommended: false },
  { id: 'nd-sg-01', name: 'Singapour Diversité', location: 'Singapour', ip: '203.0.113.40', port: 443, latency_ms: 35, is_recommended: false },
];

export const CONNECT_MS = 450;
export const DISCONNECT_MS = 200;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const copy = (value) => JSON.parse(JSON.stringify(value));

function missingKey(command, key) {
  return `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
}

export function createFakeBridge({ nodes = NODES } = {}) {
  const tunnel = {
    activeId: null,
    quota_used_gb: 42.8,
    quota_total_gb: 300.0,
    routing_mode: 'Dev Registries (GitHub, npm, PyPI)',
  };
  const calls = [];
  const planned = new Map();
  const listeners = new Map();

  // Like the native side: every change of the tunnel is emitted, before the call that made it
  // answers.
  function emit(name, payload) {
    for (const handler of [...(listeners.get(name) ?? [])]) handler(copy(payload));
  }

  function status() {
    const active = nodes.find((node) => node.id === tunnel.activeId) ?? null;
    return copy({
      is_connected: active !== null,
      active_server: active,
      current_latency_ms: active ? active.latency_ms : 0,
      quota_used_gb: tunnel.quota_used_gb,
      quota_total_gb: tunnel.quota_total_gb,
      routing_mode: tunnel.routing_mode,
    });
  }

  function serverId(command, args) {
    if (!args || typeof args !== 'object' || !('serverId' in args)) throw missingKey(command, 'serverId');
    if (typeof args.serverId !== 'string') {
      throw `invalid args \`serverId\` for command \`${command}\`: invalid type: expected a string`;
    }
    return args.serverId;
  }

  const commands = {
    get_servers: async () => copy(nodes),
    get_vpn_status: async () => status(),
    ping_server: async (args) => {
      const node = nodes.find((n) => n.id === serverId('ping_server', args));
      if (!node) throw 'Serveur introuvable';
      return node.latency_ms;
    },
    // The native side checks the id first, waits, then switches: no look at
    // the current state, so overlapping calls land in the order they finish.
    connect_vpn: async (args) => {
      const id = serverId('connect_vpn', args);
      if (!nodes.some((n) => n.id === id)) throw 'Serveur non trouvé';
      await sleep(CONNECT_MS);
      tunnel.activeId = id;
      emit('vpn_status', status());
      return status();
    },
    disconnect_vpn: async () => {
      await sleep(DISCONNECT_MS);
      tunnel.activeId = null;
      emit('vpn_status', status());
      return status();
    },
  };

  return {
    calls,
    invoke(name, args) {
      calls.push({ name, args });
      const failure = planned.get(name)?.shift();
      if (failure !== undefined) return Promise.reject(failure);
      const command = commands[name];
      if (!command) return Promise.reject(`Command ${name} not found`);
      return command(args);
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    listenerCount(name) {
      return listeners.get(name)?.size ?? 0;
    },
    // The next call of `name` rejects with `message` instead of running.
    failNext(name, message) {
      if (!planned.has(name)) planned.set(name, []);
      planned.get(name).push(message);
    },
    // The tunnel as the native side sees it, for checking the page against.
    status,
    countOf(name) {
      return calls.filter((call) => call.name === name).length;
    },
  };
}
