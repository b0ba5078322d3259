// DOM wiring: draws the controller's state into the static markup of
// index.html and turns clicks and keys into controller calls.

import {
  activeNode,
  controlView,
  createController,
  isBusy,
  isConnected,
  selectedNode,
} from './controller.js';
import { formatGb, formatLatency, formatQuota, latencyBand, nodeBadge, quotaRatio } from './format.js';

const CONTROL_LABELS = {
  loading: 'Chargement…',
  disconnected: 'Se connecter',
  connecting: 'Connexion…',
  connected: 'Se déconnecter',
  disconnecting: 'Déconnexion…',
  unavailable: 'Indisponible',
};

const FAILURE_HEADLINES = {
  load: 'Chargement impossible',
  connect: 'Échec de la connexion',
  disconnect: 'Échec de la déconnexion',
};

function controlLabel({ mode, action }) {
  if (mode !== 'error') return CONTROL_LABELS[mode];
  return action === 'disconnect' ? 'Se déconnecter' : 'Réessayer';
}

function headline(state, view) {
  const chosen = selectedNode(state);
  switch (view.mode) {
    case 'loading':
      return 'Chargement…';
    case 'unavailable':
      return 'Client indisponible';
    case 'connecting':
      return chosen ? `Connexion à ${chosen.name}…` : 'Connexion…';
    case 'disconnecting':
      return 'Déconnexion…';
    case 'error':
      return FAILURE_HEADLINES[state.error?.during] ?? 'Erreur';
    case 'connected':
      return `Connecté à ${activeNode(state)?.name ?? 'un serveur'}`;
    default:
      return 'Vous n’êtes pas protégé';
  }
}

function detail(state, view) {
  const active = activeNode(state);
  if (active && view.mode !== 'connecting') {
    return `${active.location} · ${formatLatency(state.status.current_latency_ms)}`;
  }
  const chosen = selectedNode(state);
  if (view.mode === 'connecting') return chosen?.location ?? '';
  if (chosen && (view.mode === 'disconnected' || view.mode === 'error')) {
    return `Serveur choisi : ${chosen.name}`;
  }
  return '';
}

function latencyText(entry) {
  if (!entry) return '…';
  return entry.error ? '—' : formatLatency(entry.ms);
}

function spokenLatency(entry) {
  if (!entry) return 'mesure en cours';
  return entry.error ? `latence inconnue (${entry.error})` : formatLatency(entry.ms);
}

// WebKitGTK tells a screen reader about a live region only when an element is added to it: a
// changed text goes unannounced. So every new message replaces the region's paragraph, and no
// message leaves the region empty.
function announce(doc, region, text, id) {
  if (region.textContent === text) return;
  if (!text) {
    region.replaceChildren();
    return;
  }
  const message = doc.createElement('p');
  if (id) message.id = id;
  message.textContent = text;
  region.replaceChildren(message);
}

function buildOption(doc, node) {
  const item = doc.createElement('li');
  item.className = 'node';
  item.id = `node-${node.id}`;
  item.dataset.id = node.id;
  item.setAttribute('role', 'option');
  item.tabIndex = -1;
  item.innerHTML = `
    <span class="node-badge" aria-hidden="true"></span>
    <span class="node-main">
      <span class="node-name"></span>
      <span class="node-meta">
        <span class="node-location"></span>
        <span class="chip chip-recommended" hidden>Recommandé</span>
        <span class="chip chip-active" hidden>Actif</span>
      </span>
    </span>
    <span class="node-latency"><span class="latency-dot" aria-hidden="true"></span><span class="latency-text">…</span></span>`;
  item.querySelector('.node-badge').textContent = nodeBadge(node);
  item.querySelector('.node-name').textContent = node.name;
  item.querySelector('.node-location').textContent = node.location;
  item.querySelector('.chip-recommended').hidden = !node.is_recommended;
  return item;
}

