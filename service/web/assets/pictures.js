// The selected camera's picture in the view: its live video (video.js)
// where it has one; else its encoder's MJPEG stream, read part by part;
// else its still pictures, one after the other. A picture late or lost is
// marked so, and the last one stays to aim by.

import { $, api, cameraPath, visible } from './common.js';
import { idOf, state } from './state.js';
import { Player } from './video.js';

// The selected camera's picture comes again this long after the last one
// arrived, while the page is visible (ptzd asks an encoder at most every
// 200 ms, whoever asks).
const PICTURE_PAUSE_MS = 250;
// No new picture for this long, and the one shown is marked "video lost"
// (it stays, greyed, to aim by); one that failed is asked for again this
// soon, so that the picture is back within a second of its encoder.
const PICTURE_LOST_MS = 1000;
const PICTURE_RETRY_MS = 500;
const snapshotUrl = (id) => `${cameraPath(id, 'snapshot')}?t=${Date.now()}`;

// An encoder that sends an MJPEG stream is relayed as one, and ptzd says
// so to a HEAD request: that picture is read part by part as it comes.
const pictureForms = new Map();  // id -> true for a stream, as ptzd last said

async function streams(id) {
  if (!pictureForms.has(id)) {
    try {
      const answer = await fetch(cameraPath(id, 'snapshot'), { method: 'HEAD', credentials: 'same-origin', cache: 'no-store' });
      pictureForms.set(id, (answer.headers.get('Content-Type') || '').startsWith('multipart/x-mixed-replace'));
    } catch {
      return false;
    }
  }
  return pictureForms.get(id);
}

// A picture shown no more lets go of what it holds: the part's bytes.
function letGo(img) {
  if (img && img.src.startsWith('blob:')) URL.revokeObjectURL(img.src);
}

// Loads url into a new image like old (which it then takes the place of,
// when it is still where it was): the picture never blanks between two.
export function nextPicture(url, like, loaded, failed) {
  const next = new Image();
  next.alt = like.alt;
  next.id = like.id;
  next.className = like.className;
  next.draggable = false;
  next.addEventListener('load', () => loaded(next));
  next.addEventListener('error', () => failed());
  next.src = url;
  return next;
}

// What the view shows: a picture (it clears the mark), the mark that the
// picture is lost (with why, the last one kept under it), or a note in
// place of any picture.
const view = {
  show(next) {
    const shown = $('picture');
    if (next !== shown) {
      shown.replaceWith(next);
      letGo(shown);
    }
    next.hidden = false;
    $('no-picture').hidden = true;
    view.found();
  },
  found() {
    $('view').classList.remove('video-lost');
    $('video-lost').hidden = true;
  },
  lost(why) {
    if ($('picture').hidden) {
      view.note(`No picture: ${why}`);
      return;
    }
    $('view').classList.add('video-lost');
    $('video-lost').hidden = false;
    $('video-lost').textContent = `Video lost: ${why}`;
  },
  note(text) {
    letGo($('picture'));
    $('picture').hidden = true;
    $('no-picture').hidden = !text;
    $('no-picture').textContent = text;
    view.found();
  },
};

// ptzd's word on why there is no picture (an image's error says nothing).
async function whyNoPicture(id) {
  const result = await api('GET', `${cameraPath(id, 'snapshot')}?still`);
  return (result.data && result.data.error) || (result.ok ? 'the picture could not be shown' : `ptzd answered ${result.status}`);
}

let pictureRun = 0;
let pictureTimer = 0;
let pictureStream = null;  // the AbortController of the stream being read
let player = null;  // the live video (video.js), made for the first camera shown

export function stopPicture() {
  clearTimeout(pictureTimer);
  if (pictureStream) pictureStream.abort();
  pictureStream = null;
}

