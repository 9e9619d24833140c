// What the console knows: ptzd's lines and cameras as last heard, the
// camera the page drives, and who ptzd takes this page for; and what can
// be said of a camera from them.

export const state = {
  line: null,            // {up, port, reason}, null while the event stream is closed
  cameras: new Map(),    // id -> camera object
  selected: null,        // id: "3", or "north:3" on a box of several lines
  lines: new Map(),      // name -> line, on a box of several lines
  signedOut: true,
  me: null,              // who ptzd takes this page for: "alice", "console 2"
  priority: null,        // and at what priority (ptzd refuses a lock or release below the holder's)
  connected: false,      // the event stream is open and its heartbeat heard
  connecting: true,      // before the first hello: not yet a loss
};

// A camera's id: its address while the box has one line, "north:3" with several.
export const idOf = (camera) => camera.id ?? String(camera.address);
// The lines: one, or (with "lines") several, each camera naming its own.
export function takeLines(data) {
  state.line = data.line;
  state.lines = new Map((data.lines || []).map((line) => [line.name, line]));
}

// The line a camera is on, as last heard; null while ptzd is not heard.
export function lineOf(camera) {
  if (!state.connected) return null;
  return (camera && camera.line !== undefined && state.lines.get(camera.line)) || state.line;
}

// What can be said of a camera whose line is down (or while ptzd is not
// heard): never that it moves, only that it may, when it did as the line
// went. Null when its line is up.
export function cutOff(camera) {
  const line = lineOf(camera);
  if (line && line.up) return null;
  const running = camera.may_be_moving || (!line && (camera.moving || camera.lens || camera.autoscan));
  const where = line ? 'line down' : 'no connection to ptzd';
  return running ? `may still be moving: its stop could not go out (${where})` : where;
}

export function describe(camera) {
  const off = cutOff(camera);
  if (off) return off;
  const parts = [];
  parts.push(camera.moving ? `moving ${camera.moving}` : 'still');
  if (camera.lens) parts.push(camera.lens.replace('-', ' '));
  if (camera.autoscan) parts.push('auto scan');
  if (camera.menu) parts.push('menu on');
  parts.push(`speed ${camera.speed}`);
  return parts.join(', ');
}
