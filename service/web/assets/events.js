// ptzd's event stream: the lines and cameras as they change, and the
// frames on the line; a stream closed or silent is lost and opened again.

import { api, socketUrl } from './common.js';
import { addFrame, renderCamera, renderCameraList, renderLine, updateCamera } from './cameras.js';
import { announce, showError } from './notices.js';
import { idOf, lineOf, state, takeLines } from './state.js';

let socket = null;
let retry = 500;
// ptzd sends a heartbeat on the stream every half second: a stream
// unheard for this long is taken for lost, whether or not it has closed.
const HEARTBEAT_LOST_MS = 2000;
let heard = 0;  // when the stream last said anything
let heartbeatTimer = 0;

export function connect() {
  if (socket || state.signedOut) return;
  const ws = new WebSocket(socketUrl('/api/events'));
  socket = ws;
  heard = Date.now();
  ws.addEventListener('open', () => { retry = 500; });
  ws.addEventListener('message', (message) => {
    if (socket !== ws) return;
    heard = Date.now();
    let event;
    try { event = JSON.parse(message.data); } catch { return; }
    handle(event);
  });
  ws.addEventListener('close', () => streamLost(ws));
  clearInterval(heartbeatTimer);
  heartbeatTimer = setInterval(() => {
    if (socket === ws && Date.now() - heard > HEARTBEAT_LOST_MS) streamLost(ws);
  }, 250);
}

// The stream closed or fell silent: the page says so at once and tries
// again, sooner at first.
async function streamLost(ws) {
  if (socket !== ws) return;
  socket = null;
  clearInterval(heartbeatTimer);
  ws.close();
  state.connected = false;
  state.connecting = false;
  renderLine();
  if (state.signedOut) return;
  // Refused for want of a session: the login form, not a retry.
  const session = await api('GET', '/api/session');
  if (session.status === 401 || state.signedOut) return;
  setTimeout(connect, retry);
  retry = Math.min(retry * 2, 2000);
}

function handle(event) {
  document.dispatchEvent(new CustomEvent('ptzd:event', { detail: event }));  // tours.js
  switch (event.type) {
    case 'hello':
      takeLines(event);
      state.connected = true;
      state.connecting = false;
      for (const camera of event.cameras || []) state.cameras.set(idOf(camera), camera);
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
      const known = event.line.name !== undefined && state.lines.has(event.line.name);
      const before = known ? state.lines.get(event.line.name) : state.line;
      const was = before && before.up;
      if (known) state.lines.set(event.line.name, event.line);
      else state.line = event.line;
      for (const camera of state.cameras.values()) {
        if (lineOf(camera) !== event.line) continue;
        camera.line_up = event.line.up;
        // Down: one that was moving may still be (ptzd says so too); back:
        // ptzd sends its stops first thing.
        camera.may_be_moving = !event.line.up && Boolean(camera.moving || camera.lens || camera.autoscan);
      }
      // What failed for want of the line is past once it is back.
      if (!was && event.line.up && lineOf(state.cameras.get(state.selected)) === event.line) showError('');
      renderLine();
      if (was !== event.line.up) announce(event.line.up ? 'Line up' : `Line down: ${event.line.reason}`);
      break;
    }
    default:
      break;
  }
}

// Closes the stream without counting it lost: the page is signing out.
export function disconnect() {
  if (socket) { const ws = socket; socket = null; ws.close(); }
  clearInterval(heartbeatTimer);
}