export async function loadPicture() {
  stopPicture();
  const run = ++pictureRun;
  const camera = state.cameras.get(state.selected);
  // The live video where the camera has it; the pictures where it has not.
  if (camera && visible() && !state.signedOut) {
    player ||= new Player($('view'));
    if (player.play(camera, idOf(camera), loadPicture)) {
      letGo($('picture'));
      $('picture').hidden = true;
      $('no-picture').hidden = true;
      view.found();
      return;
    }
  } else if (player) {
    player.stop();
  }
  if (!camera || !camera.has_snapshot) {
    view.note(camera ? 'No picture configured for this camera.' : '');
    return;
  }
  if (!visible() || state.signedOut) return;  // visibilitychange starts it again
  const live = () => run === pictureRun && visible() && !state.signedOut;
  const again = (ms) => { if (live()) pictureTimer = setTimeout(loadPicture, ms); };
  const id = idOf(camera);
  $('picture').alt = `Picture of ${camera.name}`;
  // why: what the stream said of its end, else ptzd's word asked for.
  const failed = async (said) => {
    if (!live()) return;
    pictureForms.delete(id);
    const why = said || await whyNoPicture(id);
    if (!live()) return;
    view.lost(why);
    again(PICTURE_RETRY_MS);
  };
  const stream = await streams(id);
  if (!live()) return;
  if (stream) {
    readStream(id, live, failed);
    return;
  }
  // A still: marked lost while the next is late, shown when it comes.
  const late = setTimeout(() => { if (live()) view.lost(`no picture for ${PICTURE_LOST_MS / 1000} s`); }, PICTURE_LOST_MS);
  nextPicture(snapshotUrl(id), $('picture'), (next) => {
    clearTimeout(late);
    if (!live()) return;
    view.show(next);
    again(PICTURE_PAUSE_MS);
  }, () => {
    clearTimeout(late);
    failed(null);
  });
}

// ptzd's relayed stream, read here part by part (each part a picture with
// its Content-Length), so that the page knows when the last one came: a
// stream silent for PICTURE_LOST_MS is marked lost; one that ended or
// failed is opened again.
async function readStream(id, live, failed) {
  const controller = new AbortController();
  pictureStream = controller;
  let timer = 0;
  const watch = () => {
    clearTimeout(timer);
    timer = setTimeout(() => { if (live()) view.lost(`no picture for ${PICTURE_LOST_MS / 1000} s`); }, PICTURE_LOST_MS);
  };
  let why = 'the encoder\'s stream ended';
  try {
    const response = await fetch(snapshotUrl(id), { credentials: 'same-origin', cache: 'no-store', signal: controller.signal });
    if (!response.ok || !response.body) {
      why = null;  // ptzd says why when asked
      throw new Error('refused');
    }
    const reader = response.body.getReader();
    $('picture').dataset.stream = 'yes';
    watch();
    let buffer = new Uint8Array(0);
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer = joined(buffer, value);
      for (let part; (part = nextPart(buffer));) {
        buffer = buffer.subarray(part.end);
        watch();
        const url = URL.createObjectURL(new Blob([part.body], { type: part.type }));
        nextPicture(url, $('picture'), (next) => {
          if (live() && pictureStream === controller) {
            next.dataset.stream = 'yes';
            view.show(next);
          } else {
            URL.revokeObjectURL(url);
          }
        }, () => URL.revokeObjectURL(url));
      }
    }
  } catch { /* aborted, or the stream failed: as its end */ }
  clearTimeout(timer);
  if (controller.signal.aborted) return;
  pictureStream = null;
  failed(why);
}

function joined(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

// The first whole part of ptzd's stream in bytes ("--boundary", headers,
// a blank line, Content-Length bytes), or null while it is not all there.
function nextPart(bytes) {
  const text = new TextDecoder('latin1').decode(bytes.subarray(0, Math.min(bytes.length, 512)));
  const blank = text.indexOf('\r\n\r\n');
  if (blank < 0) return null;
  const headers = text.slice(0, blank);
  const length = /content-length:\s*(\d+)/i.exec(headers);
  if (!length) return null;
  const start = blank + 4;
  const end = start + Number(length[1]);
  if (bytes.length < end) return null;
  const type = /content-type:\s*([^\r\n]+)/i.exec(headers);
  return { body: bytes.slice(start, end), type: type ? type[1] : 'image/jpeg', end };
}
