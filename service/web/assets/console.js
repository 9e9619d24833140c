// The ptzd console: drives the cameras through the REST API and shows what
// the service reports on its event stream.
//
// A held control is a lease: the page asks for timing.lease_ms and resends
// the same command every timing.renew_ms while the control is held (ptzd
// renews the lease and sends no new frame). Letting go, leaving the button,
// losing focus, hiding or leaving the page all send the stop at once; if the
// page cannot (tab killed, network gone), the lease lapses and ptzd stops
// the camera.

import { clockOf, consoleToken, controlText, lostControl, othersCamera, stoppedByOther } from './control.js';
import { Player } from './video.js';

// ptzd says in /assets/settings.json: the lease a held control asks for
// and how often it is renewed (1000 and 300, or less when its longest
// lease is shorter); the longest lock it grants; and the bounds of what it
// accepts (preset numbers, speeds, names, park's idle time, a tour's name,
// rounds and dwell), which the inputs take as theirs. The page keeps no
// copy of them: it starts once they are known.
const timing = { lease_ms: 0, renew_ms: 0, longest_lock_s: 0 };
export const bounds = {};
const LOG_LENGTH = 200; // frames kept in the log

const $ = (id) => document.getElementById(id);

const state = {
  line: null,            // {up, port, reason}, null while the event stream is closed
  cameras: new Map(),    // id -> camera object
  selected: null,        // id: "3", or "north:3" on a box of several lines
  lines: new Map(),      // name -> line, on a box of several lines
  signedOut: true,
  me: null,              // who ptzd takes this page for: "alice", "console 2"
  priority: null,        // and at what priority (ptzd refuses a lock or release below the holder's)
  connected: false,      // the event stream is open and its heartbeat heard
  connecting: true,      // before the first hello: not yet a loss
};

// ---- REST --------------------------------------------------------------

export async function api(method, path, body, { keepalive = false } = {}) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', keepalive,
                 headers: { 'X-Ptzd-Console': consoleToken() } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    return { ok: false, status: 0, data: { error: 'no connection to ptzd' } };
  }
  let data = {};
  try { data = await response.json(); } catch { /* no body */ }
  if (response.status === 401 && path !== '/api/login') showLogin(data && data.ended);
  if (data && data.camera) updateCamera(data.camera, null);
  return { ok: response.ok, status: response.status, data };
}

// A camera's id: its address while the box has one line, "north:3" with several.
const idOf = (camera) => camera.id ?? String(camera.address);
export const cameraPath = (id, verb) => `/api/cameras/${id}${verb ? '/' + verb : ''}`;
// The lines: one, or (with "lines") several, each camera naming its own.
function takeLines(data) {
  state.line = data.line;
  state.lines = new Map((data.lines || []).map((line) => [line.name, line]));
}

export function report(result) {
  if (result.ok || result.status === 401) return;
  if (result.status === 409) { showControlBanner(refusal(result.data.error), 'refused'); return; }
  showError(result.data && result.data.error ? result.data.error : `ptzd answered ${result.status}`);
}

// A refusal for want of control, in the words of what the page knows: the
// camera by its name and who has it now; else as ptzd said it.
function refusal(said) {
  const camera = state.cameras.get(state.selected);
  if (!camera || !othersCamera(camera, state.me) || !/ is controlled by /.test(said || '')) return said;
  const until = camera.controlled_until ? ` (${camera.locked ? 'locked ' : ''}until ${clockOf(camera.controlled_until)})` : '';
  return `${camera.name || `Camera ${idOf(camera)}`} is controlled by ${camera.controlled_by}${until}`;
}

function showError(text) {
  if ($('error').textContent !== text) $('error').textContent = text;
}

// The banner of control: a press refused (kind 'refused': it goes once the
// camera is free or a command goes through) or control lost ('lost': it
// stays until the next command goes through or another camera is picked).
// An empty text clears a banner of that kind.
// A banner is about the selected camera as it stood when it was shown
// (who had it): once that changes, what it said is no longer true, and it
// goes (checkControlBanner).
function showControlBanner(text, kind) {
  const banner = $('control-banner');
  if (!text && banner.dataset.kind !== kind && kind !== 'any') return;
  const camera = state.cameras.get(state.selected);
  banner.textContent = text;
  banner.dataset.kind = text ? kind : '';
  banner.dataset.camera = text ? state.selected : '';
  banner.dataset.holder = text && camera ? controlOf(camera) : '';
  banner.hidden = !text;
}

// Who has the camera and how, as a banner compares it.
const controlOf = (camera) => (camera.controlled_by ? `${camera.controlled_by}${camera.locked ? ' locked' : ''}` : '');

// The banner against the camera as it is now: a refusal stays while the
// same operator has the camera the same way; a loss while whoever had it
// then (the one who took it, this page's own hold after a stop by
// another) still has it.
function checkControlBanner(camera) {
  const banner = $('control-banner');
  if (banner.hidden || banner.dataset.camera !== idOf(camera)) return;
  const stale = controlOf(camera) !== banner.dataset.holder ||
    (banner.dataset.kind === 'refused' && !othersCamera(camera, state.me));
  if (stale) showControlBanner('', 'any');
}

// ---- Held controls -----------------------------------------------------

// The controls held now, one of each kind: holds.move and holds.lens, each
// {camera, kind, value, speed, source, button, timer, pending}. A movement
// and a lens control may be held together (zoom while panning); pressing
// another of the same kind replaces it. speed null: the slider's.
const holds = { move: null, lens: null };
// The requests of controls let go that are still on their way (renewals,
// stops): the next press waits for them, so none of them can overtake it.
let settled = Promise.resolve();

const KEYBOARD = 'keyboard';
const KINDS = ['move', 'lens'];
const otherKind = (kind) => (kind === 'move' ? 'lens' : 'move');

// renewal: the same control sent again while held, which ptzd refuses
// once another operator has stopped it (it must not start it again).
// A move carries this page's speed: the slider's, which ptzd keeps as the
// camera's (for moves that name none); or the stick's or gamepad's, for
// that move alone.
function sendHeld(h, renewal = false) {
  const [verb, body] = h.kind === 'move'
    ? ['move', { direction: h.value, speed: h.speed ?? Number($('speed').value), lease_ms: timing.lease_ms }]
    : ['lens', { control: h.value, lease_ms: timing.lease_ms }];
  if (h.kind === 'move' && h.speed !== null) body.store_speed = false;
  if (renewal) body.renewal = true;
  const request = api('POST', cameraPath(h.camera, verb), body).then((result) => {
    // The answer of a press let go meanwhile (control lost, or the camera
    // stopped by another) clears nothing: the banner tells of what came after.
    if (result.ok) {
      h.ok = true;
      if (holds[h.kind] === h) { showError(''); showControlBanner('', 'any'); }
    } else if (holds[h.kind] === h || result.status !== 409) {
      // Stopped by another while this renewal was on its way: a loss, said
      // until the next command (as the stop's event says it).
      const stopped = result.status === 409 && / was stopped by /.test((result.data && result.data.error) || '');
      if (stopped) showControlBanner(result.data.error, 'lost');
      else report(result);
    }
    // Another operator has the camera: this press moved nothing of it, and
    // letting go must not stop their move.
    if (result.status === 409 && holds[h.kind] === h) drop(h.kind);
    // A camera or control ptzd refuses will not start by asking again.
    if ((result.status === 400 || result.status === 404) && holds[h.kind] === h) stopHeld(drop(h.kind));
  });
  h.pending.add(request);
  request.finally(() => h.pending.delete(request));
}

