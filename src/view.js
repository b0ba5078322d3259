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
import { announce, createReadingKeeper, screenReaderRuns, watchScreenReaderStart } from './reading.js';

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

// The status's detail line, in parts.
function detail(state, view) {
  const active = activeNode(state);
  if (active && view.mode !== 'connecting') {
    return [active.location, formatLatency(state.status.current_latency_ms)];
  }
  const chosen = selectedNode(state);
  if (view.mode === 'connecting') return chosen ? [chosen.location] : [];
  if (chosen && (view.mode === 'disconnected' || view.mode === 'error')) {
    return [`Serveur choisi\u00a0: ${chosen.name}`];
  }
  return [];
}

// The node the tunnel's news is about: the one being connected to, the active one, or the one
// whose connect just failed. Its option is described by that news, like the big control.
function subjectId(state, view) {
  switch (view.mode) {
    case 'connecting':
      return state.selectedId;
    case 'connected':
    case 'disconnecting':
      return activeNode(state)?.id ?? null;
    case 'error':
      return state.error?.during === 'connect' ? state.selectedId : activeNode(state)?.id ?? null;
    default:
      return null;
  }
}

// While a screen reader runs, the tunnel's news is in the name of the control it is read on, not
// only in its description: Orca 43 brailles a button or a list option as its name and role alone,
// so the display would never show the state. The description then leaves the news out, so that
// speech says it once.
function controlName(state, view) {
  const label = controlLabel(view);
  const news = headline(state, view);
  return news === label ? label : `${label}, ${news}`;
}

// The news on the row it is about, in words without the node's name, which the row's name has
// already: Orca 48 leaves out a description that reads much like the name, and a braille line
// would show the name twice.
function rowNews(state, view) {
  switch (view.mode) {
    case 'connecting':
      return 'Connexion en cours';
    case 'connected':
      return 'Connecté';
    case 'disconnecting':
      return 'Déconnexion en cours';
    case 'error':
      return [FAILURE_HEADLINES[state.error?.during] ?? 'Erreur', state.error?.message]
        .filter(Boolean)
        .join('\u00a0: ');
    default:
      return null;
  }
}

// Draws the detail's parts apart with a dot that a screen reader does not read out ("middle dot").
function drawDetail(doc, slot, parts) {
  if (slot.textContent === parts.join(' · ')) return;
  const nodes = parts.flatMap((part, index) => {
    if (index === 0) return [part];
    const dot = doc.createElement('span');
    dot.setAttribute('aria-hidden', 'true');
    dot.textContent = '·';
    return [' ', dot, ' ', part];
  });
  slot.replaceChildren(...nodes);
}

function latencyText(entry) {
  if (!entry) return '…';
  return entry.error ? '—' : formatLatency(entry.ms);
}

function spokenLatency(entry) {
  if (!entry) return 'mesure en cours';
  return entry.error ? `latence inconnue (${entry.error})` : formatLatency(entry.ms);
}

