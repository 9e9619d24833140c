// An encoder's MJPEG stream relayed by GET /api/cameras/{a}/snapshot, end
// to end: ptzd as a process, a fake encoder on loopback served here whose
// streams send a part every 50 ms. The relay hands on a part at most every
// 200 ms, shares one upstream connection among a camera's viewers, ends
// the stream cleanly at a part over the cap or of a wrong type, closes the
// upstream when its last viewer goes, and ends every stream as ptzd stops.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startPtzd } from '../ptzd.mjs';
import { missingTools, slow } from './service.mjs';

const skip = missingTools();
if (skip) console.log(`# SKIP: ${skip}`);

const MiB = 1024 * 1024;
const jpeg = (n) => Buffer.concat([Buffer.from([0xFF, 0xD8, 0xFF, 0xE0]), Buffer.alloc(2000, n & 0xFF), Buffer.from([0xFF, 0xD9])]);
const png = Buffer.concat([Buffer.from('89504E470D0A1A0A', 'hex'), Buffer.alloc(300, 1)]);

// A stream of parts every 50 ms; bad(n) may give the n-th part's headers
// and bytes instead of a good JPEG. bare: no length per part, and "--" in
// the boundary itself, as some encoders send.
function stream(res, seen, path, bad = () => null, bare = false) {
  res.writeHead(200, { 'Content-Type': `multipart/x-mixed-replace;boundary=${bare ? '--bare' : '"cam frame"'}` });
  seen.open[path] = (seen.open[path] || 0) + 1;
  let n = 0;
  const part = () => {
    const odd = bad(n);
    const [type, bytes] = odd || ['image/jpeg', jpeg(n)];
    n++;
    if (bare) res.write(`--bare\r\nContent-Type: ${type}\r\n\r\n`);
    else res.write(`--cam frame\r\nContent-Type: ${type}\r\nContent-Length: ${bytes.length}\r\n\r\n`);
    res.write(bytes);
    res.write('\r\n');
  };
  part();
  const timer = setInterval(part, 50);
  res.on('close', () => { clearInterval(timer); seen.open[path]--; });
}

