// Control of a camera between operators, end to end: ptzd as a process,
// two client addresses (127.0.0.1 and 127.0.0.2) without users, and three
// signed-in users of two priorities. B is refused 409 while A holds, and
// nothing reaches the line; B's stop goes out; C of higher priority takes
// over and A hears it on the event stream; a lock is shown to everyone
// and released; the log has one audit line per take-over and lock.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { Service, framesOf, missingTools, slow } from './service.mjs';

const skip = missingTools();
if (skip) console.log(`# SKIP: ${skip}`);

// The longest lease: under an emulator the refusals below take seconds.
const held = { lease_ms: 10000 };
const right = { direction: 'right', speed: 50, ...held };
const left = { direction: 'left', speed: 50, ...held };

// "10:42:13" for an ISO time, in this machine's local time, as ptzd shows it.
const localClock = (iso) => new Date(iso).toTimeString().slice(0, 8);

describe('control without users: each client address is its own operator', { skip: skip || false }, () => {
  let ptzd;
  const a = {};
  const b = { agent: new http.Agent({ localAddress: '127.0.0.2' }) };
  before(async () => { ptzd = await Service.start({ cameras: [{ address: 3, name: 'Gate' }] }); });
  after(async () => { b.agent.destroy(); if (ptzd) await ptzd.stop(); });

  test('B is refused while A holds, nothing goes out, and B\'s stop works', async () => {
    const first = await framesOf(ptzd.line, () => ptzd.request('POST', '/api/cameras/3/move', { ...a, body: right }));
    assert.equal(first.result.status, 200, first.result.text);
    assert.deepEqual(first.frames, ['03 08 92']);
    const state = first.result.json.camera;
    assert.equal(state.controlled_by, '127.0.0.1');
    assert.equal(state.locked, false);

    for (const [method, path, body] of [
      ['POST', '/api/cameras/3/move', left],
      ['POST', '/api/cameras/3/lens', { control: 'zoom-in', ...held }],
      ['POST', '/api/cameras/3/presets/1/go', undefined],
      ['POST', '/api/cameras/3/menu', { on: true }],
      ['POST', '/api/cameras/3/autoscan', undefined],
      ['POST', '/api/cameras/3/lock', { s: 60 }],
    ]) {
      const { result, frames } = await framesOf(ptzd.line, () => ptzd.request(method, path, { ...b, body }), 60 * slow);
      assert.equal(result.status, 409, `${path}: ${result.text}`);
      assert.deepEqual(frames, [], `${path}: refused, yet frames went out`);
      const now = (await ptzd.request('GET', '/api/cameras/3')).json;
      assert.equal(result.json.error, `camera 3 is controlled by 127.0.0.1 (until ${localClock(now.controlled_until)})`);
    }

    const stop = await framesOf(ptzd.line, () => ptzd.request('POST', '/api/cameras/3/stop', b));
    assert.equal(stop.result.status, 200, stop.result.text);
    assert.deepEqual(stop.frames, ['03 00 FF']);
    const all = await framesOf(ptzd.line, () => ptzd.request('POST', '/api/stop', b));
    assert.equal(all.result.status, 200);
    assert.deepEqual(all.frames, ['03 00 FF']);
    // A keeps control for the hold time after the stop.
    assert.equal((await ptzd.request('POST', '/api/cameras/3/move', { ...b, body: left })).status, 409);
    assert.equal((await ptzd.request('POST', '/api/cameras/3/move', { ...a, body: left })).status, 200);
    await ptzd.request('POST', '/api/stop');
  });

  test('a console page is its own operator, named by the number ptzd gave it', async () => {
    const token = (n) => ({ headers: { 'X-Ptzd-Console': `${n}`.repeat(20) } });
    const one = (await ptzd.request('GET', '/api/session', token(1))).json;
    const two = (await ptzd.request('GET', '/api/session', token(2))).json;
    assert.match(one.operator, /^console \d+$/);
    assert.match(two.operator, /^console \d+$/);
    assert.notEqual(one.operator, two.operator);
    assert.equal((await ptzd.request('GET', '/api/session', token(1))).json.operator, one.operator);
    assert.equal((await ptzd.request('GET', '/api/session')).json.operator, '127.0.0.1');
    // The token never shows: not in the log either.
    assert.ok(!ptzd.stderr().includes('1'.repeat(20)));
  });
});