function sendStop(camera, kind) {
  return api('POST', cameraPath(camera, kind === 'move' ? 'stop' : 'lens-stop'), undefined,
             { keepalive: true }).then(report);
}

function press(kind, value, source, button, speed = null) {
  const camera = state.selected;
  if (camera === null || state.signedOut) return;
  const current = holds[kind];
  if (current && current.camera === camera && current.value === value) {
    current.source = source;
    if (current.speed !== speed) {
      current.speed = speed;
      sendHeld(current);
    }
    return;
  }
  // Whatever is held on another camera stops; another control of the same
  // kind replaces the one held at once.
  const other = holds[otherKind(kind)];
  if (other && other.camera !== camera) stopHeld(drop(other.kind));
  const before = drop(kind);
  if (before && before.camera !== camera) stopHeld(before);
  const h = { camera, kind, value, speed, source, button, pending: new Set(), timer: 0 };
  holds[kind] = h;
  if (button) button.classList.add('held');
  document.body.classList.add('holding');
  settled.then(() => { if (holds[kind] === h) sendHeld(h); });
  h.timer = setInterval(() => sendHeld(h, true), timing.renew_ms);
}

// Forgets the held control of kind without a word to ptzd; returns it.
function drop(kind) {
  const h = holds[kind];
  if (!h) return null;
  holds[kind] = null;
  clearInterval(h.timer);
  if (h.button) h.button.classList.remove('held');
  if (!holds.move && !holds.lens) document.body.classList.remove('holding');
  settled = Promise.allSettled([settled, ...h.pending]);
  return h;
}

// Its stop now, and again once a renewal still on its way has been
// answered, in case that renewal reached ptzd after the stop. The next
// press goes out once these stops are answered, so that no stop can
// overtake it. The camera has one stop for movement and lens alike: a
// control of the other kind still held is sent again after it.
function stopHeld(h) {
  if (!h) return;
  // A press on a camera another operator controls may yet be refused: its
  // stop waits for ptzd's answer, so that a refused press never stops
  // their move. One that went through (a higher priority) is stopped then.
  if (!h.ok && othersCamera(state.cameras.get(h.camera), state.me)) {
    const answered = Promise.allSettled([...h.pending]);
    settled = answered.then(() => (h.ok ? stopHeldNow(h) : null));
    return;
  }
  stopHeldNow(h);
}

function stopHeldNow(h) {
  const stop = sendStop(h.camera, h.kind);
  const again = h.pending.size > 0 ? settled.then(() => sendStop(h.camera, h.kind)) : null;
  settled = Promise.all([stop, again]);
  const other = holds[otherKind(h.kind)];
  if (other && other.camera === h.camera) settled.then(() => { if (holds[other.kind] === other) sendHeld(other); });
}

// Lets go of the held controls (only those source holds, when given; only
// those of kind, when given).
function release(source, kind) {
  for (const k of kind ? [kind] : KINDS) {
    const h = holds[k];
    if (h && (source === undefined || h.source === source)) stopHeld(drop(k));
  }
}

function stopCamera() {
  keys.clear();
  drop('move');
  drop('lens');
  if (state.selected === null) return;
  sendStop(state.selected, 'move');
  sendStop(state.selected, 'lens');
}

function stopAll() {
  keys.clear();
  drop('move');
  drop('lens');
  api('POST', '/api/stop', undefined, { keepalive: true }).then(report);
}

// Keys go to the camera only when no field has focus: a pad button, a
// camera picked, or Escape brings the focus back here.
function focusPad() {
  $('pad').focus({ preventScroll: true });
}

function wireHoldButtons() {
  for (const button of document.querySelectorAll('.hold')) {
    const kind = button.dataset.move ? 'move' : 'lens';
    const value = button.dataset.move || button.dataset.lens;
    button.addEventListener('pointerdown', (event) => {
      if (event.pointerType === 'mouse' && event.button !== 0) return;
      event.preventDefault();
      focusPad();
      // A touch captures the pointer to its first target; let go of that so
      // sliding the finger off the button counts as leaving it.
      if (button.hasPointerCapture(event.pointerId)) button.releasePointerCapture(event.pointerId);
      press(kind, value, event.pointerId, button);
    });
    const end = (event) => release(event.pointerId);
    button.addEventListener('pointerup', end);
    button.addEventListener('pointercancel', end);
    button.addEventListener('pointerleave', end);
    button.addEventListener('contextmenu', (event) => event.preventDefault());
    // Enter on a focused hold button holds it like a pointer.
    button.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      event.stopPropagation();
      if (!event.repeat) press(kind, value, 'Enter', button);
    });
    button.addEventListener('keyup', (event) => {
      if (event.key === 'Enter') release('Enter');
    });
  }
  $('stop').addEventListener('pointerdown', focusPad);
  document.addEventListener('pointerup', (event) => release(event.pointerId));
  document.addEventListener('touchmove', (event) => { if (holds.move || holds.lens) event.preventDefault(); },
                            { passive: false });
}

// ---- Keyboard ----------------------------------------------------------

const ARROWS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };
// The diagonals sit where a number pad without Num Lock has them.
const DIAGONALS = { Home: 'up-left', PageUp: 'up-right', End: 'down-left', PageDown: 'down-right' };
const ZOOM = { '+': 'zoom-in', '=': 'zoom-in', '-': 'zoom-out' };
const keys = new Set();  // control keys down now, in the order pressed

// What the keys down ask for: two arrows make a diagonal; a zoom key held
// with them zooms while the camera moves.
function fromKeys() {
  let vertical = null, horizontal = null, diagonal = null, lens = null;
  for (const key of keys) {
    if (DIAGONALS[key]) { diagonal = DIAGONALS[key]; vertical = horizontal = null; }
    else if (key === 'ArrowUp' || key === 'ArrowDown') vertical = ARROWS[key];
    else if (ARROWS[key]) horizontal = ARROWS[key];
    else if (ZOOM[key]) lens = ZOOM[key];
  }
  const direction = vertical && horizontal ? `${vertical}-${horizontal}`
    : vertical || horizontal || diagonal;
  if (direction) press('move', direction, KEYBOARD, null);
  else release(KEYBOARD, 'move');
  if (lens) press('lens', lens, KEYBOARD, null);
  else release(KEYBOARD, 'lens');
}

// A field, a drop-down or a slider keeps its keys; so does an open dialog.
function typing(target) {
  return (target instanceof Element && target.closest('input, select, textarea, dialog') !== null) ||
    document.querySelector('dialog[open]') !== null;
}

// Keys a drop-down would take to change the camera: it never does.
const SELECT_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp',
                             'PageDown', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0']);

