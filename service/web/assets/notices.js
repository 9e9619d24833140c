// What the page tells its operator besides the cameras' state: who
// controls the selected camera (and the lock or release it offers), the
// control banner (a press refused, control lost), the error beside the pad,
// and what it announces to a screen reader.

import { $, clockOf } from './common.js';
import { controlText, othersCamera } from './control.js';
import { idOf, lineOf, state } from './state.js';

// What ptzd refused, told: a refusal for want of control in the banner,
// anything else beside the pad.
export function report(result) {
  if (result.ok || result.status === 401) return;
  if (result.status === 409) { showControlBanner(refusal(result.data.error), 'refused'); return; }
  // A failure for want of the line that is answered after the line came
  // back (ptzd has sent its stops by then) is past, as the line's event
  // that cleared the error said.
  if (result.status === 503 && /^line down/.test(result.data?.error || '')
      && lineOf(state.cameras.get(state.selected))?.up) return;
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

export function showError(text) {
  if ($('error').textContent !== text) $('error').textContent = text;
}

// The banner of control: a press refused (kind 'refused': it goes once the
// camera is free or a command goes through) or control lost ('lost': it
// stays until the next command goes through or another camera is picked).
// An empty text clears a banner of that kind.
// A banner is about the selected camera as it stood when it was shown
// (who had it): once that changes, what it said is no longer true, and it
// goes (checkControlBanner).
export function showControlBanner(text, kind) {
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
export function checkControlBanner(camera) {
  const banner = $('control-banner');
  if (banner.hidden || banner.dataset.camera !== idOf(camera)) return;
  const stale = controlOf(camera) !== banner.dataset.holder ||
    (banner.dataset.kind === 'refused' && !othersCamera(camera, state.me));
  if (stale) showControlBanner('', 'any');
}

export function announce(text) {
  const region = $('announce');
  region.textContent = '';
  // A new node each time, so the same words twice are read twice.
  setTimeout(() => { region.textContent = text; }, 50);
}

// Who controls the selected camera, and the lock or release this page offers.
export function renderControl(camera) {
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
