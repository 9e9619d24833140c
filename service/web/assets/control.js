// Control of a camera between operators, as the console shows it. ptzd
// decides who controls a camera (the one whose move started it, for its
// lease and a hold time after; a higher priority at once; a lock); a stop
// is never refused. The page only names itself (common.js) and tells what
// it hears.

import { clockOf } from './common.js';

// Whether another operator controls camera now.
export function othersCamera(camera, me) {
  return Boolean(camera && camera.controlled_by && camera.controlled_by !== me &&
                 (!camera.controlled_until || Date.parse(camera.controlled_until) > Date.now()));
}

// What the page says of the camera's control: "" when no one has it.
export function controlText(camera, me) {
  if (!camera || !camera.controlled_by) return '';
  const who = camera.controlled_by === me ? 'you' : camera.controlled_by;
  const until = camera.controlled_until ? clockOf(camera.controlled_until) : '';
  if (camera.locked) return `Locked by ${who}${until ? ` until ${until}` : ''}`;
  // (On a line that is down, whether it moves is not known.)
  if ((camera.moving || camera.lens) && camera.line_up !== false) return `Controlled by ${who} (moving)`;
  return `Controlled by ${who}${until ? ` until ${until}` : ''}`;
}

// What the page tells its operator when a camera's control changed, or
// null: the camera was taken from them, or their lock ended or was
// released by another.
export function lostControl(before, camera, why, me) {
  if (!before || before.controlled_by !== me || !me) return null;
  const name = camera.name || `Camera ${camera.address}`;
  if (camera.controlled_by && camera.controlled_by !== me) {
    return `${name}: control was taken by ${camera.controlled_by}`;
  }
  if (before.locked && !camera.locked && why && why !== `lock released by ${me}`) {
    return `${name}: your lock ${why === 'lock ended' ? 'ended' : `was ${why}`}`;
  }
  return null;
}

// What the page tells its operator when another stopped a camera it holds
// a control on ("stop by bob"), or null. The page then lets go of what it
// holds there, so that its renewals do not start the camera again: a stop
// is never refused, and it holds.
export function stoppedByOther(camera, why, me) {
  const by = /^(?:lens )?stop(?: all)? by (.+)$/.exec(why || '');
  if (!by || by[1] === me) return null;
  return `${camera.name || `Camera ${camera.address}`} was stopped by ${by[1]}`;
}
