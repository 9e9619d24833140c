// What the video tests share: a real RTSP server on loopback (Debian's
// GStreamer RTSP server through python3-gi), a viewer of ptzd's video
// WebSocket, and a reading of the fragments it gets.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

import { freePort, slow } from '../ptzd.mjs';

export { freePort };

const here = path.dirname(fileURLToPath(import.meta.url));
export const python = '/usr/bin/python3';
export { slow };

// Why these tests cannot run here, or false.
export function videoMissing() {
  if (process.env.PTZD_VIDEO === 'off') return 'ptzd is built without video (FFmpeg\'s libraries not found): skipped';
  if (!fs.existsSync(python)) return 'no /usr/bin/python3: skipped';
  const probe = spawnSync(python, ['-c', "import gi; gi.require_version('GstRtspServer', '1.0'); "
    + "from gi.repository import Gst, GstRtspServer; Gst.init(None); "
    + "assert Gst.ElementFactory.find('x264enc') and Gst.ElementFactory.find('x265enc')"], { encoding: 'utf8' });
  if (probe.status !== 0) {
    return 'GStreamer\'s RTSP server or its encoders are missing (apt-get install python3-gi '
      + 'gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad): skipped';
  }
  return false;
}

// The RTSP server, streaming codec ('h264', 'h265', 'heavy');
// options.user and options.password: it asks for them.
export async function startRtsp(codec = 'h264', options = {}) {
  const port = options.port || await freePort();
  const extra = options.user ? ['--user', options.user, '--password', options.password] : [];
  const server = { port, clients: 0 };
  const launch = () => new Promise((resolve, reject) => {
    const child = spawn(python, [path.join(here, 'rtsp_server.py'), String(port), codec, ...extra],
                        { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      for (const word of text.split('\n')) {
        if (word === 'ready') resolve(child);
        if (word === 'client') server.clients++;
      }
    });
    child.once('exit', (code) => reject(new Error(`the RTSP server ended (${code}): ${err}`)));
    server.child = child;
  });
  await launch();
  const credentials = options.user ? `${options.user}:${options.password}@` : '';
  server.uri = `rtsp://${credentials}127.0.0.1:${port}/cam`;
  server.kill = () => new Promise((resolve) => {
    server.child.once('exit', resolve);
    server.child.kill('SIGKILL');
  });
  server.start = launch;
  return server;
}

// A viewer of ptzd's video of camera id: every message it got, in order.
export function watch(ptzd, id) {
  const ws = new WebSocket(`${ptzd.origin.replace('http', 'ws')}/api/cameras/${id}/video`, { origin: ptzd.origin });
  const viewer = { ws, messages: [], waiters: new Set() };
  ws.on('message', (data, binary) => {
    viewer.messages.push(binary ? { binary: Buffer.from(data) } : { text: JSON.parse(data.toString()) });
    for (const wake of viewer.waiters) wake();
  });
  ws.on('close', () => { viewer.closed = true; for (const wake of viewer.waiters) wake(); });
  viewer.texts = () => viewer.messages.filter((m) => m.text).map((m) => m.text);
  viewer.fragments = () => viewer.messages.filter((m) => m.binary).map((m) => readFragment(m.binary));
  // Waits until check(messages) holds, for up to ms.
  viewer.until = (check, what, ms = 15000) => new Promise((resolve, reject) => {
    const test = () => {
      let value;
      try { value = check(viewer.messages); } catch (e) { finish(); reject(e); return; }
      if (value) { finish(); resolve(value); }
    };
    const timer = setTimeout(() => {
      finish();
      reject(new Error(`${what} within ${ms * slow} ms; heard ${JSON.stringify(viewer.texts())} and `
        + `${viewer.messages.length - viewer.texts().length} binary messages`));
    }, ms * slow);
    const finish = () => { clearTimeout(timer); viewer.waiters.delete(test); };
    viewer.waiters.add(test);
    test();
  });
  viewer.said = (state, ms) => viewer.until((all) => all.slice(viewer.mark || 0).find((m) => m.text?.video === state),
                                            `no "${state}"`, ms);
  // From here on: what came before is history for said().
  viewer.skip = () => { viewer.mark = viewer.messages.length; };
  viewer.close = () => ws.close();
  return viewer;
}

// What a binary message is: its first box's type ('ftyp' for the init
// segment, 'moof' for a fragment) and, of a fragment, its sequence number
// and whether its first picture is a keyframe (the sample flags' "not a
// sync sample" bit clear).
export function readFragment(bytes) {
  const box = (at) => ({ size: bytes.readUInt32BE(at), type: bytes.toString('latin1', at + 4, at + 8) });
  const walk = (start, end, visit) => {
    for (let at = start; at + 8 <= Math.min(end, bytes.length);) {
      const b = box(at);
      visit(b, at);
      if (b.size < 8) break;
      at += b.size;
    }
  };
  const top = box(0);
  const out = { type: top.type, size: bytes.length, moov: top.type === 'ftyp' && bytes.includes('moov') };
  if (top.type !== 'moof') return out;
  walk(8, top.size, (b, at) => {
    if (b.type === 'mfhd') out.seq = bytes.readUInt32BE(at + 12);
    if (b.type !== 'traf') return;
    let defaults = null;
    walk(at + 8, at + b.size, (c, cat) => {
      if (cat + 16 > bytes.length) return;
      const flags = bytes.readUInt32BE(cat + 8) & 0xFFFFFF;
      let p = cat + 16;
      if (c.type === 'tfhd') {
        for (const [bit, size] of [[1, 8], [2, 4], [8, 4], [0x10, 4]]) if (flags & bit) p += size;
        if (flags & 0x20) defaults = bytes.readUInt32BE(p);
      }
      if (c.type === 'trun') {
        if (flags & 1) p += 4;
        const first = flags & 4 ? bytes.readUInt32BE(p) : defaults;
        out.key = first === null ? undefined : (first & 0x10000) === 0;
      }
    });
  });
  return out;
}