function wireKeyboard() {
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !document.querySelector('dialog[open]')) {
      if (!state.signedOut) focusPad();
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey || typing(event.target)) return;
    if (state.signedOut) return;
    if (event.key === ' ') {
      event.preventDefault();
      if (!event.repeat) stopCamera();
      return;
    }
    if (/^[1-9]$/.test(event.key)) {
      event.preventDefault();
      if (!event.repeat) recallByKey(Number(event.key));
      return;
    }
    if (!ARROWS[event.key] && !DIAGONALS[event.key] && !ZOOM[event.key]) return;
    event.preventDefault();
    // Auto-repeat changes nothing: the renewal timer keeps the lease.
    if (event.repeat || keys.has(event.key)) return;
    keys.add(event.key);
    fromKeys();
  });
  document.addEventListener('keyup', (event) => {
    if (event.key === ' ' && !typing(event.target)) event.preventDefault();
    if (keys.delete(event.key)) fromKeys();
  });
  $('camera').addEventListener('keydown', (event) => {
    if (!event.altKey && SELECT_KEYS.has(event.key)) event.preventDefault();
  });
}

// Whatever takes the page away from the operator lets go of everything.
function wireLeaving() {
  const leave = () => {
    keys.clear();
    release();
    stickEnd();
    latchGamepad();
  };
  window.addEventListener('blur', leave);
  window.addEventListener('pagehide', leave);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') {
      leave();
      stopPicture();  // a stream shown to no one is let go of
    } else {
      loadPicture();
    }
  });
}

// ---- State shown ---------------------------------------------------------

function announce(text) {
  const region = $('announce');
  region.textContent = '';
  // A new node each time, so the same words twice are read twice.
  setTimeout(() => { region.textContent = text; }, 50);
}

// The line a camera is on, as last heard; null while ptzd is not heard.
function lineOf(camera) {
  if (!state.connected) return null;
  return (camera && camera.line !== undefined && state.lines.get(camera.line)) || state.line;
}

// What can be said of a camera whose line is down (or while ptzd is not
// heard): never that it moves, only that it may, when it did as the line
// went. Null when its line is up.
function cutOff(camera) {
  const line = lineOf(camera);
  if (line && line.up) return null;
  const running = camera.may_be_moving || (!line && (camera.moving || camera.lens || camera.autoscan));
  const where = line ? 'line down' : 'no connection to ptzd';
  return running ? `may still be moving: its stop could not go out (${where})` : where;
}

function describe(camera) {
  const off = cutOff(camera);
  if (off) return off;
  const parts = [];
  parts.push(camera.moving ? `moving ${camera.moving}` : 'still');
  if (camera.lens) parts.push(camera.lens.replace('-', ' '));
  if (camera.autoscan) parts.push('auto scan');
  if (camera.menu) parts.push('menu on');
  parts.push(`speed ${camera.speed}`);
  return parts.join(', ');
}

const NO_CONNECTION = 'no connection to ptzd: cameras stop at the end of their leases';

// The header: the selected camera's line (named, its device in the
// title), every other line of the box beside it, and red over all while
// ptzd is not heard. Every camera shown is marked with its line's state.
function renderLine() {
  const pill = $('line');
  const offline = !state.connected && !state.signedOut && !state.connecting;
  document.body.classList.toggle('offline', offline);
  const line = lineOf(state.cameras.get(state.selected));
  const several = state.lines.size > 1;
  const words = (l) => `${several && l.name ? `${l.name} ` : ''}line ${l.up ? 'up' : `down: ${l.reason || 'no answer'}`}`;
  pill.classList.toggle('up', Boolean(line && line.up));
  pill.classList.toggle('down', Boolean(!line || !line.up));
  // The name and the state first; the reason after it, which a phone leaves out.
  // (A phone leaves out the word "line" too: "south up".)
  const text = line ? words(line) : state.connecting ? 'connecting…' : NO_CONNECTION;
  const cut = text.indexOf(': ');
  const head = cut < 0 ? text : text.slice(0, cut);
  const named = several && line && line.name ? `${line.name} ` : '';
  const parts = [];
  const part = (words, kind) => {
    const span = document.createElement('span');
    span.textContent = words;
    if (kind) span.className = kind;
    parts.push(span);
  };
  if (named && head.startsWith(`${named}line `)) {
    part(named.trimEnd());
    part(' line', 'word');
    part(head.slice(named.length + 4));
  } else {
    part(head);
  }
  part(cut < 0 ? '' : text.slice(cut), 'detail');
  pill.replaceChildren(...parts);
  document.body.classList.toggle('several-lines', several);
  pill.title = line ? line.port : '';
  const others = several && state.connected ? [...state.lines.values()].filter((l) => l !== line) : [];
  $('lines').replaceChildren(...others.map((l) => {
    const other = document.createElement('span');
    other.className = `pill ${l.up ? 'up' : 'down'}`;
    other.textContent = several ? `${l.name} ${l.up ? 'up' : 'down'}` : '';
    other.title = words(l);
    return other;
  }));
  for (const camera of state.cameras.values()) markStrip(camera);
  if (state.selected !== null) renderCamera();
}

function renderCameraList() {
  const select = $('camera');
  const ids = [...state.cameras.keys()].sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
  if (state.selected === null || !state.cameras.has(state.selected)) {
    state.selected = ids.length ? ids[0] : null;
    selectedChanged();
  }
  select.replaceChildren(...ids.map((id) => {
    const camera = state.cameras.get(id);
    const option = new Option(`${camera.name || 'Camera'} (${id})`, id);
    option.selected = id === state.selected;
    return option;
  }));
  renderStrip(ids);
}

function renderCamera() {
  const camera = state.cameras.get(state.selected);
  $('camera-state').textContent = camera ? describe(camera) : 'No camera configured.';
  $('picture-state').textContent = camera ? `${camera.name}: ${describe(camera)}` : '';
  const menu = Boolean(camera && camera.menu);
  $('menu').setAttribute('aria-pressed', String(menu));
  $('home').hidden = !(camera && camera.home_preset);
  $('menu-hint').hidden = !menu;
  renderControl(camera);
}

// Who controls the selected camera, and the lock or release this page offers.
function renderControl(camera) {
  $('control-state').textContent = controlText(camera, state.me);
  const mine = Boolean(camera && camera.locked && camera.controlled_by === state.me);
  $('lock').hidden = mine;
  $('unlock').hidden = !(camera && camera.locked);
  $('unlock').textContent = mine ? 'Release' : 'Release their lock';
  // Offered only where ptzd would take it: another's lock or control
  // gives way to a higher priority alone.
  const outranked = Boolean(camera && othersCamera(camera, state.me) &&
                            !(state.priority !== null && state.priority > (camera.controlled_priority ?? Infinity)));
  $('lock').hidden = mine || outranked;
  if (!mine && outranked) $('unlock').hidden = true;
  // What another operator's control refuses this page is not offered
  // meanwhile (the pad stays: its press says who has the camera, and a
  // stop is never refused).
  for (const b of [$('menu'), $('autoscan'), $('home'), ...document.querySelectorAll('#store button, #preset-list .controlled')]) {
    b.disabled = outranked;
  }
  if (camera) checkControlBanner(camera);
}