function encoder() {
  const seen = { hits: {}, open: {} };
  const answers = {
    '/fast': (res) => stream(res, seen, '/fast'),
    '/fast-png': (res) => stream(res, seen, '/fast-png', () => ['image/png', png]),
    '/bare': (res) => stream(res, seen, '/bare', () => null, true),
    '/bare-big': (res) => stream(res, seen, '/bare-big', (n) => (n === 3 ? ['image/jpeg', Buffer.concat([jpeg(n), Buffer.alloc(2 * MiB)])] : null), true),
    '/big': (res) => stream(res, seen, '/big', (n) => (n === 3 ? ['image/jpeg', Buffer.concat([jpeg(n), Buffer.alloc(2 * MiB)])] : null)),
    '/html': (res) => stream(res, seen, '/html', (n) => (n === 3 ? ['text/html', Buffer.from('<html>login</html>')] : null)),
    '/liar': (res) => stream(res, seen, '/liar', (n) => (n === 3 ? ['image/jpeg', Buffer.from('<html>login</html>')] : null)),
  };
  const server = http.createServer((req, res) => {
    const path = req.url.split('?')[0];
    seen.hits[path] = (seen.hits[path] || 0) + 1;
    (answers[path] || ((r) => { r.writeHead(404); r.end(); }))(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

// A viewer: the answer's parts as they come, each with its arrival time,
// and whether the stream ended with its closing delimiter.
function watch(origin, path) {
  const viewer = { parts: [], status: 0, type: '', closed: false, ended: false };
  let pending = Buffer.alloc(0);
  viewer.done = new Promise((resolve) => {
    viewer.request = http.get(`${origin}${path}`, (res) => {
      viewer.status = res.statusCode;
      viewer.type = res.headers['content-type'];
      res.on('data', (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        for (;;) {
          if (pending.toString('latin1').startsWith('--ptzd-picture--\r\n')) {
            viewer.closed = true;
            pending = pending.subarray(18);
            continue;
          }
          const head = pending.indexOf('\r\n\r\n');
          if (head < 0) break;
          const headers = pending.subarray(0, head).toString('latin1');
          const length = Number(/Content-Length: (\d+)/.exec(headers)?.[1]);
          if (!headers.startsWith('--ptzd-picture\r\n') || !(length >= 0)) break;
          if (pending.length < head + 4 + length + 2) break;
          viewer.parts.push({ type: /Content-Type: (\S+)/.exec(headers)[1], body: pending.subarray(head + 4, head + 4 + length), time: Date.now() });
          pending = pending.subarray(head + 4 + length + 2);
        }
      });
      res.on('end', () => { viewer.ended = true; resolve(); });
      res.on('error', () => resolve());
    });
    viewer.request.on('error', () => resolve());
  });
  viewer.leave = () => viewer.request.destroy();
  viewer.until = async (count) => {
    const deadline = Date.now() + 5000 * slow;
    while (viewer.parts.length < count && !viewer.ended && Date.now() < deadline) await sleep(20);
    assert.ok(viewer.parts.length >= count, `${viewer.parts.length} parts, not ${count} (status ${viewer.status})`);
  };
  return viewer;
}

async function eventually(check, what) {
  const deadline = Date.now() + 5000 * slow;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(what);
    await sleep(20);
  }
}

describe('the MJPEG relay', { skip: skip || false }, () => {
  let fake;
  let ptzd;
  before(async () => {
    fake = await encoder();
    const at = (path) => `http://127.0.0.1:${fake.port}${path}`;
    ptzd = await startPtzd({
      cameras: [
        { address: 1, name: 'Fast', snapshot_uri: at('/fast') },
        { address: 2, name: 'Big', snapshot_uri: at('/big') },
        { address: 3, name: 'Login page', snapshot_uri: at('/html') },
        { address: 4, name: 'Liar', snapshot_uri: at('/liar') },
        { address: 5, name: 'PNG', snapshot_uri: at('/fast-png') },
        { address: 6, name: 'Many', snapshot_uri: at('/fast') },
        { address: 7, name: 'Bare', snapshot_uri: at('/bare') },
        { address: 8, name: 'Bare and big', snapshot_uri: at('/bare-big') },
      ],
    });
  });
  after(async () => {
    await ptzd?.stop();
    fake?.server.closeAllConnections();
    fake?.server.close();
  });

  test('several parts arrive, each an image as the encoder sent it, at most one per 200 ms', async () => {
    for (const [camera, type] of [[1, 'image/jpeg'], [5, 'image/png'], [7, 'image/jpeg']]) {
      const viewer = watch(ptzd.origin, `/api/cameras/${camera}/snapshot`);
      await viewer.until(5);
      assert.equal(viewer.status, 200);
      assert.equal(viewer.type, 'multipart/x-mixed-replace; boundary=ptzd-picture');
      for (const part of viewer.parts) {
        assert.equal(part.type, type);
        // The encoder's bytes exactly: with a length or up to the delimiter.
        if (type === 'image/png') assert.ok(part.body.equals(png));
        else assert.ok(part.body.equals(jpeg(part.body[4])), `camera ${camera}: a part of ${part.body.length} bytes`);
      }
      // The encoder sends 20 parts a second; the relay hands on at most 5
      // (the first at once): a count, which holds on a slow machine.
      const first = viewer.parts[0].time;
      await sleep(1000 * slow);
      const last = viewer.parts[viewer.parts.length - 1].time;
      const shown = viewer.parts.length;
      assert.ok(shown <= 2 + Math.floor((last - first) / 200), `${shown} parts in ${last - first} ms`);
      const bodies = new Set(viewer.parts.map((p) => p.body.toString('hex')));
      if (type === 'image/jpeg') assert.ok(bodies.size > 1, 'new pictures, not the first one again');
      viewer.leave();
      await viewer.done;
    }
  });

  test('viewers of a camera share one upstream connection, closed when the last one goes', async () => {
    await eventually(() => !fake.seen.open['/fast'], 'the earlier viewer\'s upstream is still open');
    const before = fake.seen.hits['/fast'] || 0;
    const viewers = [watch(ptzd.origin, '/api/cameras/1/snapshot'), watch(ptzd.origin, '/api/cameras/1/snapshot')];
    await Promise.all(viewers.map((v) => v.until(3)));
    const third = watch(ptzd.origin, '/api/cameras/1/snapshot');
    await third.until(2);
    // A still picture meanwhile is the stream's latest part: no other connection.
    const still = await fetch(`${ptzd.origin}/api/cameras/1/snapshot?still`);
    assert.equal(still.status, 200);
    assert.equal(still.headers.get('content-type'), 'image/jpeg');
    await still.arrayBuffer();
    assert.equal(fake.seen.open['/fast'], 1, 'one upstream connection for four callers');
    assert.equal(fake.seen.hits['/fast'] - before, 1);
    viewers[0].leave();
    viewers[1].leave();
    await sleep(300 * slow);
    assert.equal(fake.seen.open['/fast'], 1, 'a viewer is left: the upstream stays');
    const count = third.parts.length;
    await third.until(count + 1);
    third.leave();
    await eventually(() => fake.seen.open['/fast'] === 0, 'the upstream is still open after its last viewer went');
  });

  test('a part over the cap, of another type, or whose bytes are none ends the stream cleanly', async () => {
    for (const camera of [2, 3, 4, 8]) {
      const viewer = watch(ptzd.origin, `/api/cameras/${camera}/snapshot`);
      await viewer.done;
      assert.equal(viewer.status, 200, `camera ${camera}`);
      assert.ok(viewer.parts.length >= 1 && viewer.parts.length <= 3, `camera ${camera}: ${viewer.parts.length} parts`);
      assert.ok(viewer.closed && viewer.ended, `camera ${camera}: the stream ends with its closing delimiter`);
    }
    assert.match(ptzd.stderr(), /camera 2's picture stream ended: .*a part larger than 2048 KiB/);
    assert.match(ptzd.stderr(), /camera 3's picture stream ended: .*a part of type text\/html/);
    assert.match(ptzd.stderr(), /camera 4's picture stream ended: .*a part that is no image\/jpeg/);
    assert.match(ptzd.stderr(), /camera 8's picture stream ended: .*a part larger than 2048 KiB/);
    for (const path of ['/big', '/html', '/liar', '/bare-big']) {
      await eventually(() => fake.seen.open[path] === 0, `the upstream ${path} is still open`);
    }
  });

  test('a camera takes 8 viewers; the next is told so', async () => {
    const viewers = Array.from({ length: 8 }, () => watch(ptzd.origin, '/api/cameras/6/snapshot'));
    await Promise.all(viewers.map((v) => v.until(1)));
    const refused = await fetch(`${ptzd.origin}/api/cameras/6/snapshot`);
    assert.equal(refused.status, 503);
    assert.match((await refused.json()).error, /camera 6's stream has 8 viewers already/);
    for (const v of viewers) v.leave();
    await Promise.all(viewers.map((v) => v.done));
  });

  test('ptzd stopping ends every stream at once', async () => {
    await eventually(() => !fake.seen.open['/fast'], 'earlier upstreams are still open');
    const viewer = watch(ptzd.origin, '/api/cameras/1/snapshot');
    await viewer.until(2);
    const started = Date.now();
    await ptzd.restart();
    await viewer.done;
    assert.ok(Date.now() - started < 5000 * slow, `ptzd took ${Date.now() - started} ms to stop and start`);
    await eventually(() => fake.seen.open['/fast'] === 0, 'the upstream outlived ptzd');
    assert.doesNotMatch(ptzd.stderr(), /terminate|Aborted|AddressSanitizer/);
  });
});
