// The ptzd console: drives the cameras through the REST API and shows what
// the service reports on its event stream.
//
// A held control is a lease: the page asks for timing.lease_ms and resends
// the same command every timing.renew_ms while the control is held (ptzd
// renews the lease and sends no new frame). Letting go, leaving the button,
// losing focus, hiding or leaving the page all send the stop at once; if the
// page cannot (tab killed, network gone), the lease lapses and ptzd stops
// the camera.

// ptzd says in /assets/settings.json: 1000 and 300, or less when its
// longest lease is shorter.
const timing = { lease_ms: 1000, renew_ms: 300 };
const LOG_LENGTH = 200; // frames kept in the log

const $ = (id) => document.getElementById(id);

const state = {
  line: null,            // {up, port, reason}, null while the event stream is closed
  cameras: new Map(),    // address -> camera object
  selected: null,        // address
  signedOut: true,
};

// ---- REST --------------------------------------------------------------

async function api(method, path, body, { keepalive = false } = {}) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', keepalive, headers: {} };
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
  if (response.status === 401 && path !== '/api/login') showLogin();
  if (data && data.camera) updateCamera(data.camera, null);
  return { ok: response.ok, status: response.status, data };
}

const cameraPath = (address, verb) => `/api/cameras/${address}${verb ? '/' + verb : ''}`;

function report(result) {
  if (result.ok || result.status === 401) return;
  showError(result.data && result.data.error ? result.data.error : `ptzd answered ${result.status}`);
}

function showError(text) {
  if ($('error').textContent !== text) $('error').textContent = text;
}

// ---- Held controls -----------------------------------------------------

// The control held now: {camera, kind: 'move'|'lens', value, source, button,
// timer, pending}. One at a time; pressing another replaces it.
let held = null;
// The requests of the control last let go that are still on their way (its
// renewals, its stops): the next press waits for them, so none of them can
// overtake it.
let settled = Promise.resolve();

const KEYBOARD = 'keyboard';

function sendHeld(h) {
  const [verb, body] = h.kind === 'move'
    ? ['move', { direction: h.value, speed: Number($('speed').value), lease_ms: timing.lease_ms }]
    : ['lens', { control: h.value, lease_ms: timing.lease_ms }];
  const request = api('POST', cameraPath(h.camera, verb), body).then((result) => {
    if (result.ok) showError('');
    else report(result);
    // A camera or control ptzd refuses will not start by asking again.
    if ((result.status === 400 || result.status === 404) && held === h) release();
  });
  h.pending.add(request);
  request.finally(() => h.pending.delete(request));
}

function sendStop(camera, kind) {
  return api('POST', cameraPath(camera, kind === 'move' ? 'stop' : 'lens-stop'), undefined,
             { keepalive: true }).then(report);
}

function press(kind, value, source, button) {
  const camera = state.selected;
  if (camera === null || state.signedOut) return;
  if (held && held.camera === camera && held.kind === kind && held.value === value) {
    held.source = source;
    return;
  }
  // Another direction replaces the movement at once; another kind of
  // control (or camera) stops the one held before.
  const before = drop();
  if (before && (before.kind !== kind || before.camera !== camera)) stopHeld(before);
  const h = { camera, kind, value, source, button, pending: new Set(), timer: 0 };
  held = h;
  if (button) button.classList.add('held');
  document.body.classList.add('holding');
  settled.then(() => { if (held === h) sendHeld(h); });
  h.timer = setInterval(() => sendHeld(h), timing.renew_ms);
}

// Forgets the held control without a word to ptzd; returns it.
function drop() {
  const h = held;
  if (!h) return null;
  held = null;
  clearInterval(h.timer);
  if (h.button) h.button.classList.remove('held');
  document.body.classList.remove('holding');
  settled = Promise.allSettled([...h.pending]);
  return h;
}

// Its stop now, and again once a renewal still on its way has been
// answered, in case that renewal reached ptzd after the stop. The next
// press goes out once these stops are answered, so that no stop can
// overtake it (a lens stop is the movement's stop on the line too).
function stopHeld(h) {
  const stop = sendStop(h.camera, h.kind);
  const again = h.pending.size > 0 ? settled.then(() => sendStop(h.camera, h.kind)) : null;
  settled = Promise.all([stop, again]);
}

// Lets go of the held control (only if source holds it, when given).
function release(source) {
  if (!held || (source !== undefined && held.source !== source)) return;
  stopHeld(drop());
}

function stopCamera() {
  keys.clear();
  drop();
  if (state.selected === null) return;
  sendStop(state.selected, 'move');
  sendStop(state.selected, 'lens');
}

function stopAll() {
  keys.clear();
  drop();
  api('POST', '/api/stop', undefined, { keepalive: true }).then(report);
}

