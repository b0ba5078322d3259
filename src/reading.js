// What a screen reader is told, and when. The view draws the page as it is; this module decides
// when a control must be handed to the screen reader afresh for it to hear a change.
//
// Debian 12's screen reader (Orca 43) keeps the name and description it first read of an element,
// and WebKitGTK tells it of no change to them; it ignores live regions too. What it does read
// afresh is an element it has never seen taking focus. So a control whose reading changes is
// replaced by a fresh copy of itself, which takes the focus if the old one had it: the user hears
// the news on the control they are on, and never an old reading later.
//
// Every other accessibility client sees that renewal too: voice control and scripts keep the
// objects they found, and a renewed control leaves them a dead one. So controls are renewed only
// while a screen reader runs, which the shell says with the custom property `--screen-reader: on`
// on the page's root.

// Debian 13's screen reader (Orca 48) reads a control renewed after an arrow key as a line of the
// page; if the control is renewed again before it has finished, it keeps reading the copy that is
// gone and reads nothing more. So after an arrow key, until another key, a renewal opens a spell
// (a connect lands 450 ms after it starts) in which the focused control is not renewed in place
// again: a change within it waits for the spell's end, or for the next key, after which the
// screen reader no longer reads a line. A line key that comes right after a renewal (arrows
// pressed as a connect starts) is in a spell too, counted from that renewal: the screen reader
// may still be reading the copy it was given.
export const RENEW_GAP_MS = 1000;
// The keys that move along the list, which Orca 48 takes for moves by line.
const LINE_KEYS = new Set(['ArrowDown', 'ArrowRight', 'ArrowUp', 'ArrowLeft', 'Home', 'End']);

// Whether the shell says a screen reader runs.
export function screenReaderRuns(doc) {
  const view = doc.defaultView;
  return view?.getComputedStyle(doc.documentElement).getPropertyValue('--screen-reader').trim() === 'on';
}

// The shell's word that a screen reader runs is a custom property, which no event follows; so is
// its word that one is on the accessibility bus, which Orca is once it listens to focus changes
// (the desktop's switch for a screen reader comes on before the one it starts listens). A probe
// whose width style queries set from them lets a ResizeObserver see each word arrive: `onStart` is
// called each time one does. Returns what stops the watch.
export function watchScreenReaderStart(doc, onStart) {
  const view = doc.defaultView;
  if (!view?.ResizeObserver || !doc.adoptedStyleSheets) return () => {};
  const sheet = new view.CSSStyleSheet();
  sheet.replaceSync(`
    .screen-reader-probe {
      position: fixed; top: 0; left: 0; width: 0; height: 1px;
      visibility: hidden; pointer-events: none;
    }
    @container style(--screen-reader: on) { .screen-reader-probe { width: 1px; } }
    @container style(--screen-reader-on-bus: on) { .screen-reader-probe { width: 2px; } }`);
  doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
  const probe = doc.createElement('span');
  probe.className = 'screen-reader-probe';
  probe.setAttribute('aria-hidden', 'true');
  doc.body.append(probe);
  const words = () => {
    const root = view.getComputedStyle(doc.documentElement);
    return ['--screen-reader', '--screen-reader-on-bus'].filter(
      (name) => root.getPropertyValue(name).trim() === 'on',
    ).length;
  };
  let said = words();
  const observer = new view.ResizeObserver(() => {
    const now = words();
    if (now > said) onStart();
    said = now;
  });
  observer.observe(probe);
  return () => {
    observer.disconnect();
    probe.remove();
    doc.adoptedStyleSheets = doc.adoptedStyleSheets.filter((other) => other !== sheet);
  };
}