function updateCamera(camera, why) {
  const before = state.cameras.get(idOf(camera));
  state.cameras.set(idOf(camera), camera);
  if (!before) { renderCameraList(); renderCamera(); return; }
  // Control taken from this page: what it holds there is no longer its own
  // to stop (the other operator's command replaced it). Stopped by another:
  // what it holds there is let go, not started again.
  const heldHere = KINDS.some((kind) => holds[kind] && holds[kind].camera === idOf(camera));
  const lost = lostControl(before, camera, why, state.me) ||
    (heldHere ? stoppedByOther(camera, why, state.me) : null);
  if (lost) {
    for (const kind of KINDS) if (holds[kind] && holds[kind].camera === idOf(camera)) drop(kind);
    showControlBanner(lost, 'lost');
  }
  if (idOf(camera) === state.selected) renderCamera();
  markStrip(camera);
  const changed = ['moving', 'lens', 'menu', 'autoscan', 'line_up']
    .some((field) => before[field] !== camera[field]);
  if (changed) announce(`${camera.name || 'Camera ' + idOf(camera)}: ${describe(camera)}${why ? ` (${why})` : ''}`);
}

function addFrame(frame) {
  const row = document.createElement('li');
  const time = document.createElement('span');
  time.className = 'time';
  time.textContent = typeof frame.time === 'string' ? frame.time.slice(11, 23) : '';
  const hex = document.createElement('span');
  hex.className = 'hex';
  hex.textContent = frame.hex;
  const meaning = document.createElement('span');
  meaning.className = 'meaning';
  meaning.textContent = frame.meaning;
  row.append(time, hex, meaning);
  const log = $('frame-log');
  log.prepend(row);
  while (log.children.length > LOG_LENGTH) log.lastElementChild.remove();
}

// Each page drives at its own speed: the slider's per camera, as this
// page's operator last set it (kept for the tab's life, so a reload keeps
// it), else the camera's as ptzd keeps it. Another page's moves never
// change it.
const SPEED_KEY = 'ptzd-speed:';
function speedOfPage(camera) {
  try {
    const kept = Number(sessionStorage.getItem(SPEED_KEY + idOf(camera)));
    if (sessionStorage.getItem(SPEED_KEY + idOf(camera)) !== null && kept >= bounds.speed.lowest &&
        kept <= bounds.speed.highest) return kept;
  } catch { /* storage refused */ }
  return camera.speed;
}

function keepSpeed(id, speed) {
  try { sessionStorage.setItem(SPEED_KEY + id, String(speed)); } catch { /* for this page's life only */ }
}

function selectedChanged() {
  const camera = state.cameras.get(state.selected);
  renderLine();  // with several lines, the selected camera's line
  if (camera) {
    const speed = speedOfPage(camera);
    $('speed').value = String(speed);
    $('speed-value').textContent = String(speed);
  }
  renderCamera();
  for (const b of $('strip').querySelectorAll('button')) {
    b.setAttribute('aria-pressed', String(b.dataset.camera === state.selected));
  }
  loadPicture();
  loadPresets();
  document.dispatchEvent(new CustomEvent('ptzd:camera', { detail: state.selected }));  // tours.js
}

// Another camera to drive: whatever was held stops, the keys go to the pad.
function selectCamera(id) {
  if (id !== state.selected) {
    release();
    showControlBanner('', 'any');
    state.selected = id;
    $('camera').value = id;
    selectedChanged();
  }
  focusPad();
}

// ---- Pictures ----------------------------------------------------------

// The selected camera's picture comes again this long after the last one
// arrived, while the page is visible (ptzd asks an encoder at most every
// 200 ms, whoever asks); the row of cameras every few seconds.
const PICTURE_PAUSE_MS = 250;
// No new picture for this long, and the one shown is marked "video lost"
// (it stays, greyed, to aim by); one that failed is asked for again this
// soon, so that the picture is back within a second of its encoder.
const PICTURE_LOST_MS = 1000;
const PICTURE_RETRY_MS = 500;
const STRIP_EVERY_MS = 3000;
const visible = () => document.visibilityState === 'visible';
const snapshotUrl = (id) => `${cameraPath(id, 'snapshot')}?t=${Date.now()}`;
const stillUrl = (id) => `${cameraPath(id, 'snapshot')}?still&t=${Date.now()}`;

// An encoder that sends an MJPEG stream is relayed as one, and ptzd says
// so to a HEAD request: that picture is read part by part as it comes.
const pictureForms = new Map();  // id -> true for a stream, as ptzd last said

async function streams(id) {
  if (!pictureForms.has(id)) {
    try {
      const answer = await fetch(cameraPath(id, 'snapshot'), { method: 'HEAD', credentials: 'same-origin', cache: 'no-store' });
      pictureForms.set(id, (answer.headers.get('Content-Type') || '').startsWith('multipart/x-mixed-replace'));
    } catch {
      return false;
    }
  }
  return pictureForms.get(id);
}

// A picture shown no more lets go of what it holds: the part's bytes.
function letGo(img) {
  if (img && img.src.startsWith('blob:')) URL.revokeObjectURL(img.src);
}

// Loads url into a new image like old (which it then takes the place of,
// when it is still where it was): the picture never blanks between two.
function nextPicture(url, like, loaded, failed) {
  const next = new Image();
  next.alt = like.alt;
  next.id = like.id;
  next.className = like.className;
  next.draggable = false;
  next.addEventListener('load', () => loaded(next));
  next.addEventListener('error', () => failed());
  next.src = url;
  return next;
}

// What the view shows: a picture (it clears the mark), the mark that the
// picture is lost (with why, the last one kept under it), or a note in
// place of any picture.
const view = {
  show(next) {
    const shown = $('picture');
    if (next !== shown) {
      shown.replaceWith(next);
      letGo(shown);
    }
    next.hidden = false;
    $('no-picture').hidden = true;
    view.found();
  },
  found() {
    $('view').classList.remove('video-lost');
    $('video-lost').hidden = true;
  },
  lost(why) {
    if ($('picture').hidden) {
      view.note(`No picture: ${why}`);
      return;
    }
    $('view').classList.add('video-lost');
    $('video-lost').hidden = false;
    $('video-lost').textContent = `Video lost: ${why}`;
  },
  note(text) {
    letGo($('picture'));
    $('picture').hidden = true;
    $('no-picture').hidden = !text;
    $('no-picture').textContent = text;
    view.found();
  },
};

// ptzd's word on why there is no picture (an image's error says nothing).
async function whyNoPicture(id) {
  const result = await api('GET', `${cameraPath(id, 'snapshot')}?still`);
  return (result.data && result.data.error) || (result.ok ? 'the picture could not be shown' : `ptzd answered ${result.status}`);
}

let pictureRun = 0;
let pictureTimer = 0;
let pictureStream = null;  // the AbortController of the stream being read
let player = null;  // the live video (video.js), made for the first camera shown

function stopPicture() {
  clearTimeout(pictureTimer);
  if (pictureStream) pictureStream.abort();
  pictureStream = null;
}

