// The lines and the cameras as the page shows them: the header's lines,
// the selected camera's state, the row of cameras with their pictures, the
// frames on the line; and the camera the page drives.

import { $, bounds, cameraPath, visible } from './common.js';
import { lostControl, stoppedByOther } from './control.js';
import { KINDS, drop, focusPad, holds, release } from './holds.js';
import { announce, renderControl, showControlBanner } from './notices.js';
import { loadPicture, nextPicture } from './pictures.js';
import { loadPresets } from './presets.js';
import { cutOff, describe, idOf, lineOf, state } from './state.js';

const LOG_LENGTH = 200; // frames kept in the log

const NO_CONNECTION = 'no connection to ptzd: cameras stop at the end of their leases';

// The header: the selected camera's line (named, its device in the
// title), every other line of the box beside it, and red over all while
// ptzd is not heard. Every camera shown is marked with its line's state.
export function renderLine() {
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

export function renderCameraList() {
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

export function renderCamera() {
  const camera = state.cameras.get(state.selected);
  $('camera-state').textContent = camera ? describe(camera) : 'No camera configured.';
  $('picture-state').textContent = camera ? `${camera.name}: ${describe(camera)}` : '';
  const menu = Boolean(camera && camera.menu);
  $('menu').setAttribute('aria-pressed', String(menu));
  $('home').hidden = !(camera && camera.home_preset);
  $('menu-hint').hidden = !menu;
  renderControl(camera);
}
export function updateCamera(camera, why) {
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

export function addFrame(frame) {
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

export function keepSpeed(id, speed) {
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
export function selectCamera(id) {
  if (id !== state.selected) {
    release();
    showControlBanner('', 'any');
    state.selected = id;
    $('camera').value = id;
    selectedChanged();
  }
  focusPad();
}

// The row of cameras: each one's still picture comes again every few
// seconds, while the page is visible.
const STRIP_EVERY_MS = 3000;
const stillUrl = (id) => `${cameraPath(id, 'snapshot')}?still&t=${Date.now()}`;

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