// WebKitGTK tells a screen reader about a live region only when an element is added to it: a
// changed text goes unannounced. So every new message replaces the region's paragraph, and no
// message leaves the region empty.
export function announce(doc, region, text, id) {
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

// The fresh copy takes the focus before the old one goes: removing a focused element would give
// the focus to the document for a moment, and the screen reader would read the web view instead.
// A control without the focus is renewed only as the focus goes to it: the control the focus
// leaves must still be there when the screen reader reads the move (Orca 48, finding the control
// an arrow key left gone, says nothing of the one it reached).
function renewElement(doc, element) {
  const fresh = element.cloneNode(true);
  element.after(fresh);
  if (doc.activeElement === element) fresh.focus({ preventScroll: true });
  element.remove();
  return fresh;
}

// What a screen reader reads of a control: its name, then its description.
function reading(doc, element) {
  const described = (element.getAttribute('aria-describedby') ?? '')
    .split(' ')
    .map((id) => doc.getElementById(id)?.textContent ?? '');
  const name = element.getAttribute('aria-label') ?? element.textContent;
  return [name, ...described].map((text) => text.trim()).join('\n');
}

// Keeps the controls' readings fresh for a screen reader. `screenReaderOn()` says whether one runs
// now; a screen reader started later has read nothing yet, so nothing read before is stale to it.
export function createReadingKeeper(doc, { screenReaderOn = () => screenReaderRuns(doc) } = {}) {
  // What each control read when it was last renewed, by element.
  const readings = new WeakMap();
  // The controls renewed while a call runs (inside an `aria-busy` element). A call changes the
  // page more than once before it ends: a connect's tunnel comes up (its status event) a moment
  // before the call answers. Renewed at each step, the control would be read at each, the landing
  // twice over when a spell holds the second step back; so a control renewed during a call waits
  // for the call's end before it is renewed again in place.
  const renewedInCall = new WeakSet();
  // Whether the main pointer button is down on the page. The engine makes a click of a press and
  // a release only when both fall on the same element, so nothing is renewed meanwhile.
  let pressed = false;
  // Whether the last key moved along the list; the spell after a renewal (its timer); and whether
  // a renewal of the focused control waits for its end.
  let afterLineMove = false;
  let spell = null;
  let renewAfterSpell = false;
  // When the focused control was last renewed (Date.now()).
  let renewedAt = -Infinity;

  // Replaces `element` by a fresh copy when what it reads has changed since it was built, if the
  // focus is on it or `goingTo` it; any other control keeps its reading to renew for later. While
  // a press is held the focused control waits too: `pressOver` renews it after the click. Returns
  // the element now in the page.
  function keepFresh(element, goingTo = false) {
    const now = reading(doc, element);
    const before = readings.get(element);
    if (before === undefined || before === now || !screenReaderOn()) {
      readings.set(element, now);
      return element;
    }
    if (pressed || (!goingTo && !element.contains(doc.activeElement))) return element;
    const inCall = element.closest('[aria-busy="true"]') !== null;
    if (inCall && !goingTo && renewedInCall.has(element)) return element;
    if (spell && !goingTo) {
      renewAfterSpell = true;
      return element;
    }
    const fresh = renew(element);
    if (afterLineMove) openSpell(RENEW_GAP_MS);
    readings.set(fresh, now);
    if (inCall) renewedInCall.add(fresh);
    return fresh;
  }

  // Renews with the focus are the ones a screen reader reads, and so the ones a spell follows.
  function renew(element) {
    const fresh = renewElement(doc, element);
    if (doc.activeElement === fresh) renewedAt = Date.now();
    return fresh;
  }

  function openSpell(length) {
    clearTimeout(spell);
    spell = setTimeout(() => endSpell(), length);
  }

  function endSpell(renewHeldBack = true) {
    spell = null;
    const focused = doc.activeElement;
    if (renewHeldBack && renewAfterSpell && readings.has(focused)) keepFresh(focused);
    renewAfterSpell = false;
  }

  return {
    keepFresh,

    focusOn(element) {
      keepFresh(element, true).focus();
    },

    // A control the focus reaches some other way (a click) is renewed as it arrives.
    focusArrived(element) {
      if (readings.has(element)) keepFresh(element);
    },

    // Hands the focused control to the screen reader afresh, as a new element with the focus:
    // coming back to the window, a screen reader reads what the toolkit says is focused (the
    // window, and the web view's own object), never the control focused in the page, which it
    // has read before; and one that starts over the window reads the page's root as focused.
    // A press under way keeps its element: the click must land on the one it started on.
    renewFocused() {
      const focused = doc.activeElement;
      if (pressed || !readings.has(focused) || !screenReaderOn()) return;
      readings.set(renew(focused), reading(doc, focused));
    },

    pressStarted() {
      pressed = true;
    },

    // After a press, the control under focus is brought up to date: once the release's click,
    // which the engine dispatches right after the release, has been handled.
    pressOver() {
      if (!pressed) return;
      pressed = false;
      setTimeout(() => {
        const focused = doc.activeElement;
        if (!pressed && readings.has(focused)) keepFresh(focused);
      });
    },

    // A key other than a modifier. The spell is for the reading of a line move; any other key moves
    // on from it, and a change it held back is read at once. Not on a control that a Tab key
    // (`leaving`) takes the focus from: that one stays as the screen reader read it, and is brought
    // up to date as the focus comes back.
    keyPressed(key, leaving) {
      afterLineMove = LINE_KEYS.has(key);
      const sinceRenewal = Date.now() - renewedAt;
      if (afterLineMove && !spell && sinceRenewal < RENEW_GAP_MS) {
        openSpell(RENEW_GAP_MS - sinceRenewal);
      } else if (!afterLineMove && spell) {
        clearTimeout(spell);
        endSpell(!leaving);
      }
    },
  };
}