async function loadPicture() {
  stopPicture();
  const run = ++pictureRun;
  const camera = state.cameras.get(state.selected);
  // The live video where the camera has it; the pictures where it has not.
  if (camera && visible() && !state.signedOut) {
    player ||= new Player($('view'));
    if (player.play(camera, idOf(camera), loadPicture)) {
      letGo($('picture'));
      $('picture').hidden = true;
      $('no-picture').hidden = true;
      view.found();
      return;
    }
  } else if (player) {
    player.stop();
  }
  if (!camera || !camera.has_snapshot) {
    view.note(camera ? 'No picture configured for this camera.' : '');
    return;
  }
  if (!visible() || state.signedOut) return;  // visibilitychange starts it again
  const live = () => run === pictureRun && visible() && !state.signedOut;
  const again = (ms) => { if (live()) pictureTimer = setTimeout(loadPicture, ms); };
  const id = idOf(camera);
  $('picture').alt = `Picture of ${camera.name}`;
  // why: what the stream said of its end, else ptzd's word asked for.
  const failed = async (said) => {
    if (!live()) return;
    pictureForms.delete(id);
    const why = said || await whyNoPicture(id);
    if (!live()) return;
    view.lost(why);
    again(PICTURE_RETRY_MS);
  };
  const stream = await streams(id);
  if (!live()) return;
  if (stream) {
    readStream(id, live, failed);
    return;
  }
  // A still: marked lost while the next is late, shown when it comes.
  const late = setTimeout(() => { if (live()) view.lost(`no picture for ${PICTURE_LOST_MS / 1000} s`); }, PICTURE_LOST_MS);
  nextPicture(snapshotUrl(id), $('picture'), (next) => {
    clearTimeout(late);
    if (!live()) return;
    view.show(next);
    again(PICTURE_PAUSE_MS);
  }, () => {
    clearTimeout(late);
    failed(null);
  });
}

// ptzd's relayed stream, read here part by part (each part a picture with
// its Content-Length), so that the page knows when the last one came: a
// stream silent for PICTURE_LOST_MS is marked lost; one that ended or
// failed is opened again.
async function readStream(id, live, failed) {
  const controller = new AbortController();
  pictureStream = controller;
  let timer = 0;
  const watch = () => {
    clearTimeout(timer);
    timer = setTimeout(() => { if (live()) view.lost(`no picture for ${PICTURE_LOST_MS / 1000} s`); }, PICTURE_LOST_MS);
  };
  let why = 'the encoder\'s stream ended';
  try {
    const response = await fetch(snapshotUrl(id), { credentials: 'same-origin', cache: 'no-store', signal: controller.signal });
    if (!response.ok || !response.body) {
      why = null;  // ptzd says why when asked
      throw new Error('refused');
    }
    const reader = response.body.getReader();
    $('picture').dataset.stream = 'yes';
    watch();
    let buffer = new Uint8Array(0);
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer = joined(buffer, value);
      for (let part; (part = nextPart(buffer));) {
        buffer = buffer.subarray(part.end);
        watch();
        const url = URL.createObjectURL(new Blob([part.body], { type: part.type }));
        nextPicture(url, $('picture'), (next) => {
          if (live() && pictureStream === controller) {
            next.dataset.stream = 'yes';
            view.show(next);
          } else {
            URL.revokeObjectURL(url);
          }
        }, () => URL.revokeObjectURL(url));
      }
    }
  } catch { /* aborted, or the stream failed: as its end */ }
  clearTimeout(timer);
  if (controller.signal.aborted) return;
  pictureStream = null;
  failed(why);
}