function wireHoldButtons() {
  for (const button of document.querySelectorAll('.hold')) {
    const kind = button.dataset.move ? 'move' : 'lens';
    const value = button.dataset.move || button.dataset.lens;
    button.addEventListener('pointerdown', (event) => {
      if (event.pointerType === 'mouse' && event.button !== 0) return;
      event.preventDefault();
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
  document.addEventListener('pointerup', (event) => release(event.pointerId));
  document.addEventListener('touchmove', (event) => { if (held) event.preventDefault(); },
                            { passive: false });
}

// ---- Keyboard ----------------------------------------------------------

const ARROWS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };
// The diagonals sit where a number pad without Num Lock has them.
const DIAGONALS = { Home: 'up-left', PageUp: 'up-right', End: 'down-left', PageDown: 'down-right' };
const ZOOM = { '+': 'zoom-in', '=': 'zoom-in', '-': 'zoom-out' };
const keys = new Set();  // control keys down now, in the order pressed

// What the keys down ask for: two arrows make a diagonal; a movement key
// outranks a zoom key.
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
  else if (lens) press('lens', lens, KEYBOARD, null);
  else release(KEYBOARD);
}

function typing(target) {
  return target instanceof Element && target.closest('input, select, textarea') !== null;
}

function wireKeyboard() {
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || typing(event.target)) return;
    if (state.signedOut) return;
    if (event.key === ' ') {
      event.preventDefault();
      if (!event.repeat) stopCamera();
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
}

// Whatever takes the page away from the operator lets go of everything.
function wireLeaving() {
  const leave = () => { keys.clear(); release(); };
  window.addEventListener('blur', leave);
  window.addEventListener('pagehide', leave);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') leave();
  });
}

// ---- State shown ---------------------------------------------------------

function announce(text) {
  const region = $('announce');
  region.textContent = '';
  // A new node each time, so the same words twice are read twice.
  setTimeout(() => { region.textContent = text; }, 50);
}

function describe(camera) {
  const parts = [];
  parts.push(camera.moving ? `moving ${camera.moving}` : 'still');
  if (camera.lens) parts.push(camera.lens.replace('-', ' '));
  if (camera.autoscan) parts.push('auto scan');
  if (camera.menu) parts.push('menu on');
  parts.push(`speed ${camera.speed}`);
  if (camera.line_up === false) parts.push('line down');
  return parts.join(', ');
}

function renderLine() {
  const pill = $('line');
  const line = state.line;
  pill.classList.toggle('up', Boolean(line && line.up));
  pill.classList.toggle('down', Boolean(!line || !line.up));
  pill.textContent = !line ? 'no connection to ptzd'
    : line.up ? `line up: ${line.port}` : `line down: ${line.reason || line.port}`;
}

function renderCameraList() {
  const select = $('camera');
  const addresses = [...state.cameras.keys()].sort((a, b) => a - b);
  if (state.selected === null || !state.cameras.has(state.selected)) {
    state.selected = addresses.length ? addresses[0] : null;
    selectedChanged();
  }
  select.replaceChildren(...addresses.map((address) => {
    const camera = state.cameras.get(address);
    const option = new Option(`${camera.name || 'Camera'} (${address})`, String(address));
    option.selected = address === state.selected;
    return option;
  }));
}

function renderCamera() {
  const camera = state.cameras.get(state.selected);
  $('camera-state').textContent = camera ? describe(camera) : 'No camera configured.';
  const menu = Boolean(camera && camera.menu);
  $('menu').setAttribute('aria-pressed', String(menu));
  $('menu-hint').hidden = !menu;
}

