// The live picture: a camera's video from ptzd's relay (a WebSocket of
// fragmented MP4, GET /api/cameras/{id}/video) played through Media Source
// Extensions in the picture area, kept at the live edge. When there is no
// video to play (the camera has no stream, its codec is one this browser
// cannot play, ptzd refuses), the console shows its still pictures instead
// (pictures.js); when the video is lost, the picture area says so and why
// until it comes back.

import { cameraPath, socketUrl } from './common.js';

// Behind the newest picture by more than this, playback jumps to it; by
// more than LAG_CATCH_S, it plays a little faster until it has caught up.
const LAG_JUMP_S = 1.0;
const LAG_CATCH_S = 0.3;
// Without a new picture this long, the video counts as lost.
const SILENCE_MS = 1000;
// After a fallback, video is tried again this long after.
const FALLBACK_RETRY_MS = 30000;
// Kept behind the playing position; the rest is let go.
const KEEP_S = 10;
// Fragments waiting for the source buffer: past this the player starts
// afresh (the relay starts it at the latest keyframe).
const MOST_WAITING = 100;

const supported = () => typeof window.MediaSource === 'function';

export class Player {
  // view: the picture area; the video and its state line go in it.
  constructor(view) {
    this.video = document.createElement('video');
    this.video.id = 'video';
    this.video.muted = true;
    this.video.playsInline = true;
    this.video.autoplay = true;
    this.video.hidden = true;
    this.video.setAttribute('aria-hidden', 'true');
    this.state = document.createElement('p');
    this.state.id = 'video-state';
    this.state.className = 'video-state';
    this.state.setAttribute('role', 'status');
    this.state.hidden = true;
    view.prepend(this.video);
    view.append(this.state);
    this.fellBack = new Map();  // camera id -> {reason, at}
    this.id = null;
    this.timer = setInterval(() => this.watch(), 250);
    // A hidden page watches nothing (the console plays again once it is
    // shown).
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') this.stop();
    });
  }

  // Plays camera's video, unless it has none to play; true while it does
  // (again: called once the player gives up on it, to show the pictures).
  play(camera, id, again) {
    if (!camera.has_stream || !supported()) return this.stop();
    const fell = this.fellBack.get(id);
    if (fell && Date.now() - fell.at < FALLBACK_RETRY_MS) {
      this.stop();
      this.show(`No video: ${fell.reason}`);
      return false;
    }
    if (this.id === id) return true;
    this.stop();
    this.id = id;
    this.again = again;
    this.name = camera.name;
    this.open();
    return true;
  }

  // Why the picture is a still one for this camera, or nothing.
  fallbackReason(id) {
    return this.fellBack.get(id)?.reason || '';
  }

  stop() {
    this.id = null;
    this.close();
    this.video.hidden = true;
    this.show('');
    return false;
  }

  open() {
    const socket = new WebSocket(socketUrl(cameraPath(this.id, 'video')));
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.last = Date.now();
    this.playing = false;
    socket.addEventListener('message', (event) => {
      if (socket !== this.socket) return;
      if (typeof event.data === 'string') this.said(JSON.parse(event.data));
      else this.append(event.data);
    });
    socket.addEventListener('close', () => {
      if (socket !== this.socket) return;
      // The connection went (ptzd restarted, the network): again shortly.
      this.show('Video lost: the connection to ptzd closed');
      this.socket = null;
      setTimeout(() => { if (this.id && !this.socket && !this.given) this.open(); }, 1000);
    });
  }

  close() {
    if (this.socket) {
      const socket = this.socket;
      this.socket = null;
      socket.close();
    }
    this.resetSource();
    this.given = false;
  }

  said(message) {
    switch (message.video) {
      case 'starting':
        this.show(this.playing ? '' : 'Video starting…');
        break;
      case 'playing': {
        const type = `video/mp4; codecs="${message.codec}"`;
        if (!MediaSource.isTypeSupported(type)) {
          this.giveUp(`this browser cannot play ${message.codec}`);
          return;
        }
        this.startSource(type);
        break;
      }
      case 'lost':
        this.show(`Video lost: ${message.reason}`);
        break;
      case 'unsupported':
      case 'refused':
        this.giveUp(message.reason);
        break;
      default:
        break;
    }
  }

  // No video for this camera: the console's pictures instead.
  giveUp(reason) {
    const id = this.id;
    this.fellBack.set(id, { reason, at: Date.now() });
    this.given = true;
    this.stop();
    if (this.again) this.again();
  }

  // A new MediaSource for each init segment: the stream may have started
  // again with other timestamps, or another encoder's parameters.
  startSource(type) {
    this.resetSource();
    this.playing = false;
    const source = new MediaSource();
    this.source = source;
    this.waiting = [];
    this.url = URL.createObjectURL(source);
    this.video.src = this.url;
    source.addEventListener('sourceopen', () => {
      if (source !== this.source) return;
      try {
        this.buffer = source.addSourceBuffer(type);
      } catch (e) {
        this.giveUp(`this browser cannot play it (${e.message})`);
        return;
      }
      this.buffer.addEventListener('updateend', () => this.feed());
      this.feed();
    }, { once: true });
    this.video.onerror = () => {
      if (this.source !== source) return;
      this.show(`Video lost: the browser could not decode it (${this.video.error?.message || 'error'})`);
      // Start afresh from the relay's latest keyframe.
      this.close();
      setTimeout(() => { if (this.id) this.open(); }, 1000);
    };
  }

  resetSource() {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    this.source = null;
    this.buffer = null;
    this.waiting = [];
    this.video.onerror = null;
    this.video.removeAttribute('src');
  }

  append(bytes) {
    if (!this.source) return;
    this.last = Date.now();
    this.waiting.push(bytes);
    if (this.waiting.length > MOST_WAITING) {  // the tab fell behind: from a keyframe again
      this.close();
      this.open();
      return;
    }
    this.feed();
  }

  feed() {
    const buffer = this.buffer;
    if (!buffer || buffer.updating) return;
    this.edge();
    const video = this.video;
    if (video.buffered.length > 0 && video.currentTime - video.buffered.start(0) > KEEP_S * 2) {
      buffer.remove(video.buffered.start(0), video.currentTime - KEEP_S);
      return;
    }
    const next = this.waiting.shift();
    if (!next) return;
    try {
      buffer.appendBuffer(next);
    } catch (e) {
      this.show(`Video lost: ${e.message}`);
      this.close();
      setTimeout(() => { if (this.id) this.open(); }, 1000);
    }
  }

  // Playback at the live edge: a jump when far behind, a little faster
  // when somewhat behind, never a growing delay.
  edge() {
    const video = this.video;
    const ranges = video.buffered;
    if (ranges.length === 0) return;
    const end = ranges.end(ranges.length - 1);
    const lag = end - video.currentTime;
    if (lag > LAG_JUMP_S || video.currentTime < ranges.start(0)) {
      video.currentTime = Math.max(ranges.start(ranges.length - 1), end - 0.1);
    }
    video.playbackRate = lag > LAG_CATCH_S ? 1.1 : 1.0;
    if (!this.playing && video.readyState >= 2) {
      this.playing = true;
      this.video.hidden = false;
      this.show('');
      this.video.dispatchEvent(new CustomEvent('ptzd:playing', { bubbles: true }));
    }
    if (video.paused) video.play().catch(() => {});
  }

  watch() {
    if (!this.id || !this.source) return;
    const silent = Date.now() - this.last > SILENCE_MS;
    if (silent && this.playing && this.state.hidden) this.show('Video lost: no picture for a second');
    else if (!silent && this.playing && this.state.textContent.startsWith('Video lost')) this.show('');
  }

  show(text) {
    this.state.textContent = text;
    this.state.hidden = text === '';
  }
}
