// GET /api/cameras/{a}/snapshot end to end: ptzd as a process fetches each
// camera's picture from a fake encoder that this test serves on loopback
// (a JPEG, a PNG, one too slow, one too big, answers that are no picture),
// at most once per 200 ms whoever asks, and never shows the encoder's
// credentials to anyone.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startPtzd } from '../ptzd.mjs';
import { missingTools, slow } from './service.mjs';

const skip = missingTools();
if (skip) console.log(`# SKIP: ${skip}`);

const MiB = 1024 * 1024;
const jpeg = Buffer.concat([Buffer.from([0xFF, 0xD8, 0xFF, 0xE0]), Buffer.alloc(5000, 7), Buffer.from([0xFF, 0xD9])]);
const png = Buffer.concat([Buffer.from('89504E470D0A1A0A', 'hex'), Buffer.alloc(300, 1)]);
const SECRETS = ['s3cret-in-the-uri', 'an0ther-secret'];

function mjpeg(res, boundary, lengths) {
  res.writeHead(200, { 'Content-Type': `multipart/x-mixed-replace; boundary=${boundary}` });
  const delimiter = boundary.startsWith('--') ? boundary : `--${boundary}`;
  let n = 0;
  const part = () => {
    const frame = n++ === 0 ? jpeg : Buffer.concat([jpeg.subarray(0, 4), Buffer.alloc(100, n)]);
    res.write(`${delimiter}\r\nContent-Type: image/jpeg\r\n${lengths ? `Content-Length: ${frame.length}\r\n` : ''}\r\n`);
    res.write(frame);
    res.write('\r\n');
  };
  part();
  const timer = setInterval(part, 100);
  res.on('close', () => clearInterval(timer));
}

