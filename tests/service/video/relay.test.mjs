// The video relay end to end: ptzd as a process (its line a pty the test
// reads), a real RTSP server on loopback, viewers of the video WebSocket
// and chromium playing what they get.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from '../web/browser.mjs';
import { startEncoder } from '../web/encoder.mjs';
import { freePort, python, readFragment, slow, startRtsp, videoMissing, watch } from './video.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// ptzd's video processes that relay: their pids.
function relayProcesses(ptzdPid) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (ppid === ptzdPid && command[0].endsWith('ptzd-video') && command[1] === 'relay') found.push(Number(pid));
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// A TCP server on loopback: garbage answers every request with an HTTP
// header and then random bytes; silent takes the connection and says
// nothing.
async function fakeServer(kind) {
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    if (kind !== 'garbage') return;
    socket.once('data', () => {
      socket.write('HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n');
      const noise = Buffer.from(Array.from({ length: 65536 }, () => Math.random() * 256));
      const timer = setInterval(() => socket.write(noise), 10);
      socket.on('close', () => clearInterval(timer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { uri: `http://127.0.0.1:${server.address().port}/stream.ts`, close: () => server.close() };
}

describe('video relay', { skip: videoMissing() }, () => {
  let ptzd;
  let rtsp;
  let heavy;
  let secretDir;
  const others = [];
  const password = 's3cret-of-the-encoder';
  before(async () => {
    rtsp = await startRtsp('h264', { user: 'viewer', password });
    heavy = await startRtsp('heavy');
    const h265 = await startRtsp('h265');
    const mjpeg = await startEncoder();  // an MJPEG stream over HTTP
    const garbage = await fakeServer('garbage');
    const silent = await fakeServer('silent');
    others.push(h265, mjpeg, garbage, silent);
    // A file ptzd's user may read, as the configuration and the state are:
    // the video process may not.
    secretDir = fs.mkdtempSync(path.join(os.tmpdir(), 'video-secret-'));
    fs.writeFileSync(path.join(secretDir, 'secret.ts'), 'not for the video process');
    ptzd = await startPtzd({
      cameras: [
        { address: 1, name: 'Gate', stream_uri: rtsp.uri },
        { address: 2, name: 'Heavy', stream_uri: heavy.uri },
        { address: 3, name: 'Hevc', stream_uri: h265.uri },
        { address: 4, name: 'Jpeg', stream_uri: mjpeg.uri('/dock.mjpeg') },
        { address: 5, name: 'Garbage', stream_uri: garbage.uri },
        { address: 6, name: 'Silent', stream_uri: silent.uri },
        { address: 7, name: 'None' },
        { address: 8, name: 'File', stream_uri: `file://${secretDir}/secret.ts` },
      ],
    });
  });
  after(async () => {
    await ptzd?.stop();
    await rtsp?.kill();
    await heavy?.kill();
    for (const other of others) await (other.kill ? other.kill() : other.close());
    if (secretDir) fs.rmSync(secretDir, { recursive: true, force: true });
  });

  it('a viewer gets the init segment and then fragments from a keyframe; a second shares the upstream; no credential reaches it', async () => {
    const a = watch(ptzd, 1);
    const playing = await a.said('playing');
    assert.match(playing.text.codec, /^avc1\.[0-9A-F]{6}$/);
    await a.until((all) => all.filter((m) => m.binary).length >= 12, 'twelve binary messages');
    const [init, ...fragments] = a.fragments();
    assert.equal(init.type, 'ftyp');
    assert.ok(init.moov, 'the init segment holds the moov');
    assert.ok(fragments.every((f) => f.type === 'moof'), JSON.stringify(fragments.slice(0, 3)));
    assert.equal(fragments[0].key, true, 'the first fragment starts with a keyframe');
    for (let i = 1; i < fragments.length; i++) assert.equal(fragments[i].seq, fragments[i - 1].seq + 1, 'a fragment was lost');

    const b = watch(ptzd, 1);
    await b.until((all) => all.filter((m) => m.binary).length >= 5, 'the second viewer\'s pictures');
    const bFragments = b.fragments();
    assert.equal(bFragments[0].type, 'ftyp');
    assert.equal(bFragments[1].key, true, 'the second viewer starts at the kept keyframe');
    assert.equal(rtsp.clients, 1, 'the encoder was asked once for both');
    assert.equal(relayProcesses(ptzd.pid).length, 1);

    // Nothing the page gets names the encoder or its password.
    const cameras = await (await fetch(`${ptzd.origin}/api/cameras`)).text();
    for (const text of [cameras, ...a.texts().map((t) => JSON.stringify(t)), ...b.texts().map((t) => JSON.stringify(t))]) {
      assert.ok(!text.includes(password) && !text.includes('rtsp://') && !text.includes(String(rtsp.port)), text);
    }
    assert.ok(!ptzd.stderr().includes(password), 'the password is logged');
    a.close();
    b.close();
  });

  it('a slow viewer skips to a later keyframe; the other one misses nothing', async () => {
    const fast = watch(ptzd, 2);
    await fast.said('playing');
    const slowViewer = spawn(python, [path.join(here, 'slow_viewer.py'), String(ptzd.port), '/api/cameras/2/video',
                                      ptzd.origin, String(3 * slow), String(3 * slow)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    slowViewer.stdout.on('data', (d) => { out += d; });
    await new Promise((resolve) => slowViewer.once('exit', resolve));
    const fragments = out.split('\n').filter((l) => l.startsWith('binary '))
      .map((l) => readFragment(Buffer.from(l.slice(7), 'hex'))).filter((f) => f.type === 'moof');
    assert.ok(fragments.length > 10, `the slow viewer got ${fragments.length} fragments`);
    const gaps = [];
    for (let i = 1; i < fragments.length; i++) if (fragments[i].seq !== fragments[i - 1].seq + 1) gaps.push(i);
    assert.ok(gaps.length > 0, 'the slow viewer skipped nothing');
    for (const i of gaps) assert.equal(fragments[i].key, true, `after a skip, fragment ${fragments[i].seq} is no keyframe`);
    const seen = fast.fragments().filter((f) => f.type === 'moof');
    for (let i = 1; i < seen.length; i++) assert.equal(seen[i].seq, seen[i - 1].seq + 1, 'the fast viewer lost a fragment');
    fast.close();
  });

  it('the encoder gone says "video lost", and its return plays again', async () => {
    const viewer = watch(ptzd, 1);
    await viewer.said('playing');
    viewer.skip();
    await rtsp.kill();
    const lost = await viewer.said('lost');
    assert.ok(!lost.text.reason.includes(password));
    viewer.skip();
    await rtsp.start();
    await viewer.said('playing', 20000);
    const count = viewer.messages.length;
    await viewer.until((all) => all.length > count + 5, 'pictures after the return');
    viewer.close();
  });

  it('what cannot be relayed is said, with its reason', async () => {
    const cases = [
      { camera: 3, state: 'unsupported', reason: /hevc, not H\.264/ },
      { camera: 4, state: 'unsupported', reason: /mjpeg, not H\.264/ },
      { camera: 5, state: 'lost', reason: /cannot be read|has no video|failed/ },
      { camera: 6, state: 'lost', reason: /did not answer within 5 s/ },
      { camera: 7, state: 'refused', reason: /has no stream_uri configured/ },
      { camera: 8, state: 'lost', reason: /Permission denied/ },
      { camera: 99, state: 'refused', reason: /no such camera/ },
    ];
    await Promise.all(cases.map(async ({ camera, state, reason }) => {
      const viewer = watch(ptzd, camera);
      const said = await viewer.said(state, 20000).catch((e) => assert.fail(`camera ${camera}: ${e.message}`));
      // A kernel without Landlock leaves the file readable (ptzd says so).
      const unconfined = camera === 8 && /no Landlock in this kernel/.test(ptzd.stderr());
      if (!unconfined) assert.match(said.text.reason, reason, `camera ${camera}: ${said.text.reason}`);
      assert.equal(viewer.messages.filter((m) => m.binary).length, 0);
      viewer.close();
    }));
  });

  it('the video process killed during play is started again; the page plays on; the line hears nothing', { skip: browserMissing() }, async () => {
    const browser = await launch();
    try {
      const page = await browser.newPage();
      const problems = [];
      page.on('pageerror', (error) => problems.push(error.message));
      await page.goto(`${ptzd.origin}/`);
      await page.locator('#line.up').waitFor();
      const played = () => page.evaluate(() => {
        const video = document.querySelector('#video');
        return video && !video.hidden && !video.error ? video.currentTime : -1;
      });
      const wait = async (check, what) => {
        const deadline = Date.now() + 20000 * slow;
        while (!(await check())) {
          if (Date.now() > deadline) assert.fail(what);
          await sleep(50);
        }
      };
      await wait(async () => (await played()) > 1, 'chromium does not play the relayed RTSP stream');
      // The other cameras' processes end once their last viewer has gone
      // for a while: then the one left is this page's.
      await wait(async () => relayProcesses(ptzd.pid).length === 1, 'the other video processes linger');
      ptzd.line.skip();
      const [pid] = relayProcesses(ptzd.pid);
      assert.ok(pid, 'no video process');
      process.kill(pid, 'SIGKILL');
      await wait(async () => /^Video lost/.test(await page.locator('#video-state').textContent()), 'no "Video lost"');
      await wait(async () => relayProcesses(ptzd.pid).some((p) => p !== pid), 'no new video process');
      await wait(() => page.locator('#video-state').isHidden(), 'the page still says the video is lost');
      const again = await played();
      await wait(async () => (await played()) > again + 0.5, 'the page does not play again');
      assert.deepEqual(ptzd.line.take(), [], 'frames went to the line');
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });
});

// Where ptzd is built without video (FFmpeg's libraries missing for the
// target), the route refuses and says why, so that the console shows the
// pictures instead.
describe('video without FFmpeg', { skip: process.env.PTZD_VIDEO !== 'off' && 'ptzd has video here' }, () => {
  it('refuses, saying why', async () => {
    const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate', stream_uri: 'rtsp://192.0.2.10/ch1' }] });
    try {
      const viewer = watch(ptzd, 3);
      const said = await viewer.said('refused');
      assert.match(said.text.reason, /built without video/);
      viewer.close();
    } finally {
      await ptzd.stop();
    }
  });
});