describe('control between users of two priorities', { skip: skip || false }, () => {
  let ptzd;
  const users = [
    { name: 'alice', password: 'alice secret', priority: 50 },
    { name: 'bob', password: 'bob secret' },
    { name: 'carol', password: 'carol secret', priority: 80 },
  ];
  const as = {};
  before(async () => {
    ptzd = await Service.start({ cameras: [{ address: 5, name: 'Car park' }], users });
    for (const user of users) {
      const login = await ptzd.request('POST', '/api/login', { body: { name: user.name, password: user.password } });
      assert.equal(login.status, 200, login.text);
      as[user.name] = { headers: { Cookie: login.headers['set-cookie'][0].split(';')[0] } };
    }
  });
  after(async () => ptzd && ptzd.stop());

  const call = (who, method, path, body) => ptzd.request(method, path, { ...as[who], body });

  test('B refused, B\'s stop works, C takes over and A is told, A refused after', async () => {
    const events = await ptzd.events(as.alice.headers);
    try {
      assert.equal((await call('alice', 'POST', '/api/cameras/5/move', right)).status, 200);
      const refused = await call('bob', 'POST', '/api/cameras/5/move', left);
      assert.equal(refused.status, 409);
      assert.match(refused.json.error, /^camera 5 is controlled by alice \(until \d\d:\d\d:\d\d\)$/);
      const stop = await framesOf(ptzd.line, () => call('bob', 'POST', '/api/cameras/5/stop'));
      assert.equal(stop.result.status, 200);
      assert.deepEqual(stop.frames, ['05 00 FF']);
      // The stop says whose it was: a client holding a control there lets go.
      const stopped = await events.next((m) => m.type === 'camera' && m.why === 'stop by bob', 'bob\'s stop');
      assert.equal(stopped.camera.controlled_by, 'alice', 'a stop by another took control away');
      assert.equal((await call('alice', 'POST', '/api/cameras/5/move', right)).status, 200);

      const taken = await framesOf(ptzd.line, () => call('carol', 'POST', '/api/cameras/5/move', left));
      assert.equal(taken.result.status, 200, taken.result.text);
      assert.deepEqual(taken.frames, ['05 04 92']);
      const told = await events.next((m) => m.type === 'camera' && m.why === 'control taken by carol', 'the take-over');
      assert.equal(told.camera.controlled_by, 'carol');
      const again = await call('alice', 'POST', '/api/cameras/5/move', right);
      assert.equal(again.status, 409);
      assert.match(again.json.error, /^camera 5 is controlled by carol \(until /);
      assert.match(ptzd.stderr(), /camera 5: carol \(priority 80\) took control from alice \(priority 50\)/);
    } finally {
      events.close();
      await call('carol', 'POST', '/api/stop');
    }
  });

  test('a lock is shown to everyone, kept against equals, released by its holder or a higher priority', async () => {
    const events = await ptzd.events(as.bob.headers);
    try {
      // carol holds the camera from the test before: her own lock.
      const locked = await call('carol', 'POST', '/api/cameras/5/lock', { s: 600 });
      assert.equal(locked.status, 200, locked.text);
      assert.equal(locked.json.camera.locked, true);
      const shown = await events.next((m) => m.type === 'camera' && m.why === 'locked by carol', 'the lock');
      assert.equal(shown.camera.controlled_by, 'carol');
      assert.equal(shown.camera.locked, true);
      const until = Date.parse(shown.camera.controlled_until);
      assert.ok(until > Date.now() + 590000 && until < Date.now() + 610000, shown.camera.controlled_until);
      const seen = (await call('bob', 'GET', '/api/cameras')).json.cameras[0];
      assert.deepEqual([seen.controlled_by, seen.locked], ['carol', true]);
      assert.equal((await call('bob', 'DELETE', '/api/cameras/5/lock')).status, 409);
      assert.equal((await call('carol', 'DELETE', '/api/cameras/5/lock')).status, 200);
      const released = await events.next((m) => m.type === 'camera' && m.why === 'lock released by carol', 'the release');
      assert.deepEqual([released.camera.controlled_by, released.camera.locked], [null, false]);

      // alice locks it; bob (the same priority) is refused, saying so; carol takes it.
      assert.equal((await call('alice', 'POST', '/api/cameras/5/lock', { s: 60 })).status, 200);
      const refused = await call('bob', 'POST', '/api/cameras/5/move', left);
      assert.equal(refused.status, 409);
      assert.match(refused.json.error, /^camera 5 is controlled by alice \(locked until \d\d:\d\d:\d\d\)$/);
      assert.equal((await call('carol', 'DELETE', '/api/cameras/5/lock')).status, 200);
      assert.equal((await call('bob', 'POST', '/api/cameras/5/move', left)).status, 200);
      await call('bob', 'POST', '/api/cameras/5/stop');

      assert.match(ptzd.stderr(), /camera 5: locked by carol for 600 s/);
      assert.match(ptzd.stderr(), /camera 5: lock released by carol/);
      for (const user of users) assert.ok(!ptzd.stderr().includes(user.password), 'a password in the log');
    } finally {
      events.close();
    }
  });

  test('a lock asks for its length in seconds, up to the longest', async () => {
    for (const [body, words] of [
      [{}, 's: missing'], [{ s: 0 }, 's: must be an integer from 1 to 3600'],
      [{ s: 3601 }, 's: must be an integer from 1 to 3600'], [{ s: '60' }, 's: must be an integer'],
      [{ s: 60, for: 'me' }, 'for: unknown field'],
    ]) {
      const answer = await call('carol', 'POST', '/api/cameras/5/lock', body);
      assert.equal(answer.status, 400, JSON.stringify(body));
      assert.ok(answer.json.error.includes(words), `${answer.json.error} should say ${words}`);
    }
    const session = (await call('carol', 'GET', '/api/session')).json;
    assert.deepEqual([session.user, session.operator, session.priority], ['carol', 'carol', 80]);
  });
});