// The fake encoder: path -> what it answers. It counts every request and
// keeps the Authorization it was sent.
function encoder() {
  const seen = { hits: {}, authorization: {} };
  const answers = {
    '/jpeg': (res) => { res.writeHead(200, { 'Content-Type': 'image/jpeg' }); res.end(jpeg); },
    '/png': (res) => { res.writeHead(200, { 'Content-Type': 'image/png; charset=binary' }); res.end(png); },
    '/slow': (res) => { setTimeout(() => { res.writeHead(200, { 'Content-Type': 'image/jpeg' }); res.end(jpeg); }, 4000 * slow); },
    '/html': (res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<html>login</html>'); },
    '/liar': (res) => { res.writeHead(200, { 'Content-Type': 'image/jpeg' }); res.end('<html>login</html>'); },
    '/big': (res) => { res.writeHead(200, { 'Content-Type': 'image/jpeg' }); res.end(Buffer.concat([jpeg, Buffer.alloc(2 * MiB)])); },
    '/endless': (res) => {
      // Chunked, no length: the cap must hold on the bytes themselves.
      res.writeHead(200, { 'Content-Type': 'image/jpeg' });
      res.write(jpeg);
      const more = () => { if (!res.destroyed && res.write(Buffer.alloc(64 * 1024))) setImmediate(more); else res.once('drain', more); };
      res.on('close', () => { res.destroyed = true; });
      more();
    },
    // MJPEG: a part every 100 ms for as long as the client stays; with a
    // Content-Length per part, or without and "--" in the boundary itself.
    '/mjpeg': (res) => mjpeg(res, 'frame', true),
    '/mjpeg-bare': (res) => mjpeg(res, '--bare', false),
    '/locked': (res) => { res.writeHead(401, { 'WWW-Authenticate': 'Basic realm="cam"' }); res.end(); },
  };
  const server = http.createServer((req, res) => {
    const path = req.url.split('?')[0];
    seen.hits[path] = (seen.hits[path] || 0) + 1;
    seen.authorization[path] = req.headers.authorization;
    (answers[path] || ((r) => { r.writeHead(404); r.end(); }))(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

describe('snapshots', { skip: skip || false }, () => {
  let fake;
  let ptzd;
  before(async () => {
    fake = await encoder();
    const at = (path) => `http://127.0.0.1:${fake.port}${path}`;
    ptzd = await startPtzd({
      cameras: [
        { address: 1, name: 'Userinfo', snapshot_uri: `http://ops:${SECRETS[0]}@127.0.0.1:${fake.port}/jpeg` },
        { address: 2, name: 'Own keys', snapshot_uri: at('/png?ch=1'), snapshot_user: 'viewer', snapshot_password: SECRETS[1] },
        { address: 3, name: 'Slow', snapshot_uri: at('/slow') },
        { address: 4, name: 'Login page', snapshot_uri: at('/html') },
        { address: 5, name: 'Liar', snapshot_uri: at('/liar') },
        { address: 6, name: 'Big', snapshot_uri: at('/big') },
        { address: 7, name: 'No picture' },
        { address: 8, name: 'Endless', snapshot_uri: at('/endless') },
        { address: 9, name: 'Locked', snapshot_uri: at('/locked') },
        { address: 10, name: 'TLS', snapshot_uri: `https://127.0.0.1:${fake.port}/jpeg` },
        { address: 11, name: 'MJPEG', snapshot_uri: at('/mjpeg') },
        { address: 12, name: 'Bare MJPEG', snapshot_uri: at('/mjpeg-bare') },
      ],
    });
  });
  after(async () => {
    await ptzd?.stop();
    fake?.server.closeAllConnections();
    fake?.server.close();
  });

  const get = async (path) => {
    const response = await fetch(`${ptzd.origin}${path}`);
    const body = Buffer.from(await response.arrayBuffer());
    return { status: response.status, type: response.headers.get('content-type'), headers: response.headers, body };
  };

  test('a JPEG and a PNG, with the credentials of the URI or of the configuration', async () => {
    const one = await get('/api/cameras/1/snapshot');
    assert.equal(one.status, 200, one.body.toString());
    assert.equal(one.type, 'image/jpeg');
    assert.equal(one.headers.get('cache-control'), 'no-store');
    assert.ok(one.body.equals(jpeg), 'the encoder\'s bytes');
    assert.equal(fake.seen.authorization['/jpeg'], `Basic ${Buffer.from(`ops:${SECRETS[0]}`).toString('base64')}`);
    const two = await get('/api/cameras/2/snapshot');
    assert.equal(two.status, 200, two.body.toString());
    assert.equal(two.type, 'image/png');
    assert.ok(two.body.equals(png));
    assert.equal(fake.seen.authorization['/png'], `Basic ${Buffer.from(`viewer:${SECRETS[1]}`).toString('base64')}`);
  });

  test('an MJPEG stream asked for one picture (?still): its first, with or without a length per part', async () => {
    for (const camera of [11, 12]) {
      const answer = await get(`/api/cameras/${camera}/snapshot?still`);
      assert.equal(answer.status, 200, `camera ${camera}: ${answer.body}`);
      assert.equal(answer.type, 'image/jpeg');
      assert.ok(answer.body.equals(jpeg), `camera ${camera}: the first part's bytes`);
    }
  });

  test('no picture configured is 404; an encoder that fails is 502 with the reason', async () => {
    const cases = [
      [7, 404, /camera 7 has no snapshot_uri configured/],
      [3, 502, /encoder 127\.0\.0\.1:\d+ did not answer within 2000 ms/],
      [4, 502, /sent text\/html, not image\/jpeg or image\/png/],
      [5, 502, /sent image\/jpeg that is not one/],
      [6, 502, /picture is larger than 2048 KiB/],
      [8, 502, /picture is larger than 2048 KiB/],
      [9, 502, /answered 401 Unauthorized/],
      [10, 502, /http:\/\/ addresses only/],
    ];
    for (const [camera, status, reason] of cases) {
      const started = Date.now();
      const answer = await get(`/api/cameras/${camera}/snapshot`);
      assert.equal(answer.status, status, `camera ${camera}: ${answer.body}`);
      assert.match(answer.type, /^application\/json/);
      assert.match(JSON.parse(answer.body).error, reason, `camera ${camera}`);
      if (camera === 3) assert.ok(Date.now() - started < 3500 * slow, `the slow encoder took ${Date.now() - started} ms`);
    }
  });

  test('many callers within 200 ms: one fetch from the encoder; later ones fetch again', async () => {
    await sleep(300);
    const before = fake.seen.hits['/jpeg'] || 0;
    const started = Date.now();
    const answers = await Promise.all(Array.from({ length: 12 }, () => get('/api/cameras/1/snapshot')));
    const elapsed = Date.now() - started;
    assert.ok(answers.every((a) => a.status === 200 && a.body.equals(jpeg)));
    const fetched = fake.seen.hits['/jpeg'] - before;
    // One fetch, or one more per 200 ms these calls took (a busy machine).
    assert.ok(fetched >= 1 && fetched <= 1 + Math.floor(elapsed / 200), `${fetched} fetches for 12 calls in ${elapsed} ms`);
    await sleep(300);
    await get('/api/cameras/1/snapshot');
    assert.equal(fake.seen.hits['/jpeg'] - before, fetched + 1, 'a call after 200 ms fetches again');
    // A failure is shared likewise: the slow encoder is not asked twice at once.
    const slowBefore = fake.seen.hits['/slow'] || 0;
    await Promise.all([get('/api/cameras/3/snapshot'), get('/api/cameras/3/snapshot')]);
    assert.equal(fake.seen.hits['/slow'] - slowBefore, 1);
  });

  test('a slow encoder holds up no other camera, and no command', async () => {
    const slowOne = get('/api/cameras/3/snapshot');
    await sleep(100);
    const started = Date.now();
    const other = await get('/api/cameras/2/snapshot');
    const move = await fetch(`${ptzd.origin}/api/cameras/1/move`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ direction: 'up', lease_ms: 200 }),
    });
    const took = Date.now() - started;
    assert.equal(other.status, 200);
    assert.equal(move.status, 200);
    assert.ok(took < 1500 * slow, `another camera's picture and a move took ${took} ms`);
    assert.equal((await slowOne).status, 502);
  });

  test('the credentials are in no answer and in no log line', async () => {
    const answers = [
      await get('/api/cameras'), await get('/api/cameras/1'), await get('/api/cameras/2'),
      await get('/'), ...await Promise.all([3, 4, 5, 6, 8, 9].map((c) => get(`/api/cameras/${c}/snapshot`))),
    ];
    const state = JSON.parse(answers[0].body);
    assert.deepEqual(state.cameras.map((c) => c.has_snapshot), [true, true, true, true, true, true, false, true, true, true, true, true]);
    for (const answer of answers) {
      for (const secret of [...SECRETS, 'viewer', 'ops:']) {
        assert.ok(!answer.body.toString('latin1').includes(secret), `"${secret}" in an answer: ${answer.body.toString().slice(0, 200)}`);
      }
    }
    for (const secret of SECRETS) assert.ok(!ptzd.stderr().includes(secret), 'a secret in the log');
  });
});
