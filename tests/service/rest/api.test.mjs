// The REST interface end to end: ptzd as a process, HTTP over loopback,
// the line a pty read byte by byte. Each call's frames and status code,
// leases, cameras that keep their own state, the event stream, and bad
// input that leaves the service up.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startPtzd } from '../ptzd.mjs';
import { Service, framesOf, missingTools, slow } from './service.mjs';

const skip = missingTools();
if (skip) console.log(`# SKIP: ${skip}`);

describe('REST', { skip: skip || false }, () => {
  let ptzd;
  before(async () => {
    ptzd = await Service.start({ cameras: [{ address: 3, name: 'Gate' }, { address: 7, name: 'Yard' }] });
  });
  after(async () => ptzd && ptzd.stop());

  const held = { lease_ms: 5000 };
  // method, path, body, status, frames on the line (or the error's words).
  const calls = [
    ['POST', '/api/cameras/3/move', { direction: 'up', speed: 100, ...held }, 200, ['03 02 BF']],
    ['POST', '/api/cameras/3/move', { direction: 'down-left', speed: 0, ...held }, 200, ['03 05 80']],
    ['POST', '/api/cameras/3/stop', undefined, 200, ['03 00 FF']],
    ['POST', '/api/cameras/3/stop', {}, 200, ['03 00 FF']],
    ['POST', '/api/cameras/7/lens', { control: 'zoom-in', ...held }, 200, ['07 10 FF']],
    ['POST', '/api/cameras/7/lens', { control: 'iris-close', ...held }, 200, ['07 00 00']],
    ['POST', '/api/cameras/7/lens-stop', undefined, 200, ['07 00 FF']],
    ['PUT', '/api/cameras/3/presets/3', { name: 'Gate' }, 200, ['43 03 00', '83 03 64']],
    ['POST', '/api/cameras/3/presets/3/go', undefined, 200, ['43 03 00']],
    // A rename sends nothing; storing again, by PUT or POST .../store, sends the store.
    ['PATCH', '/api/cameras/3/presets/3', { name: 'Gate, renamed' }, 200, []],
    ['POST', '/api/cameras/3/presets/3/store', undefined, 200, ['43 03 00', '83 03 64']],
    ['POST', '/api/cameras/3/presets/3/store', { name: 'Gate again' }, 200, ['43 03 00', '83 03 64']],
    ['PATCH', '/api/cameras/3/presets/9', { name: 'Nowhere' }, 404, 'has no preset 9 stored'],
    ['PATCH', '/api/cameras/3/presets/3', {}, 400, 'name: missing'],
    ['PATCH', '/api/cameras/3/presets/3', { name: 'x', number: 4 }, 400, 'number: unknown field'],
    ['POST', '/api/cameras/3/presets/3/store', { nom: 'x' }, 400, 'nom: unknown field'],
    ['DELETE', '/api/cameras/3/presets/3', undefined, 200, []],
    ['POST', '/api/cameras/3/menu', { on: true }, 200, ['03 00 06']],
    ['POST', '/api/cameras/3/menu', { on: false }, 200, ['03 00 03']],
    ['POST', '/api/cameras/7/autoscan', undefined, 200, ['07 00 0A']],
    ['POST', '/api/stop', undefined, 200, ['03 00 FF', '07 00 FF']],
    // Refusals: nothing reaches the line.
    ['POST', '/api/cameras/5/move', { direction: 'up' }, 404, 'no such camera'],
    ['POST', '/api/cameras/x/stop', undefined, 404, 'no such camera'],
    ['GET', '/api/nothing', undefined, 404, 'no such resource'],
    ['GET', '/api/cameras/3/move', undefined, 405, 'POST'],
    ['DELETE', '/api/cameras', undefined, 405, 'GET'],
    ['POST', '/api/cameras/3/move', {}, 400, 'direction: missing'],
    ['POST', '/api/cameras/3/move', { direction: 'sideways' }, 400, 'direction: must be one of up, down'],
    ['POST', '/api/cameras/3/move', { direction: 7 }, 400, 'direction: must be a string'],
    ['POST', '/api/cameras/3/move', { direction: 'up', speed: 101 }, 400, 'speed: must be an integer from 0 to 100'],
    ['POST', '/api/cameras/3/move', { direction: 'up', speed: -1 }, 400, 'speed: must be an integer'],
    ['POST', '/api/cameras/3/move', { direction: 'up', speed: 50.5 }, 400, 'speed: must be an integer'],
    ['POST', '/api/cameras/3/move', { direction: 'up', speed: '50' }, 400, 'speed: must be an integer'],
    ['POST', '/api/cameras/3/move', '{"direction":"up","speed":18446744073709551616}', 400, 'speed: must be an integer'],
    ['POST', '/api/cameras/3/move', { direction: 'up', lease_ms: 0 }, 400, 'lease_ms: must be an integer from 1 to 10000'],
    ['POST', '/api/cameras/3/move', { direction: 'up', duration_ms: 10001 }, 400, 'duration_ms: must be an integer from 1 to 10000'],
    ['POST', '/api/cameras/3/move', { direction: 'up', lease_ms: 100, duration_ms: 100 }, 400, 'give one, not both'],
    ['POST', '/api/cameras/3/move', { direction: 'up', sped: 50 }, 400, 'sped: unknown field'],
    ['POST', '/api/cameras/3/move', { direction: 'up', store_speed: false }, 400, 'store_speed: only with speed'],
    ['POST', '/api/cameras/3/move', { direction: 'up', speed: 9, store_speed: 0 }, 400, 'store_speed: must be true or false'],
    ['POST', '/api/cameras/3/move', '{"direction":"up","direction":"down"}', 400, 'direction: given twice'],
    ['POST', '/api/cameras/3/move', '{"direction":"up","speed":1e400}', 400, 'body: holds a number out of range'],
    ['POST', '/api/cameras/3/move', '{"direction":"up"', 400, 'body: not valid JSON'],
    ['POST', '/api/cameras/3/move', '["up"]', 400, 'body: must be a JSON object'],
    // The parser takes a NUL for the end of its input: what follows must not pass unread.
    ['POST', '/api/cameras/3/move', '{"direction":"up"}\0garbage', 400, 'body: not valid JSON (at byte 19)'],
    ['POST', '/api/cameras/3/move', `{"direction":"up","x":${'['.repeat(16)}${']'.repeat(16)}}`, 400, 'body: nested deeper than 16'],
    ['POST', '/api/cameras/3/move', `{"direction":"up","x":${'['.repeat(15)}${']'.repeat(15)}}`, 400, 'x: unknown field'],
    ['POST', '/api/cameras/3/move', '{"direction":"up","x":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}', 400, 'x: unknown field'],
    ['POST', '/api/cameras/3/move', Buffer.from('{"direction":"\xff"}', 'latin1'), 400, 'body: not valid JSON'],
    ['POST', '/api/cameras/3/lens', { control: 'zoom-sideways' }, 400, 'control: must be one of zoom-in'],
    ['POST', '/api/cameras/3/stop', { now: true }, 400, 'now: unknown field'],
    ['PUT', '/api/cameras/3/presets/0', { name: 'x' }, 400, 'preset: must be a number from 1 to 255'],
    ['PUT', '/api/cameras/3/presets/256', { name: 'x' }, 400, 'preset: must be a number from 1 to 255'],
    ['PUT', '/api/cameras/3/presets/4', { name: '' }, 400, 'name: must be 1 to 64 bytes'],
    ['PUT', '/api/cameras/3/presets/4', { name: 'a\nb' }, 400, 'name: must not hold control characters'],
    ['PUT', '/api/cameras/3/presets/4', {}, 400, 'name: missing'],
    ['POST', '/api/cameras/3/menu', { on: 'yes' }, 400, 'on: must be true or false'],
    ['POST', '/api/cameras/3/move', { direction: 'up', pad: 'x'.repeat(5000) }, 413, 'body larger than'],
  ];

  test('every call puts its frames on the line and answers its status', async () => {
    for (const [method, path, body, status, expected] of calls) {
      const shown = typeof body === 'string' || Buffer.isBuffer(body) ? String(body) : JSON.stringify(body) || '';
      const what = `${method} ${path} ${shown}`.slice(0, 120);
      const { result, frames } = await framesOf(ptzd.line, () => ptzd.request(method, path, { body }), 60 * slow);
      assert.equal(result.status, status, `${what}: ${result.text}`);
      if (Array.isArray(expected)) {
        assert.deepEqual(frames, expected, what);
      } else {
        assert.deepEqual(frames, [], `${what}: refused, yet frames went out`);
        assert.equal(typeof result.json?.error, 'string', `${what}: ${result.text}`);
        assert.ok(result.json.error.includes(expected), `${what}: "${result.json.error}" should say "${expected}"`);
      }
    }
  });

  test('the state of every camera, and the presets by name', async () => {
    await ptzd.request('PUT', '/api/cameras/7/presets/12', { body: { name: 'Door' } });
    await ptzd.request('POST', '/api/cameras/7/move', { body: { direction: 'right', speed: 80, lease_ms: 5000 } });
    const all = await ptzd.request('GET', '/api/cameras');
    assert.equal(all.status, 200);
    assert.equal(all.json.line.up, true);
    assert.deepEqual(all.json.cameras.map((c) => c.address), [3, 7]);
    const seven = all.json.cameras[1];
    const { controlled_until: until, ...rest } = seven;
    assert.deepEqual(rest, {
      address: 7, name: 'Yard', moving: 'right', lens: null, speed: 80, menu: false, autoscan: false,
      line_up: true, may_be_moving: false, home_preset: null, has_stream: false, has_snapshot: false,
      controlled_by: '127.0.0.1', locked: false, controlled_priority: 50,
    });
    assert.match(until, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    const one = await ptzd.request('GET', '/api/cameras/7');
    assert.deepEqual(one.json, seven);
    const presets = await ptzd.request('GET', '/api/cameras/7/presets');
    assert.deepEqual(presets.json, { presets: [{ number: 12, name: 'Door', thumbnail: false }] });
    await ptzd.request('POST', '/api/stop');
  });

  test('a rename keeps the stored position and only the name changes; POST .../store without a name keeps it', async () => {
    await ptzd.request('PUT', '/api/cameras/7/presets/20', { body: { name: 'Truck lane east' } });
    const { result, frames } = await framesOf(ptzd.line,
      () => ptzd.request('PATCH', '/api/cameras/7/presets/20', { body: { name: 'Truck lane west' } }), 100 * slow);
    assert.equal(result.status, 200, result.text);
    assert.deepEqual(result.json, { preset: { number: 20, name: 'Truck lane west' } });
    assert.deepEqual(frames, [], 'a rename sent frames');
    const stored = await ptzd.request('POST', '/api/cameras/7/presets/20/store');
    assert.deepEqual(stored.json, { preset: { number: 20, name: 'Truck lane west' } });
    const fresh = await ptzd.request('POST', '/api/cameras/7/presets/21/store');
    assert.deepEqual(fresh.json, { preset: { number: 21, name: 'Preset 21' } });
    const listed = await ptzd.request('GET', '/api/cameras/7/presets');
    assert.deepEqual(listed.json.presets.filter((p) => p.number >= 20),
                     [{ number: 20, name: 'Truck lane west', thumbnail: false }, { number: 21, name: 'Preset 21', thumbnail: false }]);
    await ptzd.request('DELETE', '/api/cameras/7/presets/20');
    await ptzd.request('DELETE', '/api/cameras/7/presets/21');
  });

  test('a lease lapses into a stop; the same command renews it without a frame', async () => {
    const line = ptzd.line;
    const up = { direction: 'up', speed: 100, lease_ms: 400 * slow };
    line.skip();
    await ptzd.request('POST', '/api/cameras/3/move', { body: up });
    await line.next((b) => b.join() === '3,2,191', 'the move');
    // Renewed well inside the lease for three lease lengths: no frame at all.
    for (let i = 0; i < 12; i++) {
      await sleep(100 * slow);
      const renewed = await ptzd.request('POST', '/api/cameras/3/move', { body: up });
      assert.equal(renewed.json.camera.moving, 'up');
    }
    assert.deepEqual(line.take(), [], 'a renewal sent frames');
    // Not renewed: the stop comes by itself, and the state says so.
    await line.next((b) => b.join() === '3,0,255', 'the stop of the lapsed lease');
    // (The state follows the frame within moments.)
    let moving = 'up';
    for (let i = 0; i < 50 && moving !== null; i++, await sleep(10)) moving = (await ptzd.request('GET', '/api/cameras/3')).json.moving;
    assert.equal(moving, null);
    // The log says why the camera stopped.
    assert.match(ptzd.stderr(), /camera 3: movement lease lapsed, stopped/);

    // A timed move ends by itself too; a lens lease likewise.
    line.skip();
    await ptzd.request('POST', '/api/cameras/7/move', { body: { direction: 'left', duration_ms: 200 } });
    await ptzd.request('POST', '/api/cameras/3/lens', { body: { control: 'focus-far', lease_ms: 200 } });
    await sleep(400 * slow);
    await line.quiet(100 * slow);
    const ends = line.take().map((f) => f.bytes.join());
    assert.ok(ends.includes('7,0,255'), `camera 7 stopped after its duration (${ends})`);
    assert.ok(ends.includes('3,0,255'), `camera 3's lens stopped after its lease (${ends})`);
    // A timed move's end is its normal end, not a client gone quiet.
    assert.match(ptzd.stderr(), /camera 7: timed control ended, stopped/);
    assert.doesNotMatch(ptzd.stderr(), /camera 7: movement lease lapsed/);
  });

  test('cameras 3 and 7 keep their own speed and menu mode', async () => {
    const move = (camera, body) => framesOf(ptzd.line, () =>
      ptzd.request('POST', `/api/cameras/${camera}/move`, { body: { lease_ms: 5000, ...body } }));
    assert.deepEqual((await move(3, { direction: 'up', speed: 100 })).frames, ['03 02 BF']);
    assert.deepEqual((await move(7, { direction: 'up', speed: 0 })).frames, ['07 02 80']);
    // Without a speed each goes on at its own.
    assert.deepEqual((await move(3, { direction: 'down' })).frames, ['03 01 BF']);
    assert.deepEqual((await move(7, { direction: 'down' })).frames, ['07 01 80']);
    await ptzd.request('POST', '/api/stop');
    // Menu mode on 7 only: its diagonal is a menu key, 3's is a movement.
    await ptzd.request('POST', '/api/cameras/7/menu', { body: { on: true } });
    assert.deepEqual((await move(7, { direction: 'down-left' })).frames, ['07 00 06']);
    assert.deepEqual((await move(3, { direction: 'down-left' })).frames, ['03 05 BF']);
    const state = (await ptzd.request('GET', '/api/cameras')).json.cameras;
    assert.deepEqual(state.map((c) => [c.address, c.speed, c.menu]), [[3, 100, false], [7, 0, true]]);
    await ptzd.request('POST', '/api/cameras/7/menu', { body: { on: false } });
    await ptzd.request('POST', '/api/stop');
  });

  test('a move whose speed is not to be stored drives at it, and the camera keeps its own', async () => {
    const move = (body) => framesOf(ptzd.line, () =>
      ptzd.request('POST', '/api/cameras/3/move', { body: { lease_ms: 5000, ...body } }));
    const speed = async () => (await ptzd.request('GET', '/api/cameras/3')).json.speed;
    assert.deepEqual((await move({ direction: 'up', speed: 50 })).frames, ['03 02 92']);
    // [body, frames, the camera's speed after]
    const cases = [
      [{ direction: 'up', speed: 100, store_speed: false }, ['03 02 BF'], 50],
      [{ direction: 'up', speed: 100, store_speed: false }, [], 50],  // the same again: a renewal
      [{ direction: 'up', speed: 50, store_speed: false }, ['03 02 92'], 50],  // back to the kept speed: a frame
      [{ direction: 'down' }, ['03 01 92'], 50],  // none named: the kept one
      [{ direction: 'down', speed: 20, store_speed: true }, ['03 01 89'], 20],
    ];
    for (const [body, frames, after] of cases) {
      assert.deepEqual((await move(body)).frames, frames, JSON.stringify(body));
      assert.equal(await speed(), after, JSON.stringify(body));
    }
    await ptzd.request('POST', '/api/stop');
  });

  test('the event stream beats: a heartbeat at least every second, with nothing else going on', async () => {
    const events = await ptzd.events();
    try {
      await events.next((m) => m.type === 'hello', 'hello');
      const first = await events.next((m) => m.type === 'heartbeat', 'a heartbeat');
      assert.deepEqual(first, { type: 'heartbeat' });
      await events.next((m) => m.type === 'heartbeat', 'a second heartbeat');
    } finally {
      events.close();
    }
  });

  test('the event stream: hello with the state, then frames and camera changes', async () => {
    const events = await ptzd.events();
    try {
      const hello = await events.next((m) => m.type === 'hello', 'hello');
      assert.deepEqual(Object.keys(hello), ['type', 'line', 'cameras', 'tours']);
      assert.deepEqual(hello.cameras.map((c) => c.address), [3, 7]);
      assert.equal(hello.line.up, true);
      await ptzd.request('POST', '/api/cameras/3/move', { body: { direction: 'up', speed: 100, lease_ms: 300 } });
      const frame = await events.next((m) => m.type === 'frame', 'the move frame');
      assert.equal(frame.camera, 3);
      assert.equal(frame.hex, '03 02 BF');
      assert.match(frame.meaning, /camera 3: up/);
      assert.match(frame.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      const lapsed = await events.next((m) => m.type === 'camera' && m.why === 'lease lapsed', 'the lapse');
      assert.equal(lapsed.camera.address, 3);
      assert.equal(lapsed.camera.moving, null);
      events.socket.send(JSON.stringify({ type: 'ping' }));
      await events.next((m) => m.type === 'pong', 'pong');
      events.socket.send('not json at all');  // ignored
      events.socket.send('{"type":5}');  // ignored too: no type that is a ping
      await ptzd.request('POST', '/api/cameras/7/stop');
      await events.next((m) => m.type === 'frame' && m.hex === '07 00 FF', 'the stop frame');
    } finally {
      events.close();
    }
  });

  test('an event-stream message nested too deep closes that client alone', async () => {
    const bomb = await ptzd.events();
    const other = await ptzd.events();
    try {
      const closed = new Promise((resolve) => bomb.socket.once('close', resolve));
      bomb.socket.send('['.repeat(17));
      await closed;
      other.socket.send(JSON.stringify({ type: 'ping' }));
      await other.next((m) => m.type === 'pong', 'pong on the other stream');
      assert.equal((await ptzd.request('GET', '/api/cameras')).status, 200);
    } finally {
      bomb.close();
      other.close();
    }
  });

  test('an event stream that stops reading is dropped; commands and other streams go on', async () => {
    const [host, port] = ptzd.host.split(':');
    // A client that makes the upgrade, then never reads again.
    const stuck = net.connect(Number(port), host);
    let received = Buffer.alloc(0);
    stuck.on('data', (d) => { received = Buffer.concat([received, d]); });
    stuck.on('error', () => {});
    stuck.write(`GET /api/events HTTP/1.1\r\nHost: ${ptzd.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
                'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    while (!received.includes('\r\n\r\n')) await sleep(10);
    assert.match(received.toString('latin1'), /^HTTP\/1\.1 101 /);
    stuck.pause();
    const watcher = await ptzd.events();
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      // Frames until the loopback's buffers and the socket's queue are full.
      let calls = 0;
      for (; calls < 200000 && !/event stream of .* is dropped/.test(ptzd.stderr()); calls++) {
        const res = await ptzd.request('POST', '/api/cameras/7/move',
                                       { body: { direction: calls % 2 ? 'up' : 'down', lease_ms: 10000 }, agent });
        assert.equal(res.status, 200, res.text);
      }
      assert.match(ptzd.stderr(), /the event stream of 127\.0\.0\.1 is dropped: \d+ messages behind/);
      // The other stream has kept up with every frame.
      await ptzd.request('POST', '/api/cameras/7/stop', { agent });
      await watcher.next((m) => m.type === 'frame' && m.hex === '07 00 FF', 'the stop after the flood', 20000 * slow);
      // The stuck one, read at last, ends in a close saying why.
      stuck.resume();
      await sleep(500 * slow);
      const close = received.lastIndexOf(Buffer.from([0x88]));
      assert.ok(close > 0, 'no close frame');
      assert.equal(received.readUInt16BE(close + 2), 1008);
      assert.match(received.subarray(close + 4).toString(), /too slow/);
    } finally {
      agent.destroy();
      watcher.close();
      stuck.destroy();
    }
  });

  test('bad requests get clear errors, slow ones time out, and the service stays up', async () => {
    const [host, port] = ptzd.host.split(':');
    // What comes back on a raw connection until it closes.
    const raw = (text, { trickle = false } = {}) => new Promise((resolve) => {
      const socket = net.connect(Number(port), host);
      let got = '';
      let timer;
      socket.on('data', (d) => { got += d; });
      socket.on('close', () => { clearInterval(timer); resolve(got); });
      socket.on('error', () => {});
      socket.write(text);
      // A client that sends a byte now and then and never finishes.
      if (trickle) timer = setInterval(() => socket.write(' '), 500);
    });
    const slowHeaders = raw('GET /api/cameras HTTP/1.1\r\nHost: x\r\n');
    const slowBody = raw('POST /api/cameras/3/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{', { trickle: true });
    const garbage = await raw('\x16\x03\x01 not http\r\n\r\n');
    assert.match(garbage, /^HTTP\/1\.[01] 400/);
    // Meanwhile others are served at once.
    for (let i = 0; i < 5; i++) assert.equal((await ptzd.request('GET', '/api/cameras')).status, 200);
    // The slow ones are cut off after the request time (10 s), not held.
    const [headersAnswer, bodyAnswer] = await Promise.all([slowHeaders, slowBody]);
    assert.match(headersAnswer, /^(HTTP\/1\.[01] 4\d\d|)/);
    assert.match(bodyAnswer, /^HTTP\/1\.1 408 /);
    assert.match(bodyAnswer, /did not arrive in time/);
    assert.equal((await ptzd.request('GET', '/api/cameras')).status, 200);
  });
});

// An idle ptzd with one line (and no MQTT) has its main thread, the I/O
// thread and the line's: the event stream beats on an I/O-thread timer;
// the watch's runner, notifications and thumbnails have a thread only
// while they have work. Under an emulator, the emulator's own threads are there
// too: not counted.
describe('threads', { skip: skip || (process.env.PTZD_LAUNCHER ? 'counted natively only' : false) }, () => {
  let ptzd;
  before(async () => { ptzd = await Service.start(); });
  after(async () => ptzd && ptzd.stop());

  const idle = 3;
  // The count once it has come down to idle, or what it still is after a
  // while (what work started has not ended).
  async function settled() {
    const count = () => fs.readdirSync(`/proc/${ptzd.child.pid}/task`).length;
    for (let i = 0; i < 500 && count() > idle; i++) await sleep(20);
    return count();
  }

  test('at idle with one line: main, I/O and the line; what a request started has ended', async () => {
    assert.equal(await settled(), idle, 'threads at idle after the start');
    const events = await ptzd.events();
    try {
      await events.next((m) => m.type === 'heartbeat', 'a heartbeat');
    } finally {
      events.close();
    }
    assert.equal((await ptzd.request('PUT', '/api/cameras/3/presets/2', { body: { name: 'Door' } })).status, 200);
    assert.equal((await ptzd.request('PUT', '/api/cameras/3/park', { body: { after_s: 3600 } })).status, 200);
    assert.equal(await settled(), idle, 'threads at idle after an event stream, a preset stored and park set');
  });
});

// A picture on its way from an encoder, and a relayed MJPEG stream, are
// asynchronous I/O on the I/O thread: however many are in flight, ptzd has
// its idle threads, and a command is answered meanwhile.
describe('threads while pictures are on their way', { skip: skip || (process.env.PTZD_LAUNCHER ? 'counted natively only' : false) }, () => {
  const jpeg = Buffer.concat([Buffer.from([0xFF, 0xD8, 0xFF, 0xE0]), Buffer.alloc(500, 7), Buffer.from([0xFF, 0xD9])]);
  let encoder;
  let ptzd;
  const seen = { silent: 0 };
  before(async () => {
    // /silent takes the connection and never answers; /stream sends a part every 50 ms.
    encoder = http.createServer((req, res) => {
      if (req.url.startsWith('/silent')) { seen.silent++; return; }
      res.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=frame' });
      const part = () => res.write(Buffer.concat([Buffer.from(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${jpeg.length}\r\n\r\n`), jpeg, Buffer.from('\r\n')]));
      part();
      const timer = setInterval(part, 50);
      res.on('close', () => clearInterval(timer));
    });
    await new Promise((resolve) => encoder.listen(0, '127.0.0.1', resolve));
    const at = (path) => `http://127.0.0.1:${encoder.address().port}${path}`;
    ptzd = await startPtzd({
      cameras: [
        ...Array.from({ length: 8 }, (_, i) => ({ address: 10 + i, name: `Silent ${i}`, snapshot_uri: at(`/silent/${i}`) })),
        { address: 30, name: 'Stream A', snapshot_uri: at('/stream/a') },
        { address: 31, name: 'Stream B', snapshot_uri: at('/stream/b') },
        { address: 3, name: 'Gate' },
      ],
    });
  });
  after(async () => {
    await ptzd?.stop();
    encoder?.closeAllConnections();
    encoder?.close();
  });

  const count = () => fs.readdirSync(`/proc/${ptzd.pid}/task`).length;
  const idle = 3;

  test('8 fetches from silent encoders and 6 relayed viewers add no thread; a stop is answered meanwhile', async () => {
    for (let i = 0; i < 500 && count() > idle; i++) await sleep(20);
    assert.equal(count(), idle, 'threads at idle');
    const answered = [];
    const fetches = Array.from({ length: 8 }, (_, i) => fetch(`${ptzd.origin}/api/cameras/${10 + i}/snapshot`)
      .then((r) => { answered.push(i); return r.status; }).catch(() => null));
    const viewers = [30, 30, 30, 31, 31, 31].map((camera) => {
      const viewer = { parts: 0 };
      viewer.request = http.get(`${ptzd.origin}/api/cameras/${camera}/snapshot`, (res) => {
        res.on('data', (chunk) => { viewer.parts += chunk.toString('latin1').split('--ptzd-picture\r\n').length - 1; });
        res.on('error', () => {});
      });
      viewer.request.on('error', () => {});
      return viewer;
    });
    try {
      for (let i = 0; i < 500 && (seen.silent < 8 || viewers.some((v) => v.parts < 2)); i++) await sleep(10);
      assert.equal(seen.silent, 8, 'every silent encoder was asked');
      assert.ok(viewers.every((v) => v.parts >= 2), `parts per viewer: ${viewers.map((v) => v.parts)}`);
      const threads = count();
      const stop = await fetch(`${ptzd.origin}/api/cameras/3/stop`, { method: 'POST' });
      assert.deepEqual(answered, [], 'the silent encoders\' pictures were still on their way');
      assert.equal(threads, idle, 'threads with 8 fetches and 6 viewers in flight');
      assert.equal(stop.status, 200);
    } finally {
      for (const viewer of viewers) viewer.request.destroy();
    }
    assert.deepEqual(await Promise.all(fetches), Array(8).fill(502));
  });

  test('a reload answers the fetches in flight and ends the relayed streams; pictures come after it as before', async () => {
    await sleep(300);  // past the 200 ms the last answers are shared for
    const silentBefore = seen.silent;
    const fetches = [10, 11].map((camera) => fetch(`${ptzd.origin}/api/cameras/${camera}/snapshot`)
      .then(async (r) => ({ status: r.status, body: await r.text() })).catch(() => null));
    const viewers = [30, 31].map((camera) => {
      const viewer = { text: '', ended: false };
      viewer.done = new Promise((resolve) => {
        viewer.request = http.get(`${ptzd.origin}/api/cameras/${camera}/snapshot`, (res) => {
          res.on('data', (chunk) => { viewer.text += chunk.toString('latin1'); });
          res.on('end', () => { viewer.ended = true; resolve(); });
          res.on('error', resolve);
        });
        viewer.request.on('error', resolve);
      });
      return viewer;
    });
    for (let i = 0; i < 500 && (seen.silent < silentBefore + 2 || viewers.some((v) => !v.text.includes('--ptzd-picture\r\n'))); i++) await sleep(10);
    process.kill(ptzd.pid, 'SIGHUP');
    const answers = await Promise.all(fetches);
    await Promise.all(viewers.map((v) => v.done));
    for (const answer of answers) {
      assert.equal(answer?.status, 503, JSON.stringify(answer));
      assert.match(JSON.parse(answer.body).error, /ptzd is stopping/);
    }
    for (const viewer of viewers) {
      assert.ok(viewer.ended && viewer.text.endsWith('--ptzd-picture--\r\n'), `a stream ended without its closing delimiter: ${viewer.text.slice(-40)}`);
    }
    for (let i = 0; !/ptzd\.toml read again/.test(ptzd.stderr()); i++) {
      assert.ok(i < 500 * slow, `no reload:\n${ptzd.stderr()}`);
      await sleep(20);
    }
    const still = await fetch(`${ptzd.origin}/api/cameras/30/snapshot?still`);
    assert.equal(still.status, 200);
    assert.equal(still.headers.get('content-type'), 'image/jpeg');
    for (let i = 0; i < 500 && count() > idle; i++) await sleep(20);
    assert.equal(count(), idle, 'threads after the reload');
    assert.doesNotMatch(ptzd.stderr(), /AddressSanitizer|runtime error|terminate/);
  });
});
