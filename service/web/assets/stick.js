// The stick on the picture and the gamepad: each drives the camera at a
// speed that follows how far it is pushed.

import { $, bounds, visible } from './common.js';
import { focusPad, holds, press, release } from './holds.js';
import { state } from './state.js';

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

export function stickEnd() {
  const stick = $('stick');
  if (stickPointer !== null && stick.hasPointerCapture(stickPointer)) stick.releasePointerCapture(stickPointer);
  stickPointer = null;
  stick.classList.remove('held');
  stick.querySelector('.knob').style.transform = '';
  stick.setAttribute('aria-valuenow', '0');
  release(STICK);
}

export function wireStick() {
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

export function latchGamepad() {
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

export function wireGamepad() {
  window.addEventListener('gamepadconnected', startGamepad);
  // A gamepad pulled out while it moves the camera: the stop at once.
  window.addEventListener('gamepaddisconnected', () => {
    release(GAMEPAD);
    if (!connectedGamepad()) stopGamepad();
  });
}
