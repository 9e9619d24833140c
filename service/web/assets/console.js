// The ptzd console: drives the cameras through the REST API and shows what
// the service reports on its event stream.
//
// A held control is a lease: the page asks for timing.lease_ms and resends
// the same command every timing.renew_ms while the control is held (ptzd
// renews the lease and sends no new frame). Letting go, leaving the button,
// losing focus, hiding or leaving the page all send the stop at once; if the
// page cannot (tab killed, network gone), the lease lapses and ptzd stops
// the camera.
//
// This module wires the page's parts together and starts it; each part is
// a module of its own, over the shared helpers (common.js) and what the
// page knows (state.js).

import { $, api, cameraPath, hear } from './common.js';
import { keepSpeed, selectCamera, updateCamera } from './cameras.js';
import { holds, keys, release, sendHeld, stopAll, stopCamera, wireHoldButtons } from './holds.js';
import { wireKeyboard } from './keyboard.js';
import { report, showControlBanner } from './notices.js';
import { loadPicture, stopPicture } from './pictures.js';
import { wirePresets } from './presets.js';
import { showLogin, start, wireLogin } from './session.js';
import { idOf, state } from './state.js';
import { latchGamepad, stickEnd, wireGamepad, wireStick } from './stick.js';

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

hear({ signedOut: showLogin, camera: updateCamera });
wireHoldButtons();
wireStick();
wireGamepad();
wireKeyboard();
wireLeaving();
wirePresets();
wireLogin();
wireControls();
start();
