// The selected camera's presets: listed with their thumbnails, recalled
// (by button or key), stored, renamed and forgotten.

import { $, api, bounds, cameraPath } from './common.js';
import { release } from './holds.js';
import { announce, renderControl, report, showError } from './notices.js';
import { state } from './state.js';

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

export async function loadPresets() {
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
export function recallByKey(number) {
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

export function wirePresets() {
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