function joined(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

// The first whole part of ptzd's stream in bytes ("--boundary", headers,
// a blank line, Content-Length bytes), or null while it is not all there.
function nextPart(bytes) {
  const text = new TextDecoder('latin1').decode(bytes.subarray(0, Math.min(bytes.length, 512)));
  const blank = text.indexOf('\r\n\r\n');
  if (blank < 0) return null;
  const headers = text.slice(0, blank);
  const length = /content-length:\s*(\d+)/i.exec(headers);
  if (!length) return null;
  const start = blank + 4;
  const end = start + Number(length[1]);
  if (bytes.length < end) return null;
  const type = /content-type:\s*([^\r\n]+)/i.exec(headers);
  return { body: bytes.slice(start, end), type: type ? type[1] : 'image/jpeg', end };
}

function renderStrip(ids) {
  $('strip').replaceChildren(...ids.map((id) => {
    const camera = state.cameras.get(id);
    const item = document.createElement('li');
    const pick = document.createElement('button');
    pick.type = 'button';
    pick.dataset.camera = id;
    pick.setAttribute('aria-label', `${camera.name || 'Camera'} (${id})`);
    pick.setAttribute('aria-pressed', String(id === state.selected));
    if (camera.has_snapshot) {
      const thumb = document.createElement('img');
      thumb.alt = '';
      thumb.hidden = true;
      thumb.className = 'thumb';
      pick.append(thumb);
    }
    const label = document.createElement('span');
    label.className = 'label';
    label.textContent = `${camera.name || 'Camera'} (${id})`;
    const moving = document.createElement('span');
    moving.className = 'moving';
    moving.textContent = 'moving';
    pick.append(label, moving);
    pick.addEventListener('click', () => selectCamera(id));
    item.append(pick);
    markStrip(camera, pick);
    return item;
  }));
  refreshStrip();
}

function markStrip(camera, pick = $('strip').querySelector(`button[data-camera="${idOf(camera)}"]`)) {
  if (!pick) return;
  const off = cutOff(camera);
  const moving = !off && Boolean(camera.moving || camera.lens || camera.autoscan);
  const mark = pick.querySelector('.moving');
  mark.textContent = off ? (off.startsWith('may') ? 'may still be moving' : off.split(':')[0]) : 'moving';
  mark.hidden = !moving && !off;
  pick.classList.toggle('is-moving', moving);
  pick.classList.toggle('is-cut-off', Boolean(off));
  const held = camera.controlled_by ? (camera.locked ? 'locked: ' : 'controlled: ') + camera.controlled_by : '';
  pick.classList.toggle('is-controlled', Boolean(held));
  pick.title = held;
}

let stripTimer = 0;
function refreshStrip() {
  clearTimeout(stripTimer);
  if (visible() && !state.signedOut) {
    for (const thumb of $('strip').querySelectorAll('img.thumb')) {
      const pick = thumb.closest('button');
      nextPicture(stillUrl(pick.dataset.camera), thumb, (next) => {
        const shown = pick.isConnected && pick.querySelector('img.thumb');
        if (shown) shown.replaceWith(next);
      }, () => {});
    }
  }
  stripTimer = setTimeout(refreshStrip, STRIP_EVERY_MS);
}

// ---- The stick and the gamepad -----------------------------------------

// Both give a direction, the nearest of the eight by angle, and a speed
// that follows how far from the centre: ptzd's lowest at the dead zone's
// edge, its highest at the rim, in ten steps (finer steps would only flood
// the line).
const EIGHT = ['right', 'down-right', 'down', 'down-left', 'left', 'up-left', 'up', 'up-right'];
const STICK_DEAD_ZONE = 0.15;    // of the stick's radius
const GAMEPAD_DEAD_ZONE = 0.15;  // of the axes' range
const GAMEPAD_POLL_MS = 50;

function directionOf(dx, dy) {  // screen axes: y grows downwards
  const sector = Math.round(Math.atan2(dy, dx) / (Math.PI / 4));
  return EIGHT[((sector % 8) + 8) % 8];
}

// The speed at share (0..1) of the way from the lowest to the highest.
function speedAt(share) {
  return bounds.speed.lowest + share * (bounds.speed.highest - bounds.speed.lowest);
}

function speedOf(distance, deadZone) {
  const share = Math.min(1, Math.max(0, (distance - deadZone) / (1 - deadZone)));
  return Math.round(speedAt(Math.round(share * 10) / 10));
}

// Drives from (dx, dy), each -1..1 of the full throw; within the dead
// zone the movement stops.
// A hand on a stick wavers: the speed held changes only once the stick is
// clearly past the next step (each new speed is a frame on the line).
const SPEED_HYSTERESIS = 7;

function steer(source, dx, dy, deadZone) {
  const distance = Math.hypot(dx, dy);
  if (distance < deadZone) {
    release(source, 'move');
    return distance;
  }
  const direction = directionOf(dx, dy);
  let speed = speedOf(distance, deadZone);
  const h = holds.move;
  if (h && h.source === source && h.value === direction && h.speed !== null) {
    const raw = speedAt(Math.min(1, (distance - deadZone) / (1 - deadZone)));
    if (Math.abs(raw - h.speed) < SPEED_HYSTERESIS) speed = h.speed;
  }
  press('move', direction, source, null, speed);
  return distance;
}

const STICK = 'stick';
let stickPointer = null;

function stickEnd() {
  const stick = $('stick');
  if (stickPointer !== null && stick.hasPointerCapture(stickPointer)) stick.releasePointerCapture(stickPointer);
  stickPointer = null;
  stick.classList.remove('held');
  stick.querySelector('.knob').style.transform = '';
  stick.setAttribute('aria-valuenow', '0');
  release(STICK);
}

function wireStick() {
  const stick = $('stick');
  const follow = (event) => {
    const box = stick.getBoundingClientRect();
    const radius = box.width / 2;
    const dx = (event.clientX - box.left - radius) / radius;
    const dy = (event.clientY - box.top - radius) / radius;
    const distance = steer(STICK, dx, dy, STICK_DEAD_ZONE);
    const reach = Math.min(1, distance) / Math.max(distance, 1e-9);
    stick.querySelector('.knob').style.transform =
      `translate(calc(-50% + ${dx * reach * radius}px), calc(-50% + ${dy * reach * radius}px))`;
    stick.setAttribute('aria-valuenow', String(distance < STICK_DEAD_ZONE ? 0 : speedOf(distance, STICK_DEAD_ZONE)));
  };
  stick.addEventListener('pointerdown', (event) => {
    if (event.pointerType === 'mouse' && event.button !== 0) return;
    event.preventDefault();
    focusPad();
    if (stickPointer !== null) return;
    stickPointer = event.pointerId;
    stick.setPointerCapture(event.pointerId);
    stick.classList.add('held');
    follow(event);
  });
  stick.addEventListener('pointermove', (event) => { if (event.pointerId === stickPointer) follow(event); });
  const end = (event) => { if (event.pointerId === stickPointer) stickEnd(); };
  stick.addEventListener('pointerup', end);
  stick.addEventListener('pointercancel', end);
  stick.addEventListener('lostpointercapture', end);
  stick.addEventListener('contextmenu', (event) => event.preventDefault());
}

// The first gamepad connected: its left stick moves, its triggers (buttons
// 6 and 7 of the standard layout) or its right stick up and down zoom.
const GAMEPAD = 'gamepad';
let gamepadTimer = 0;
// After the page lost focus or was hidden, a gamepad drives nothing until
// its controls are back at rest: a stick still pushed over does not start
// the camera again on its own.
let gamepadLatched = false;

function connectedGamepad() {
  const pads = typeof navigator.getGamepads === 'function' ? [...navigator.getGamepads()] : [];
  return pads.find((pad) => pad && pad.connected) || null;
}

function latchGamepad() {
  if (gamepadTimer) gamepadLatched = true;
}

function pollGamepad() {
  const pad = connectedGamepad();
  if (!pad) {
    stopGamepad();
    return;
  }
  const [x = 0, y = 0, , ry = 0] = pad.axes;
  const pressed = (i) => Boolean(pad.buttons[i] && pad.buttons[i].pressed);
  const zoom = pressed(7) || ry < -0.5 ? 'zoom-in' : pressed(6) || ry > 0.5 ? 'zoom-out' : null;
  const resting = Math.hypot(x, y) < GAMEPAD_DEAD_ZONE && !zoom;
  if (gamepadLatched || !visible() || state.signedOut) {
    if (resting) gamepadLatched = false;
    release(GAMEPAD);
    return;
  }
  steer(GAMEPAD, x, y, GAMEPAD_DEAD_ZONE);
  if (zoom) press('lens', zoom, GAMEPAD, null);
  else release(GAMEPAD, 'lens');
}

function startGamepad() {
  const pad = connectedGamepad();
  if (!pad) return;
  $('gamepad-state').hidden = false;
  $('gamepad-state').textContent = `Gamepad: ${pad.id || 'connected'}`;
  if (!gamepadTimer) gamepadTimer = setInterval(pollGamepad, GAMEPAD_POLL_MS);
}

function stopGamepad() {
  clearInterval(gamepadTimer);
  gamepadTimer = 0;
  gamepadLatched = false;
  $('gamepad-state').hidden = true;
  release(GAMEPAD);
}

function wireGamepad() {
  window.addEventListener('gamepadconnected', startGamepad);
  // A gamepad pulled out while it moves the camera: the stop at once.
  window.addEventListener('gamepaddisconnected', () => {
    release(GAMEPAD);
    if (!connectedGamepad()) stopGamepad();
  });
}

// ---- Presets -------------------------------------------------------------

// The selected camera's presets, as last listed: [{number, name, thumbnail}], sorted.
let presets = [];
let presetsLoaded = 0;  // when they were: a thumbnail stored again is fetched again
const THUMBNAIL_LOOKS_MS = [1000, 3000];  // after a store (an encoder answers within 2 s)

function nextFreeNumber() {
  const used = new Set(presets.map((p) => p.number));
  for (let n = bounds.preset.lowest; n <= bounds.preset.highest; n++) if (!used.has(n)) return n;
  return bounds.preset.lowest;
}

// A button with its words, and a sign in their place on a narrow screen.
function makeButton(text, label, onClick, sign) {
  const b = document.createElement('button');
  b.type = 'button';
  if (sign) {
    const words = document.createElement('span');
    words.className = 'words';
    words.textContent = text;
    const short = document.createElement('span');
    short.className = 'sign';
    short.textContent = sign;
    b.append(words, short);
  } else {
    b.textContent = text;
  }
  b.setAttribute('aria-label', label);
  b.addEventListener('click', onClick);
  return b;
}

function presetRow(preset) {
  const row = document.createElement('li');
  const number = document.createElement('span');
  number.className = 'number';
  number.textContent = String(preset.number);
  if (preset.number <= 9) {
    const key = document.createElement('kbd');
    key.textContent = String(preset.number);
    key.title = `Key ${preset.number} recalls it`;
    number.replaceChildren(key);
  }
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = preset.name;
  const go = makeButton('Go', `Go to preset ${preset.number} ${preset.name}`,
                    () => presetCommand('POST', preset, 'go', `Going to ${preset.name}`));
  go.classList.add('controlled');  // a recall asks for control
  // The picture taken as it was stored, on its Go button.
  if (preset.thumbnail) {
    const thumb = document.createElement('img');
    thumb.className = 'preset-thumb';
    thumb.alt = '';
    thumb.draggable = false;
    thumb.src = `${cameraPath(state.selected, 'presets')}/${preset.number}/thumbnail?t=${presetsLoaded}`;
    go.prepend(thumb);
  }
  const rename = makeButton('Rename', `Rename preset ${preset.number} ${preset.name}`, () => startRename(row, preset),
                            '\u270E');
  const forget = makeButton('Forget', `Forget preset ${preset.number} ${preset.name}`,
                            () => presetCommand('DELETE', preset, '', `Forgot ${preset.name}`), '\u2715');
  forget.classList.add('controlled');
  row.append(number, name, go, rename, forget);
  return row;
}

// The name in place becomes a field: Enter renames (nothing is sent to the
// camera), Escape leaves it as it was.
function startRename(row, preset) {
  const form = document.createElement('form');
  form.className = 'rename';
  const input = document.createElement('input');
  input.value = preset.name;
  input.maxLength = bounds.longest_name;
  input.required = true;
  input.setAttribute('aria-label', `New name for preset ${preset.number}`);
  const save = document.createElement('button');
  save.type = 'submit';
  save.textContent = 'Save';
  form.append(input, save);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const name = input.value.trim();
    presetCommand('PATCH', preset, '', `Renamed preset ${preset.number} to ${name}`, { name });
  });
  input.addEventListener('keydown', (event) => { if (event.key === 'Escape') renderPresets(); });
  row.querySelector('.name').replaceWith(form);
  for (const b of row.querySelectorAll(':scope > button')) b.hidden = true;
  input.focus();
  input.select();
}

