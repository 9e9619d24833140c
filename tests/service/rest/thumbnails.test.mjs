// Each preset's thumbnail, end to end: ptzd as a process on a pty pair, a
// fake encoder on loopback served here whose picture the test changes.
// Storing a preset takes the camera's picture after the store answered and
// keeps it in state_dir/thumbnails; a rename keeps it, a new store
// replaces it, forgetting removes it, a restart keeps it; a picture that
// cannot be had or kept leaves the preset without one and the store as it
// was; all thumbnails together stay under their bound.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startPtzd } from '../ptzd.mjs';
import { missingTools, slow } from './service.mjs';

const skip = missingTools();
if (skip) console.log(`# SKIP: ${skip}`);

const KiB = 1024;
const MiB = 1024 * KiB;
const jpeg = (size, fill) => Buffer.concat([Buffer.from([0xFF, 0xD8, 0xFF, 0xE0]), Buffer.alloc(size - 6, fill), Buffer.from([0xFF, 0xD9])]);
const png = (fill) => Buffer.concat([Buffer.from('89504E470D0A1A0A', 'hex'), Buffer.alloc(300, fill)]);

// The fake encoder: path -> [type, bytes] as the test sets them, or a 500.
function encoder(pictures) {
  const seen = { hits: {} };
  const server = http.createServer((req, res) => {
    const at = req.url.split('?')[0];
    seen.hits[at] = (seen.hits[at] || 0) + 1;
    const picture = pictures[at];
    if (!picture) {
      res.writeHead(500);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': picture[0], 'Content-Length': picture[1].length });
    res.end(picture[1]);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

async function call(ptzd, method, route, body) {
  const response = await fetch(`${ptzd.origin}${route}`, {
    method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
  });
  const bytes = Buffer.from(await response.arrayBuffer());
  return { status: response.status, type: response.headers.get('content-type'), bytes };
}

const thumbnailOf = (ptzd, camera, preset) => call(ptzd, 'GET', `/api/cameras/${camera}/presets/${preset}/thumbnail`);
const listed = async (ptzd, camera) => JSON.parse((await call(ptzd, 'GET', `/api/cameras/${camera}/presets`)).bytes).presets;

// Waits for the thumbnail to be these bytes (it is taken after the store answered).
async function thumbnailBecomes(ptzd, camera, preset, bytes) {
  const deadline = Date.now() + 5000 * slow;
  for (;;) {
    const got = await thumbnailOf(ptzd, camera, preset);
    if (got.status === 200 && got.bytes.equals(bytes)) return got;
    if (Date.now() > deadline) assert.fail(`camera ${camera} preset ${preset}: thumbnail ${got.status}, ${got.bytes.length} bytes`);
    await sleep(30);
  }
}

// Waits until the log says what (a thumbnail that is not kept is only logged).
async function logged(ptzd, what) {
  const deadline = Date.now() + 5000 * slow;
  while (!what.test(ptzd.stderr())) {
    if (Date.now() > deadline) assert.fail(`not in the log: ${what}\n${ptzd.stderr()}`);
    await sleep(30);
  }
}

describe('preset thumbnails', { skip: skip || false }, () => {
  const pictures = { '/gate': ['image/png', png(1)], '/big': ['image/jpeg', jpeg(600 * KiB, 3)] };
  let fake;
  let ptzd;
  before(async () => {
    fake = await encoder(pictures);
    const at = (p) => `http://127.0.0.1:${fake.port}${p}`;
    ptzd = await startPtzd({
      cameras: [
        { address: 1, name: 'Gate', snapshot_uri: at('/gate') },
        { address: 2, name: 'No picture' },
        { address: 3, name: 'Broken', snapshot_uri: at('/broken') },
        { address: 4, name: 'Big', snapshot_uri: at('/big') },
      ],
    });
  });
  after(async () => {
    await ptzd?.stop();
    fake?.server.close();
  });

  test('stored: the picture of that moment, served with its type, listed, kept privately in state_dir', async () => {
    const stored = await call(ptzd, 'PUT', '/api/cameras/1/presets/2', { name: 'Truck lane' });
    assert.equal(stored.status, 200);
    const got = await thumbnailBecomes(ptzd, 1, 2, png(1));
    assert.equal(got.type, 'image/png');
    assert.deepEqual(await listed(ptzd, 1), [{ number: 2, name: 'Truck lane', thumbnail: true }]);
    const dir = path.join(ptzd.dir, 'state', 'thumbnails');
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(dir), ['camera-1-preset-2.png']);
    assert.equal(fs.statSync(path.join(dir, 'camera-1-preset-2.png')).mode & 0o777, 0o600);
  });

  test('stored again: a new picture; renamed: the same one, and the encoder is not asked', async () => {
    pictures['/gate'] = ['image/jpeg', jpeg(4000, 9)];
    await sleep(300);  // past the snapshot room's 200 ms
    assert.equal((await call(ptzd, 'POST', '/api/cameras/1/presets/2/store')).status, 200);
    const got = await thumbnailBecomes(ptzd, 1, 2, jpeg(4000, 9));
    assert.equal(got.type, 'image/jpeg');
    assert.deepEqual(fs.readdirSync(path.join(ptzd.dir, 'state', 'thumbnails')), ['camera-1-preset-2.jpg'], 'the PNG went');
    const hits = fake.seen.hits['/gate'];
    pictures['/gate'] = ['image/png', png(5)];
    await sleep(300);
    assert.equal((await call(ptzd, 'PATCH', '/api/cameras/1/presets/2', { name: 'Truck lane east' })).status, 200);
    await sleep(300 * slow);
    assert.ok((await thumbnailOf(ptzd, 1, 2)).bytes.equals(jpeg(4000, 9)));
    assert.equal(fake.seen.hits['/gate'], hits);
    assert.deepEqual(await listed(ptzd, 1), [{ number: 2, name: 'Truck lane east', thumbnail: true }]);
  });

  test('kept across a restart; what is no thumbnail of a stored preset goes, a link is never followed', async () => {
    const dir = path.join(ptzd.dir, 'state', 'thumbnails');
    fs.writeFileSync(path.join(dir, 'camera-1-preset-9.jpg'), jpeg(100, 1), { mode: 0o600 });  // preset 9 is not stored
    fs.writeFileSync(path.join(dir, 'notes.txt'), 'not a thumbnail');
    fs.symlinkSync('/etc/passwd', path.join(dir, 'camera-1-preset-3.jpg'));
    await ptzd.restart();
    assert.ok((await thumbnailOf(ptzd, 1, 2)).bytes.equals(jpeg(4000, 9)));
    assert.deepEqual(await listed(ptzd, 1), [{ number: 2, name: 'Truck lane east', thumbnail: true }]);
    assert.deepEqual(fs.readdirSync(dir), ['camera-1-preset-2.jpg']);
    assert.equal((await thumbnailOf(ptzd, 1, 9)).status, 404);
    assert.equal((await thumbnailOf(ptzd, 1, 3)).status, 404);
    assert.ok(fs.existsSync('/etc/passwd'));
  });

  test('forgotten: gone at once, from the answer, the list and the disk', async () => {
    assert.equal((await call(ptzd, 'DELETE', '/api/cameras/1/presets/2')).status, 200);
    const gone = await thumbnailOf(ptzd, 1, 2);
    assert.equal(gone.status, 404);
    assert.match(JSON.parse(gone.bytes).error, /preset 2 of camera 1 has no thumbnail/);
    assert.deepEqual(fs.readdirSync(path.join(ptzd.dir, 'state', 'thumbnails')), []);
  });

  test('no picture to be had or kept: the store stands, the preset has none, the log says why once', async () => {
    const cases = [
      [2, null],
      [3, /thumbnail of preset 1 of camera 3 not taken \(the preset is stored\): .*answered 500/],
      [4, /thumbnail of preset 1 of camera 4 not kept: the picture's 600 KiB are more than the 512 KiB/],
    ];
    for (const [camera, reason] of cases) {
      const stored = await call(ptzd, 'PUT', `/api/cameras/${camera}/presets/1`, { name: 'Somewhere' });
      assert.equal(stored.status, 200, `camera ${camera}: ${stored.bytes}`);
      if (reason) await logged(ptzd, reason);
      else await sleep(300 * slow);
      assert.equal((await thumbnailOf(ptzd, camera, 1)).status, 404);
      assert.deepEqual(await listed(ptzd, camera), [{ number: 1, name: 'Somewhere', thumbnail: false }]);
      if (reason) assert.equal(ptzd.stderr().split('\n').filter((l) => reason.test(l)).length, 1, 'logged once');
    }
  });
});

describe('all thumbnails together', { skip: skip || false }, () => {
  // Pictures just under the cap for one: the bound for all is reached
  // after a known number of them.
  const size = 500 * KiB;
  const fit = Math.floor((32 * MiB) / size);
  const pictures = { '/cam': ['image/jpeg', jpeg(size, 1)] };
  let fake;
  let ptzd;
  before(async () => {
    fake = await encoder(pictures);
    ptzd = await startPtzd({ cameras: [{ address: 1, name: 'Yard', snapshot_uri: `http://127.0.0.1:${fake.port}/cam` }] });
  });
  after(async () => {
    await ptzd?.stop();
    fake?.server.close();
  });

  test(`${fit} of ${size / KiB} KiB fit in 32 MiB; the next has none until room is made`, async () => {
    for (let n = 1; n <= fit; n++) {
      assert.equal((await call(ptzd, 'PUT', `/api/cameras/1/presets/${n}`, { name: `P${n}` })).status, 200);
      await thumbnailBecomes(ptzd, 1, n, jpeg(size, 1));
    }
    const next = fit + 1;
    assert.equal((await call(ptzd, 'PUT', `/api/cameras/1/presets/${next}`, { name: 'One too many' })).status, 200);
    await logged(ptzd, new RegExp(`preset ${next} of camera 1 not kept: all thumbnails together would take more than 32 MiB`));
    assert.equal((await thumbnailOf(ptzd, 1, next)).status, 404);
    const dir = path.join(ptzd.dir, 'state', 'thumbnails');
    const total = fs.readdirSync(dir).reduce((sum, name) => sum + fs.statSync(path.join(dir, name)).size, 0);
    assert.ok(total <= 32 * MiB, `${total} bytes on disk`);
    // Room made: the same preset stored again has one.
    assert.equal((await call(ptzd, 'DELETE', '/api/cameras/1/presets/1')).status, 200);
    assert.equal((await call(ptzd, 'POST', `/api/cameras/1/presets/${next}/store`)).status, 200);
    await thumbnailBecomes(ptzd, 1, next, jpeg(size, 1));
  });
});

describe('a preset set over ONVIF', { skip: skip || false }, () => {
  const pictures = { '/dock': ['image/png', png(7)] };
  let fake;
  let ptzd;
  before(async () => {
    fake = await encoder(pictures);
    ptzd = await startPtzd({
      cameras: [{ address: 3, name: 'Dock', snapshot_uri: `http://127.0.0.1:${fake.port}/dock` }],
      extra: ['[onvif]', 'discovery = false'],
    });
  });
  after(async () => {
    await ptzd?.stop();
    fake?.server.close();
  });

  test('SetPreset takes its thumbnail as REST does, RemovePreset removes it', async () => {
    const { call: onvifCall, connect } = await import('../onvif/client.mjs');
    const cam = await connect(ptzd, 'anyone', 'anything');
    await onvifCall(cam, 'setPreset', { presetName: 'Loading bay' });
    const token = String((await onvifCall(cam, 'getPresets'))['Loading bay']);
    await thumbnailBecomes(ptzd, 3, Number(token), png(7));
    await onvifCall(cam, 'removePreset', { presetToken: token });
    assert.equal((await thumbnailOf(ptzd, 3, Number(token))).status, 404);
  });
});

describe('a box of one line that gets a second', { skip: skip || false }, () => {
  const pictures = { '/gate': ['image/png', png(4)] };
  let fake;
  let ptzd;
  before(async () => {
    fake = await encoder(pictures);
    ptzd = await startPtzd({ cameras: [{ address: 1, name: 'Gate', snapshot_uri: `http://127.0.0.1:${fake.port}/gate` }] });
  });
  after(async () => {
    await ptzd?.stop();
    fake?.server.close();
  });

  test('its thumbnails move with its state to the first line\'s directory, at start and served as before', async () => {
    assert.equal((await call(ptzd, 'PUT', '/api/cameras/1/presets/2', { name: 'Truck lane' })).status, 200);
    await thumbnailBecomes(ptzd, 1, 2, png(4));
    // [line] becomes [[line]] "north" (the same port) and a second line
    // "south", of the virtual camera; then ptzd starts again.
    const config = path.join(ptzd.dir, 'ptzd.toml');
    const text = fs.readFileSync(config, 'utf8');
    const module = /module = ("[^"]*")/.exec(text)[1];
    fs.writeFileSync(config, text.replace('[line]', '[[line]]\nname = "north"').replace('[[camera]]', '[[line.camera]]') +
      `[[line]]\nname = "south"\nport = "virtual"\nmodule = ${module}\n[[line.camera]]\naddress = 1\nname = "Dock"\n`);
    await ptzd.restart();
    assert.deepEqual(await listed(ptzd, 'north:1'), [{ number: 2, name: 'Truck lane', thumbnail: true }]);
    const got = await thumbnailOf(ptzd, 'north:1', 2);
    assert.equal(got.status, 200);
    assert.ok(got.bytes.equals(png(4)));
    const dir = path.join(ptzd.dir, 'state', 'thumbnails');
    assert.deepEqual(fs.readdirSync(path.join(dir, 'north')), ['camera-1-preset-2.png']);
    assert.ok(!fs.existsSync(path.join(dir, 'camera-1-preset-2.png')), 'the one-line thumbnail stays behind');
    assert.match(ptzd.stderr(), /1 thumbnail\(s\) from the time of one line moved/);
  });
});
