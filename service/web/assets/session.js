// Signing in and out, and the start: ptzd's settings first, then the
// session, the cameras and the event stream.

import { $, api, bounds, timing } from './common.js';
import { renderCamera, renderCameraList, renderLine } from './cameras.js';
import { connect, disconnect } from './events.js';
import { drop, keys, stopAll } from './holds.js';
import { stopPicture } from './pictures.js';
import { idOf, state, takeLines } from './state.js';

// ended: why ptzd ended this page's session (a reload that removed its
// user, say), to tell the operator; none for one that never was.
export function showLogin(ended) {
  state.signedOut = true;
  keys.clear();
  drop('move');
  drop('lens');
  disconnect();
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

export async function start() {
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

export function wireLogin() {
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
