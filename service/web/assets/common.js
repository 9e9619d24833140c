// The console's shared helpers: what the page's parts (console.js and the
// modules it starts), tours.js, control.js and video.js all need of the
// page and of ptzd.

// ptzd says in /assets/settings.json: the lease a held control asks for
// and how often it is renewed (1000 and 300, or less when its longest
// lease is shorter); the longest lock it grants; and the bounds of what it
// accepts (preset numbers, speeds, names, park's idle time, a tour's name,
// rounds and dwell), which the inputs take as theirs. The page keeps no
// copy of them: it starts once they are known.
export const timing = { lease_ms: 0, renew_ms: 0, longest_lock_s: 0 };
export const bounds = {};

export const $ = (id) => document.getElementById(id);
export const visible = () => document.visibilityState === 'visible';

// "10:42:13", in this machine's local time, as ptzd's messages say it.
export const clockOf = (iso) => new Date(iso).toTimeString().slice(0, 8);

// Without users, ptzd tells console pages apart by a random token each
// page sends with its requests (it names the page "console 2" and the
// like); with users, by the signed-in user.
const TOKEN_KEY = 'ptzd-console';

// This page's token: kept for the tab's life, so a reload stays the same
// operator; never shown.
function consoleToken() {
  try {
    const kept = sessionStorage.getItem(TOKEN_KEY);
    if (kept) return kept;
  } catch { /* storage refused: one token for this page's life */ }
  if (!consoleToken.made) {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    consoleToken.made = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
    try { sessionStorage.setItem(TOKEN_KEY, consoleToken.made); } catch { /* as above */ }
  }
  return consoleToken.made;
}

// ---- REST --------------------------------------------------------------

// What the page does with what any answer may carry: a 401 ends its
// session (with why, when ptzd ended it), and a camera in it is that
// camera's state now. The console sets both as it starts (console.js).
const heard = { signedOut: () => {}, camera: () => {} };
export function hear(parts) {
  Object.assign(heard, parts);
}

export async function api(method, path, body, { keepalive = false } = {}) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', keepalive,
                 headers: { 'X-Ptzd-Console': consoleToken() } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    return { ok: false, status: 0, data: { error: 'no connection to ptzd' } };
  }
  let data = {};
  try { data = await response.json(); } catch { /* no body */ }
  if (response.status === 401 && path !== '/api/login') heard.signedOut(data && data.ended);
  if (data && data.camera) heard.camera(data.camera, null);
  return { ok: response.ok, status: response.status, data };
}

export const cameraPath = (id, verb) => `/api/cameras/${id}${verb ? '/' + verb : ''}`;

// The WebSocket URL of one of ptzd's paths, over TLS when the page is.
export const socketUrl = (path) => `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${path}`;
