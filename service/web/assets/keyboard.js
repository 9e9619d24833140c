// The keyboard: arrows and the keys around them move, + and - zoom,
// Space stops, 1 to 9 recall presets; only while no field has focus.

import { $ } from './common.js';
import { focusPad, keys, press, release, stopCamera } from './holds.js';
import { recallByKey } from './presets.js';
import { state } from './state.js';

const KEYBOARD = 'keyboard';
const ARROWS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };
// The diagonals sit where a number pad without Num Lock has them.
const DIAGONALS = { Home: 'up-left', PageUp: 'up-right', End: 'down-left', PageDown: 'down-right' };
const ZOOM = { '+': 'zoom-in', '=': 'zoom-in', '-': 'zoom-out' };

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

export function wireKeyboard() {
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