function renderPresets() {
  $('preset-list').replaceChildren(...presets.map(presetRow));
  renderControl(state.cameras.get(state.selected));  // the new rows' buttons as control allows
  $('no-presets').hidden = presets.length > 0;
  const number = $('preset-number');
  if (document.activeElement !== number) number.value = String(nextFreeNumber());
}

async function loadPresets() {
  const camera = state.selected;
  if (camera === null) return;
  const result = await api('GET', cameraPath(camera, 'presets'));
  if (camera !== state.selected) return;
  if (!result.ok) { report(result); return; }
  presets = [...(result.data.presets || [])].sort((a, b) => a.number - b.number);
  presetsLoaded = Date.now();
  renderPresets();
}

async function presetCommand(method, preset, verb, done, body) {
  const camera = state.selected;
  const path = `${cameraPath(camera, 'presets')}/${preset.number}${verb ? '/' + verb : ''}`;
  const result = await api(method, path, body);
  $('preset-error').textContent = result.ok ? '' : (result.data.error || `ptzd answered ${result.status}`);
  if (result.ok) announce(done);
  if (method !== 'POST' || verb === 'store') loadPresets();
  // The thumbnail is taken once the store has answered: listed again soon.
  if (result.ok && (method === 'PUT' || verb === 'store')) {
    for (const ms of THUMBNAIL_LOOKS_MS) setTimeout(() => { if (camera === state.selected) loadPresets(); }, ms);
  }
  return result;
}

// Keys 1 to 9: the presets of those numbers.
function recallByKey(number) {
  const preset = presets.find((p) => p.number === number);
  if (!preset) {
    const camera = state.cameras.get(state.selected);
    const text = `No preset ${number} stored on ${camera ? camera.name : 'this camera'}: key ${number} recalls nothing.`;
    $('preset-error').textContent = text;
    showError(text);  // beside the pad, where the operator looks
    announce(text);
    return;
  }
  release();
  presetCommand('POST', preset, 'go', `Going to ${preset.name}`);
}

// Storing over a stored preset asks first; the dialog opens on Cancel, so
// an Enter that follows the one that submitted does not answer it.
function askStoreOver(stored, name) {
  const dialog = $('store-over');
  $('store-over-text').textContent =
    `Preset ${stored.number} '${stored.name}' is stored. Store the current position over it?`;
  dialog.returnValue = '';
  dialog.onclose = () => {
    if (dialog.returnValue === 'store') {
      presetCommand('PUT', stored, '', `Stored preset ${stored.number} ${name}`, { name });
    }
  };
  dialog.showModal();
  $('store-over-cancel').focus();
}

function wirePresets() {
  $('store').addEventListener('submit', (event) => {
    event.preventDefault();
    const preset = { number: Number($('preset-number').value), name: $('preset-name').value.trim() };
    if (!preset.name) {
      $('preset-error').textContent = 'Give the preset a name.';
      return;
    }
    const stored = presets.find((p) => p.number === preset.number);
    if (stored) askStoreOver(stored, preset.name);
    else presetCommand('PUT', preset, '', `Stored preset ${preset.number} ${preset.name}`, { name: preset.name });
  });
}

// ---- Event stream --------------------------------------------------------

let socket = null;
let retry = 500;
// ptzd sends a heartbeat on the stream every half second: a stream
// unheard for this long is taken for lost, whether or not it has closed.
const HEARTBEAT_LOST_MS = 2000;
let heard = 0;  // when the stream last said anything
let heartbeatTimer = 0;

function connect() {
  if (socket || state.signedOut) return;
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://${location.host}/api/events`);
  socket = ws;
  heard = Date.now();
  ws.addEventListener('open', () => { retry = 500; });
  ws.addEventListener('message', (message) => {
    if (socket !== ws) return;
    heard = Date.now();
    let event;
    try { event = JSON.parse(message.data); } catch { return; }
    handle(event);
  });
  ws.addEventListener('close', () => streamLost(ws));
  clearInterval(heartbeatTimer);
  heartbeatTimer = setInterval(() => {
    if (socket === ws && Date.now() - heard > HEARTBEAT_LOST_MS) streamLost(ws);
  }, 250);
}

// The stream closed or fell silent: the page says so at once and tries
// again, sooner at first.
async function streamLost(ws) {
  if (socket !== ws) return;
  socket = null;
  clearInterval(heartbeatTimer);
  ws.close();
  state.connected = false;
  state.connecting = false;
  renderLine();
  if (state.signedOut) return;
  // Refused for want of a session: the login form, not a retry.
  const session = await api('GET', '/api/session');
  if (session.status === 401 || state.signedOut) return;
  setTimeout(connect, retry);
  retry = Math.min(retry * 2, 2000);
}