// Each option says where it stands in the list and how long the list is: Orca 48 takes a list's
// size from its first option's set size, and only without one counts the items it holds, which
// it was heard to get wrong ("List with 2 items" for four).
function buildOption(doc, node, selected, position, count) {
  const item = doc.createElement('li');
  item.className = 'node';
  item.id = `node-${node.id}`;
  item.dataset.id = node.id;
  item.setAttribute('role', 'option');
  item.setAttribute('aria-selected', String(selected));
  item.setAttribute('aria-posinset', String(position));
  item.setAttribute('aria-setsize', String(count));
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

const ACTIVATION_KEYS = new Set(['Enter', ' ']);
// Keys held for a click (Ctrl+click) are not the keyboard taking over.
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta']);

// WebKitGTK names Shift+Tab's key (ISO_Left_Tab) "Unidentified"; its code is still Tab.
function isTab(event) {
  return event.code === 'Tab' && !event.altKey && !event.ctrlKey && !event.metaKey;
}

// `screenReaderOn()` says whether a screen reader runs (by default, what the shell says).
export function mountPage(doc, bridge, { screenReaderOn = () => screenReaderRuns(doc) } = {}) {
  const controller = createController(bridge);
  const $ = (id) => doc.getElementById(id);
  const el = {
    app: $('app'),
    pill: $('pill-text'),
    statusLine: $('status-line'),
    statusDetail: $('status-detail'),
    alert: $('alert'),
    quotaFigures: $('quota-figures'),
    quotaBar: $('quota-bar'),
    routing: $('routing-mode'),
    list: $('server-list'),
  };
  // The big control is renewed when its reading changes, so it is always looked up.
  const power = () => $('power');
  const reader = createReadingKeeper(doc, { screenReaderOn });
  const { keepFresh, focusOn } = reader;

  // The option that holds the list's single tab stop (roving tabindex).
  let focusId = null;
  let drawnServers = null;

  function options() {
    return [...el.list.querySelectorAll('[role="option"]')];
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // Orca 43 reads out a list's newly selected option wherever the focus is: the options are
  // built already selected or not, and aria-selected is set only when it changes.
  function setAttribute(element, name, value) {
    if (element.getAttribute(name) !== value) element.setAttribute(name, value);
  }

  function drawServers(state, view) {
    let refocus = false;
    if (drawnServers !== state.servers) {
      refocus = el.list.contains(doc.activeElement);
      drawnServers = state.servers;
      el.list.replaceChildren(
        ...state.servers.map((node, index, all) =>
          buildOption(doc, node, node.id === state.selectedId, index + 1, all.length),
        ),
      );
      focusId = null;
    }
    if (!state.servers.some((node) => node.id === focusId)) {
      focusId = state.selectedId ?? state.servers[0]?.id ?? null;
    }
    const busy = isBusy(state);
    const activeId = activeNode(state)?.id;
    const subject = subjectId(state, view);
    const spoken = screenReaderOn();
    el.list.setAttribute('aria-busy', String(busy));
    for (let item of options()) {
      const node = state.servers.find((n) => n.id === item.dataset.id);
      const entry = state.latency[node.id];
      const isActive = node.id === activeId;
      const text = latencyText(entry);
      item.tabIndex = node.id === focusId ? 0 : -1;
      setAttribute(item, 'aria-selected', String(node.id === state.selectedId));
      item.setAttribute('aria-disabled', String(busy));
      // While a connect or a disconnect runs the list takes no choice: the other rows say so.
      item.classList.toggle('is-waiting', busy && node.id !== subject);
      item.classList.toggle('is-active', isActive);
      item.querySelector('.chip-active').hidden = !isActive;
      setText(item.querySelector('.latency-text'), text);
      item.querySelector('.node-latency').dataset.band = entry?.error ? 'unknown' : latencyBand(entry?.ms);
      item.querySelector('.node-latency').title = entry?.error ?? '';
      // The visible chips, as they read.
      const chips = [...item.querySelectorAll('.chip:not([hidden])')].map((chip) => chip.textContent);
      const news = node.id === subject && spoken ? [rowNews(state, view)] : [];
      item.setAttribute('aria-label', [node.name, node.location, spokenLatency(entry), ...chips, ...news].join(', '));
      if (node.id === subject && !spoken) item.setAttribute('aria-describedby', 'status-text status-detail alert');
      else item.removeAttribute('aria-describedby');
      item = keepFresh(item);
      if (refocus && item.tabIndex === 0) item.focus();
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

  // Whether the page was last drawn for a screen reader (see controlName).
  let drawnForScreenReader = null;

  function render(state) {
    const view = controlView(state);
    drawnForScreenReader = screenReaderOn();
    el.app.dataset.mode = view.mode;
    el.app.dataset.tunnel = isConnected(state) ? 'up' : 'down';
    setText(el.pill, isConnected(state) ? 'Protégé' : 'Non protégé');
    const control = power();
    setText(control.querySelector('.power-label'), controlLabel(view));
    control.setAttribute('aria-disabled', String(view.action === null));
    control.setAttribute('aria-busy', String(isBusy(state)));
    if (drawnForScreenReader) {
      setAttribute(control, 'aria-label', controlName(state, view));
      setAttribute(control, 'aria-describedby', 'status-detail alert');
    } else {
      control.removeAttribute('aria-label');
      setAttribute(control, 'aria-describedby', 'status-text status-detail alert');
    }
    announce(doc, el.statusLine, headline(state, view), 'status-text');
    drawDetail(doc, el.statusDetail, detail(state, view));
    announce(doc, el.alert, state.error?.message ?? '');
    el.alert.title = state.error?.message ?? '';
    keepFresh(control);
    drawQuota(state.status);
    drawServers(state, view);
  }

  // A page drawn before a screen reader started has names without the news (see controlName):
  // they are drawn again for it as it starts, as the window comes back, or at the next key.
  function drawForScreenReader() {
    if (screenReaderOn() !== drawnForScreenReader) render(controller.getState());
  }

  // The focused control, handed to the screen reader afresh; once only, if drawing the names
  // for it has already renewed it.
  function handFocusedOver() {
    const focused = doc.activeElement;
    drawForScreenReader();
    if (doc.activeElement === focused) reader.renewFocused();
  }

  // Selection follows focus, as in any single-choice list: the node under focus is the one the
  // big control would connect to (see the focusin listener). It connects only when chosen: Enter,
  // Space or a click.
  function moveFocus(toIndex) {
    const items = options();
    if (items.length === 0) return;
    const target = items[Math.max(0, Math.min(items.length - 1, toIndex))];
    focusId = target.dataset.id;
    for (const item of items) item.tabIndex = item === target ? 0 : -1;
    if (!isBusy(controller.getState())) {
      for (const item of items) setAttribute(item, 'aria-selected', String(item === target));
    }
    // WebKit hands an attribute change to the accessibility tree at its next rendering update,
    // and a focus change at once: the screen reader, reading the node as the focus arrives,
    // would find it not yet selected. So the focus follows once that update is done.
    const id = focusId;
    requestAnimationFrame(() =>
      setTimeout(() => {
        const target = $(`node-${id}`);
        if (target && el.list.contains(doc.activeElement)) focusOn(target);
      }),
    );
  }

  // The page's own tab stops, in order: the big control, then the list's one stop. Tab and
  // Shift+Tab go round them for ever and never leave the page: past its last control WebKit
  // would hand the focus to the window, which has nothing else to give it to.
  function tabStops() {
    const listStop = options().find((item) => item.tabIndex === 0);
    return [power(), listStop].filter(Boolean);
  }

  function stepFocus(step) {
    const stops = tabStops();
    const at = stops.findIndex((stop) => stop === doc.activeElement || stop.contains(doc.activeElement));
    const atOption = at === -1 && el.list.contains(doc.activeElement);
    const from = atOption ? stops.length - 1 : at;
    const next = from === -1 ? (step > 0 ? 0 : stops.length - 1) : (from + step + stops.length) % stops.length;
    if (stops[next]) focusOn(stops[next]);
  }

  // The listeners on the document go with the page (tests mount several on one document).
  const mounted = new AbortController();
  const listen = (target, type, handler, options = {}) =>
    target.addEventListener(type, handler, { ...options, signal: mounted.signal });

  // Set only when it changes: every change restyles the whole page, and the engine may then hand
  // the screen reader new objects for its controls.
  function inputBy(device) {
    if (el.app.dataset.input !== device) el.app.dataset.input = device;
  }

  // The focus ring follows the device in use: drawn when a key moves the focus, not after a click
  // (the window opens as for the keyboard, its first control focused). Mouse events, not pointer
  // events: after a right click whose release went to the engine's menu, the engine takes the
  // next press for a second button on a pointer still down and makes no pointerdown of it.
  listen(
    doc,
    'mousedown',
    (event) => {
      inputBy('pointer');
      if (event.button === 0) reader.pressStarted();
    },
    { capture: true },
  );
  listen(doc, 'mouseup', (event) => event.button === 0 && reader.pressOver(), { capture: true });
  // A release away from the window may never reach the page.
  listen(doc.defaultView, 'blur', () => reader.pressOver());
  // Coming back to the window, and as a screen reader starts, it is handed the focused control.
  listen(doc.defaultView, 'focus', () => handFocusedOver());
  const stopWatching = watchScreenReaderStart(doc, () => handFocusedOver());

  listen(
    doc,
    'keydown',
    (event) => {
      if (!MODIFIER_KEYS.has(event.key)) {
        inputBy('keyboard');
        drawForScreenReader();
        reader.keyPressed(event.key, isTab(event));
      }
      if (ACTIVATION_KEYS.has(event.key) && event.repeat) {
        // A held key repeats: one press is one action.
        event.preventDefault();
        event.stopPropagation();
      } else if (isTab(event)) {
        event.preventDefault();
        stepFocus(event.shiftKey ? -1 : 1);
      }
    },
    { capture: true },
  );

  listen(doc, 'click', (event) => {
    if (event.target.closest('#power')) controller.press();
  });

  // A control the focus reaches some other way (a click) is renewed as it arrives.
  listen(doc, 'focusin', (event) => reader.focusArrived(event.target));

  // However focus reaches an option, the list's tab stop and selection follow it.
  el.list.addEventListener('focusin', (event) => {
    const item = event.target.closest('[role="option"]');
    if (!item) return;
    focusId = item.dataset.id;
    for (const other of options()) other.tabIndex = other === item ? 0 : -1;
    controller.select(focusId);
  });

  // The list takes the focus only for a screen reader's sake (see index.html): a click between
  // its rows hands the focus on to the list's tab stop.
  el.list.addEventListener('focus', () => {
    const stop = options().find((item) => item.tabIndex === 0);
    if (stop) focusOn(stop);
  });

  el.list.addEventListener('click', (event) => {
    const item = event.target.closest('[role="option"]');
    if (!item) return;
    const id = item.dataset.id;
    moveFocus(options().findIndex((option) => option.dataset.id === id));
    controller.choose(id);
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
      // While a call runs the list takes no choice, so the focus stays with the selection.
      if (!isBusy(controller.getState())) moveFocus(moves[event.key]);
    } else if (ACTIVATION_KEYS.has(event.key)) {
      event.preventDefault();
      if (focusId) controller.choose(focusId);
    }
  });

  controller.subscribe(render);
  render(controller.getState());
  // The big control has the focus from the start: the window opens on it, at the top of the page.
  // Without preventScroll a busy machine could scroll the page to the control while the view is
  // not yet its full height, and the window would open with the control cut off at large text.
  power().focus({ preventScroll: true });
  controller.start();
  return {
    ...controller,
    dispose() {
      mounted.abort();
      stopWatching();
      controller.dispose();
    },
  };
}