export function mountPage(doc, bridge) {
  const controller = createController(bridge);
  const $ = (id) => doc.getElementById(id);
  const el = {
    app: $('app'),
    pill: $('pill-text'),
    power: $('power'),
    powerLabel: $('power-label'),
    statusLine: $('status-line'),
    statusDetail: $('status-detail'),
    alert: $('alert'),
    quotaFigures: $('quota-figures'),
    quotaBar: $('quota-bar'),
    routing: $('routing-mode'),
    list: $('server-list'),
  };

  // The option that holds the list's single tab stop (roving tabindex).
  let focusId = null;
  let drawnServers = null;

  function options() {
    return [...el.list.querySelectorAll('[role="option"]')];
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function drawServers(state) {
    if (drawnServers !== state.servers) {
      drawnServers = state.servers;
      el.list.replaceChildren(...state.servers.map((node) => buildOption(doc, node)));
      focusId = null;
    }
    if (!state.servers.some((node) => node.id === focusId)) {
      focusId = state.selectedId ?? state.servers[0]?.id ?? null;
    }
    const busy = isBusy(state);
    const activeId = activeNode(state)?.id;
    el.list.setAttribute('aria-busy', String(busy));
    for (const item of options()) {
      const node = state.servers.find((n) => n.id === item.dataset.id);
      const entry = state.latency[node.id];
      const isActive = node.id === activeId;
      const text = latencyText(entry);
      item.tabIndex = node.id === focusId ? 0 : -1;
      item.setAttribute('aria-selected', String(node.id === state.selectedId));
      item.setAttribute('aria-disabled', String(busy));
      item.classList.toggle('is-active', isActive);
      item.querySelector('.chip-active').hidden = !isActive;
      setText(item.querySelector('.latency-text'), text);
      item.querySelector('.node-latency').dataset.band = entry?.error ? 'unknown' : latencyBand(entry?.ms);
      item.querySelector('.node-latency').title = entry?.error ?? '';
      // The visible chips, as they read.
      const chips = [...item.querySelectorAll('.chip:not([hidden])')].map((chip) => chip.textContent);
      item.setAttribute('aria-label', [node.name, node.location, spokenLatency(entry), ...chips].join(', '));
    }
  }

  function drawQuota(status) {
    const used = status?.quota_used_gb;
    const total = status?.quota_total_gb;
    const known = Number.isFinite(used) && Number.isFinite(total);
    const ratio = quotaRatio(used, total);
    setText(el.quotaFigures, known ? formatQuota(used, total) : '—');
    el.quotaBar.style.setProperty('--fill', String(ratio));
    el.quotaBar.dataset.level = ratio >= 0.95 ? 'critical' : ratio >= 0.8 ? 'high' : 'normal';
    if (known) {
      el.quotaBar.setAttribute('aria-valuemax', String(total));
      el.quotaBar.setAttribute('aria-valuenow', String(Math.min(used, total)));
      el.quotaBar.setAttribute('aria-valuetext', `${formatGb(used)} utilisés sur ${formatGb(total)}`);
    } else {
      el.quotaBar.removeAttribute('aria-valuenow');
      el.quotaBar.setAttribute('aria-valuetext', 'Inconnu');
    }
    const routing = status?.routing_mode ?? '—';
    setText(el.routing, routing);
    el.routing.title = routing;
  }

  function render(state) {
    const view = controlView(state);
    el.app.dataset.mode = view.mode;
    el.app.dataset.tunnel = isConnected(state) ? 'up' : 'down';
    setText(el.pill, isConnected(state) ? 'Protégé' : 'Non protégé');
    setText(el.powerLabel, controlLabel(view));
    el.power.setAttribute('aria-disabled', String(view.action === null));
    el.power.setAttribute('aria-busy', String(isBusy(state)));
    announce(doc, el.statusLine, headline(state, view), 'status-text');
    setText(el.statusDetail, detail(state, view));
    announce(doc, el.alert, state.error?.message ?? '');
    el.alert.title = state.error?.message ?? '';
    drawQuota(state.status);
    drawServers(state);
  }

  function moveFocus(toIndex) {
    const items = options();
    if (items.length === 0) return;
    const target = items[Math.max(0, Math.min(items.length - 1, toIndex))];
    focusId = target.dataset.id;
    for (const item of items) item.tabIndex = item === target ? 0 : -1;
    target.focus();
  }

  el.power.addEventListener('click', () => controller.press());

  el.list.addEventListener('click', (event) => {
    const item = event.target.closest('[role="option"]');
    if (!item) return;
    moveFocus(options().indexOf(item));
    controller.choose(item.dataset.id);
  });

  el.list.addEventListener('keydown', (event) => {
    const items = options();
    const current = items.findIndex((item) => item.dataset.id === focusId);
    const moves = {
      ArrowDown: current + 1,
      ArrowRight: current + 1,
      ArrowUp: current - 1,
      ArrowLeft: current - 1,
      Home: 0,
      End: items.length - 1,
    };
    if (event.key in moves) {
      event.preventDefault();
      moveFocus(moves[event.key]);
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      if (focusId) controller.choose(focusId);
    }
  });

  controller.subscribe(render);
  render(controller.getState());
  controller.start();
  return controller;
}