function handle(event) {
  document.dispatchEvent(new CustomEvent('ptzd:event', { detail: event }));  // tours.js
  switch (event.type) {
    case 'hello':
      takeLines(event);
      state.connected = true;
      state.connecting = false;
      for (const camera of event.cameras || []) state.cameras.set(idOf(camera), camera);
      renderLine();
      renderCameraList();
      renderCamera();
      break;
    case 'frame':
      addFrame(event);
      break;
    case 'camera':
      updateCamera(event.camera, event.why);
      break;
    case 'line': {
      const known = event.line.name !== undefined && state.lines.has(event.line.name);
      const before = known ? state.lines.get(event.line.name) : state.line;
      const was = before && before.up;
      if (known) state.lines.set(event.line.name, event.line);
      else state.line = event.line;
      for (const camera of state.cameras.values()) {
        if (lineOf(camera) !== event.line) continue;
        camera.line_up = event.line.up;
        // Down: one that was moving may still be (ptzd says so too); back:
        // ptzd sends its stops first thing.
        camera.may_be_moving = !event.line.up && Boolean(camera.moving || camera.lens || camera.autoscan);
      }
      // What failed for want of the line is past once it is back.
      if (!was && event.line.up && lineOf(state.cameras.get(state.selected)) === event.line) showError('');
      renderLine();
      if (was !== event.line.up) announce(event.line.up ? 'Line up' : `Line down: ${event.line.reason}`);
      break;
    }
    default:
      break;
  }
}

// ---- Login and start -------------------------------------------------------

// ended: why ptzd ended this page's session (a reload that removed its
// user, say), to tell the operator; none for one that never was.
function showLogin(ended) {
  state.signedOut = true;
  keys.clear();
  drop('move');
  drop('lens');
  if (socket) { const ws = socket; socket = null; ws.close(); }
  clearInterval(heartbeatTimer);
  stopPicture();
  state.connected = false;
  document.body.classList.remove('offline');
  $('console-view').hidden = true;
  $('stop-all').hidden = true;
  $('logout').hidden = true;
  $('login-view').hidden = false;
  $('line').textContent = 'signed out';
  if (ended && ended !== 'logout') $('login-error').textContent = `Signed out: ${ended}.`;
  $('login').elements.name.focus();
}

// The inputs' ranges and lengths, as ptzd checks them.
function applyBounds() {
  const range = (id, { lowest, highest }) => Object.assign($(id), { min: String(lowest), max: String(highest) });
  range('preset-number', bounds.preset);
  range('speed', bounds.speed);
  range('park-after', bounds.park_after_s);
  range('tour-rounds', bounds.tour.rounds);
  $('preset-name').maxLength = bounds.longest_name;
  $('tour-name').maxLength = bounds.tour.longest_name;
  $('stick').setAttribute('aria-valuemin', String(bounds.speed.lowest));
  $('stick').setAttribute('aria-valuemax', String(bounds.speed.highest));
}

// ptzd's settings, or false (and the page tries again) while it cannot
// be reached.
async function loadSettings() {
  try {
    const settings = await (await fetch('/assets/settings.json', { cache: 'no-store' })).json();
    if (settings.lease_ms > 0 && settings.renew_ms > 0 && settings.bounds) {
      const { bounds: given, ...rest } = settings;
      Object.assign(timing, rest);
      Object.assign(bounds, given);
      applyBounds();
      return true;
    }
  } catch { /* not reached */ }
  state.connecting = false;
  renderLine();
  setTimeout(start, 2000);
  return false;
}

async function start() {
  if (!await loadSettings()) return;
  for (const option of [...$('lock-for').options]) {
    if (Number(option.value) > timing.longest_lock_s) option.remove();
  }
  const session = await api('GET', '/api/session');
  if (session.status === 401) return;  // api() has shown the login form
  if (!session.ok) {
    state.connecting = false;
    renderLine();
    setTimeout(start, 2000);
    return;
  }
  state.signedOut = false;
  $('login-view').hidden = true;
  $('console-view').hidden = false;
  $('stop-all').hidden = false;
  $('logout').hidden = !session.data.users_required;
  state.me = session.data.operator || null;
  state.priority = typeof session.data.priority === 'number' ? session.data.priority : null;
  $('who-words').textContent = session.data.users_required ? 'Signed in as ' : 'You are ';
  $('who-name').textContent = state.me || '';
  $('who').hidden = !state.me;
  const cameras = await api('GET', '/api/cameras');
  if (cameras.ok) {
    takeLines(cameras.data);
    for (const camera of cameras.data.cameras || []) state.cameras.set(idOf(camera), camera);
    renderLine();
    renderCameraList();
    renderCamera();
  }
  connect();
}

function wireLogin() {
  $('login').addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = event.target;
    const result = await api('POST', '/api/login',
                             { name: form.elements.name.value, password: form.elements.password.value });
    form.elements.password.value = '';
    if (!result.ok) {
      $('login-error').textContent = result.status === 401 ? 'Wrong name or password.'
        : (result.data.error || `ptzd answered ${result.status}`);
      return;
    }
    $('login-error').textContent = '';
    start();
  });
  $('logout').addEventListener('click', async () => {
    stopAll();
    await api('POST', '/api/logout');
    showLogin();
  });
}

function wireControls() {
  $('stop').addEventListener('click', stopCamera);
  $('stop-all').addEventListener('click', stopAll);
  $('camera').addEventListener('change', (event) => selectCamera(event.target.value));
  $('speed').addEventListener('input', (event) => {
    $('speed-value').textContent = event.target.value;
    if (state.selected !== null) keepSpeed(state.selected, event.target.value);
    // A held movement takes the new speed at once.
    if (holds.move && holds.move.speed === null) sendHeld(holds.move);
  });
  $('menu').addEventListener('click', () => {
    const camera = state.cameras.get(state.selected);
    if (!camera) return;
    release();
    api('POST', cameraPath(idOf(camera), 'menu'), { on: !camera.menu }).then(report);
  });
  $('home').addEventListener('click', () => {
    const camera = state.cameras.get(state.selected);
    if (!camera || !camera.home_preset) return;
    release();
    api('POST', `${cameraPath(idOf(camera), 'presets')}/${camera.home_preset}/go`).then(report);
  });
  $('autoscan').addEventListener('click', () => {
    if (state.selected === null) return;
    release();
    api('POST', cameraPath(state.selected, 'autoscan')).then(report);
  });
  wireLock();
}

// Lock for the time chosen (those beyond ptzd's longest lock are not
// offered), release; either answer shows at once.
function wireLock() {
  $('lock').addEventListener('click', () => {
    if (state.selected === null) return;
    api('POST', cameraPath(state.selected, 'lock'), { s: Number($('lock-for').value) })
      .then((result) => { if (result.ok) showControlBanner('', 'any'); else report(result); });
  });
  $('unlock').addEventListener('click', () => {
    if (state.selected === null) return;
    api('DELETE', cameraPath(state.selected, 'lock')).then(report);
  });
}

wireHoldButtons();
wireStick();
wireGamepad();
wireKeyboard();
wireLeaving();
wirePresets();
wireLogin();
wireControls();
start();