function updateCamera(camera, why) {
  const before = state.cameras.get(camera.address);
  state.cameras.set(camera.address, camera);
  if (!before) { renderCameraList(); renderCamera(); return; }
  if (camera.address === state.selected) renderCamera();
  const changed = ['moving', 'lens', 'menu', 'autoscan', 'line_up']
    .some((field) => before[field] !== camera[field]);
  if (changed) announce(`${camera.name || 'Camera ' + camera.address}: ${describe(camera)}${why ? ` (${why})` : ''}`);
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

function selectedChanged() {
  const camera = state.cameras.get(state.selected);
  if (camera) {
    $('speed').value = String(camera.speed);
    $('speed-value').textContent = String(camera.speed);
  }
  renderCamera();
  loadPresets();
}

// ---- Presets -------------------------------------------------------------

async function loadPresets() {
  const camera = state.selected;
  if (camera === null) return;
  const result = await api('GET', cameraPath(camera, 'presets'));
  if (camera !== state.selected) return;
  if (!result.ok) { report(result); return; }
  const list = $('preset-list');
  const presets = [...(result.data.presets || [])].sort((a, b) => a.number - b.number);
  list.replaceChildren(...presets.map((preset) => {
    const row = document.createElement('li');
    const number = document.createElement('span');
    number.className = 'number';
    number.textContent = String(preset.number);
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = preset.name;
    const go = document.createElement('button');
    go.type = 'button';
    go.textContent = 'Go';
    go.setAttribute('aria-label', `Go to preset ${preset.number} ${preset.name}`);
    go.addEventListener('click', () => presetCommand('POST', preset, 'go', `Going to ${preset.name}`));
    const forget = document.createElement('button');
    forget.type = 'button';
    forget.textContent = 'Forget';
    forget.setAttribute('aria-label', `Forget preset ${preset.number} ${preset.name}`);
    forget.addEventListener('click', () => presetCommand('DELETE', preset, '', `Forgot ${preset.name}`));
    row.append(number, name, go, forget);
    return row;
  }));
  $('no-presets').hidden = list.children.length > 0;
}

async function presetCommand(method, preset, verb, done, body) {
  const camera = state.selected;
  const path = `${cameraPath(camera, 'presets')}/${preset.number}${verb ? '/' + verb : ''}`;
  const result = await api(method, path, body);
  $('preset-error').textContent = result.ok ? '' : (result.data.error || `ptzd answered ${result.status}`);
  if (result.ok) announce(done);
  if (method !== 'POST') loadPresets();
}

function wirePresets() {
  $('store').addEventListener('submit', (event) => {
    event.preventDefault();
    const preset = { number: Number($('preset-number').value), name: $('preset-name').value.trim() };
    presetCommand('PUT', preset, '', `Stored preset ${preset.number} ${preset.name}`, { name: preset.name });
  });
}

// ---- Event stream --------------------------------------------------------

let socket = null;
let retry = 500;

function connect() {
  if (socket || state.signedOut) return;
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://${location.host}/api/events`);
  socket = ws;
  ws.addEventListener('open', () => { retry = 500; });
  ws.addEventListener('message', (message) => {
    let event;
    try { event = JSON.parse(message.data); } catch { return; }
    handle(event);
  });
  ws.addEventListener('close', async () => {
    if (socket !== ws) return;
    socket = null;
    state.line = null;
    renderLine();
    if (state.signedOut) return;
    // Refused for want of a session: the login form, not a retry.
    const session = await api('GET', '/api/session');
    if (session.status === 401 || state.signedOut) return;
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 5000);
  });
}

function handle(event) {
  switch (event.type) {
    case 'hello':
      state.line = event.line;
      for (const camera of event.cameras || []) state.cameras.set(camera.address, camera);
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
      const was = state.line && state.line.up;
      state.line = event.line;
      renderLine();
      if (was !== event.line.up) announce(event.line.up ? 'Line up' : `Line down: ${event.line.reason}`);
      break;
    }
    default:
      break;
  }
}

// ---- Login and start -------------------------------------------------------

function showLogin() {
  state.signedOut = true;
  keys.clear();
  drop();
  if (socket) { const ws = socket; socket = null; ws.close(); }
  $('console-view').hidden = true;
  $('stop-all').hidden = true;
  $('logout').hidden = true;
  $('login-view').hidden = false;
  $('line').textContent = 'signed out';
  $('login').elements.name.focus();
}

async function start() {
  try {
    const settings = await (await fetch('/assets/settings.json', { cache: 'no-store' })).json();
    if (settings.lease_ms > 0 && settings.renew_ms > 0) Object.assign(timing, settings);
  } catch { /* the defaults */ }
  const session = await api('GET', '/api/session');
  if (session.status === 401) return;  // api() has shown the login form
  if (!session.ok) {
    state.line = null;
    renderLine();
    setTimeout(start, 2000);
    return;
  }
  state.signedOut = false;
  $('login-view').hidden = true;
  $('console-view').hidden = false;
  $('stop-all').hidden = false;
  $('logout').hidden = !session.data.users_required;
  const cameras = await api('GET', '/api/cameras');
  if (cameras.ok) {
    state.line = cameras.data.line;
    for (const camera of cameras.data.cameras || []) state.cameras.set(camera.address, camera);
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
  $('camera').addEventListener('change', (event) => {
    release();
    state.selected = Number(event.target.value);
    selectedChanged();
  });
  $('speed').addEventListener('input', (event) => {
    $('speed-value').textContent = event.target.value;
    // A held movement takes the new speed at once.
    if (held && held.kind === 'move') sendHeld(held);
  });
  $('menu').addEventListener('click', () => {
    const camera = state.cameras.get(state.selected);
    if (!camera) return;
    release();
    api('POST', cameraPath(camera.address, 'menu'), { on: !camera.menu }).then(report);
  });
  $('autoscan').addEventListener('click', () => {
    if (state.selected === null) return;
    release();
    api('POST', cameraPath(state.selected, 'autoscan')).then(report);
  });
}

wireHoldButtons();
wireKeyboard();
wireLeaving();
wirePresets();
wireLogin();
wireControls();
start();
