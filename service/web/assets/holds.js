// The held controls: what the page holds on a camera, renewed while held
// and stopped when let go, and the pad's buttons that hold them.

import { $, api, cameraPath, timing } from './common.js';
import { othersCamera } from './control.js';
import { report, showControlBanner, showError } from './notices.js';
import { state } from './state.js';

// The controls held now, one of each kind: holds.move and holds.lens, each
// {camera, kind, value, speed, source, button, timer, pending}. A movement
// and a lens control may be held together (zoom while panning); pressing
// another of the same kind replaces it. speed null: the slider's.
export const holds = { move: null, lens: null };
// The requests of controls let go that are still on their way (renewals,
// stops): the next press waits for them, so none of them can overtake it.
let settled = Promise.resolve();

export const KINDS = ['move', 'lens'];
const otherKind = (kind) => (kind === 'move' ? 'lens' : 'move');

// The control keys down now, in the order pressed (keyboard.js).
export const keys = new Set();

// renewal: the same control sent again while held, which ptzd refuses
// once another operator has stopped it (it must not start it again).
// A move carries this page's speed: the slider's, which ptzd keeps as the
// camera's (for moves that name none); or the stick's or gamepad's, for
// that move alone.
export function sendHeld(h, renewal = false) {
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

export function press(kind, value, source, button, speed = null) {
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
export function drop(kind) {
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
export function release(source, kind) {
  for (const k of kind ? [kind] : KINDS) {
    const h = holds[k];
    if (h && (source === undefined || h.source === source)) stopHeld(drop(k));
  }
}

// A Stop (Stop all) now, and again once the requests of the controls it
// ends are answered: a press still on its way (sent just before, over
// another connection) may reach ptzd after the stop and start the camera,
// which would move on to its lease's end. The next press waits for both.
function stopDropped(send) {
  keys.clear();
  const pending = [drop('move'), drop('lens')].flatMap((h) => (h ? [...h.pending] : []));
  const stop = send();
  const again = pending.length > 0 ? Promise.allSettled(pending).then(send) : null;
  settled = Promise.allSettled([settled, stop, again]);
}

export function stopCamera() {
  const camera = state.selected;
  stopDropped(() => (camera === null ? null : Promise.all([sendStop(camera, 'move'), sendStop(camera, 'lens')])));
}

export function stopAll() {
  stopDropped(() => api('POST', '/api/stop', undefined, { keepalive: true }).then(report));
}

// Keys go to the camera only when no field has focus: a pad button, a
// camera picked, or Escape brings the focus back here.
export function focusPad() {
  $('pad').focus({ preventScroll: true });
}

export function wireHoldButtons() {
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
