// One rule for who may move a camera or change what it has stored, end to
// end: ptzd as a process, three users (alice 50, bob 0, carol 80), the
// line a pty whose far end the test reads. Every command that moves the
// camera or changes its stored presets, tours it runs, park or schedules
// is tried by bob while alice holds the camera (a timed move) and while she
// has it locked, and by carol (a higher priority) over alice's lock: bob is
// refused as a move is (409 naming alice, nothing on the line), carol takes
// it over. A stop is never refused and pauses the camera's tour; park gives
// way to an operator; every command leaves one line in the log, saying who,
// from where, over which face, and what came of it.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { DigestClient, Service, framesOf, headerValues, missingTools, slow } from './service.mjs';

const skip = missingTools() || false;
if (skip) console.log(`# SKIP: ${skip}`);

const users = [
  { name: 'alice', password: 'alice secret', priority: 50 },
  { name: 'bob', password: 'bob secret', priority: 0 },
  { name: 'carol', password: 'carol secret', priority: 80 },
];
const isGo = (n) => (b) => b[0] === 0x43 && b[1] === n && b[2] === 0;
const isAnyGo = (b) => b[0] === 0x43 && b[2] === 0 && b[1] >= 1 && b[1] <= 16;
const long = [{ preset: 1, dwell_s: 3600 }, { preset: 2, dwell_s: 3600 }];

async function startWithUsers() {
  const ptzd = await Service.start({
    users,
    top: ['[onvif]', 'discovery = false'],
    tables: ['[control]', 'hold_ms = 300'],
  });
  const as = {};
  for (const user of users) {
    const login = await ptzd.request('POST', '/api/login', { body: { name: user.name, password: user.password } });
    assert.equal(login.status, 200, login.text);
    as[user.name] = { headers: { Cookie: login.headers['set-cookie'][0].split(';')[0] } };
  }
  const call = (who, method, path, body) => ptzd.request(method, path, { ...as[who], body });
  for (const n of [1, 2]) assert.equal((await call('alice', 'PUT', `/api/cameras/3/presets/${n}`, { name: `P${n}` })).status, 200);
  assert.equal((await call('alice', 'PUT', '/api/cameras/3/park', { after_s: 3600 })).status, 200);
  assert.equal((await call('alice', 'PUT', '/api/cameras/3/tours/rounds', { steps: long })).status, 200);
  await ptzd.line.quiet(100 * slow);
  ptzd.line.skip();
  await sleep(400);  // alice's hold (300 ms) after what she stored has ended
  return { ptzd, as, call };
}

// A SOAP request to the PTZ service, with a UsernameToken or over HTTP Digest.
function envelope(body, user) {
  let header = '';
  if (user) {
    const nonce = crypto.randomBytes(16);
    const created = new Date().toISOString();
    const digest = crypto.createHash('sha1')
      .update(Buffer.concat([nonce, Buffer.from(created), Buffer.from(user.password)])).digest('base64');
    header = '<s:Header><Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">' +
      `<UsernameToken><Username>${user.name}</Username>` +
      '<Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">' +
      `${digest}</Password><Nonce>${nonce.toString('base64')}</Nonce>` +
      `<Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">${created}</Created>` +
      '</UsernameToken></Security></s:Header>';
  }
  const [operation, inner] = body;
  return `<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">${header}<s:Body>` +
    `<m:${operation} xmlns:m="http://www.onvif.org/ver20/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">` +
    `<m:ProfileToken>profile3</m:ProfileToken>${inner}</m:${operation}></s:Body></s:Envelope>`;
}
// [operation, what follows its ProfileToken]
const soap = {
  operate: (tour, operation) => ['OperatePresetTour',
    `<m:PresetTourToken>${tour}</m:PresetTourToken><m:Operation>${operation}</m:Operation>`],
  setPreset: (token) => ['SetPreset', `<m:PresetToken>${token}</m:PresetToken>`],
  removePreset: (token) => ['RemovePreset', `<m:PresetToken>${token}</m:PresetToken>`],
  move: () => ['ContinuousMove', '<m:Velocity><tt:PanTilt x="1" y="0"/></m:Velocity><m:Timeout>PT5S</m:Timeout>'],
  stop: () => ['Stop', ''],
};

async function onvifToken(ptzd, user, body) {
  const answer = await ptzd.request('POST', '/onvif/ptz_service', {
    body: envelope(body, user), headers: { 'Content-Type': 'application/soap+xml' },
  });
  return answer;
}

async function onvifDigest(ptzd, user, body) {
  const client = new DigestClient(ptzd, user.name, user.password);
  // A first POST without a body asks for the challenge, as curl's does.
  const first = await ptzd.request('POST', '/onvif/ptz_service', { body: '', headers: { 'Content-Type': 'application/soap+xml' } });
  client.challenge = headerValues(first, 'WWW-Authenticate').map(DigestClient.parse).find((c) => c.algorithm === 'SHA-256');
  return client.request('POST', '/onvif/ptz_service', {
    body: envelope(body), headers: { 'Content-Type': 'application/soap+xml' },
  });
}

// The commands, each with what it sends when allowed: bob is refused it on
// a camera alice holds or has locked (409 naming alice, nothing sent);
// carol may, over alice's lock. What moves the camera takes it over; what
// changes only what is stored (stays) leaves alice her lock. prepare: what
// alice has running first.
const commands = [
  { what: 'move', method: 'POST', path: '/move', body: { direction: 'left', speed: 50, lease_ms: 10000 }, sends: true },
  { what: 'lens', method: 'POST', path: '/lens', body: { control: 'zoom-in', lease_ms: 10000 }, sends: true },
  { what: 'recall', method: 'POST', path: '/presets/1/go', sends: true },
  { what: 'menu', method: 'POST', path: '/menu', body: { on: true }, sends: true },
  { what: 'auto scan', method: 'POST', path: '/autoscan', sends: true },
  { what: 'store a preset', method: 'PUT', path: '/presets/3', body: { name: 'P3' }, sends: true, stays: true },
  { what: 'overwrite a preset', method: 'POST', path: '/presets/2/store', sends: true, stays: true },
  { what: 'forget a preset', method: 'DELETE', path: '/presets/2', sends: false, stays: true },
  { what: 'start a tour', method: 'POST', path: '/tours/rounds/start', sends: true },
  { what: 'resume a tour', method: 'POST', path: '/tours/rounds/resume', prepare: ['start', 'pause'], sends: true },
  { what: 'change the running tour', method: 'PUT', path: '/tours/rounds', body: { steps: long }, prepare: ['start'], sends: true },
  { what: 'remove the running tour', method: 'DELETE', path: '/tours/rounds', prepare: ['start'], sends: false, stays: true },
  { what: 'set park', method: 'PUT', path: '/park', body: { preset: 1, after_s: 3600 }, sends: false, stays: true },
  { what: 'set schedules', method: 'PUT', path: '/schedules', body: { schedules: [{ at: '06:00', preset: 1 }] }, sends: false, stays: true },
];
// Allowed to anyone, whoever holds the camera.
const everyone = [
  { what: 'rename a preset', method: 'PATCH', path: '/presets/1', body: { name: 'Gate' }, sends: false },
  { what: 'edit a tour that is not running', method: 'PUT', path: '/tours/other', body: { steps: long }, sends: false },
  { what: 'pause the tour', method: 'POST', path: '/tours/rounds/pause', prepare: ['start'], sends: false },
  { what: 'stop the tour', method: 'POST', path: '/tours/rounds/stop', prepare: ['start'], sends: false },
  { what: 'stop', method: 'POST', path: '/stop', sends: true },
  { what: 'stop all', method: 'POST', path: '/stop', all: true, sends: true },
];
// How alice holds the camera.
const holds = {
  'held by alice': (call) => call('alice', 'POST', '/api/cameras/3/move', { direction: 'right', speed: 50, duration_ms: 10000 }),
  'locked by alice': (call) => call('alice', 'POST', '/api/cameras/3/lock', { s: 600 }),
};

describe('one authority rule for every command that moves a camera or changes what it has stored', { skip }, () => {
  let ptzd;
  let call;
  let as;
  before(async () => { ({ ptzd, call, as } = await startWithUsers()); });
  after(async () => ptzd && ptzd.stop());

  // alice's tour as the command needs it, then her hold.
  async function prepare(command, hold) {
    for (const step of command.prepare || []) {
      const answer = await call('alice', 'POST', `/api/cameras/3/tours/rounds/${step}`);
      assert.equal(answer.status, 200, `alice's ${step}: ${answer.text}`);
    }
    const held = await hold(call);
    assert.equal(held.status, 200, held.text);
  }
  // Back to a free camera with presets 1 and 2, no tour, no park.
  async function reset() {
    await call('carol', 'POST', '/api/cameras/3/tours/rounds/stop');
    await call('carol', 'POST', '/api/stop');
    assert.equal((await call('carol', 'POST', '/api/cameras/3/lock', { s: 60 })).status, 200);
    await call('carol', 'POST', '/api/cameras/3/menu', { on: false });
    await call('carol', 'PUT', '/api/cameras/3/presets/2', { name: 'P2' });
    await call('carol', 'PUT', '/api/cameras/3/tours/rounds', { steps: long });
    await call('carol', 'PUT', '/api/cameras/3/park', { preset: null, after_s: 3600 });
    await call('carol', 'PUT', '/api/cameras/3/schedules', { schedules: [] });
    await call('carol', 'POST', '/api/stop');
    assert.equal((await call('carol', 'DELETE', '/api/cameras/3/lock')).status, 200);
    await ptzd.line.quiet(50 * slow);
  }
  const target = (c) => (c.all ? '/api/stop' : `/api/cameras/3${c.path}`);

  for (const [state, hold] of Object.entries(holds)) {
    test(`bob is refused every such command on a camera ${state}, and nothing goes out`, async () => {
      for (const command of commands) {
        try {
          await prepare(command, hold);
          const { result, frames } = await framesOf(ptzd.line, () => call('bob', command.method, target(command), command.body),
                                                    200 * slow);
          assert.equal(result.status, 409, `${command.what}: ${result.text}`);
          assert.match(result.json.error, /^camera 3 is controlled by alice \((locked )?until \d\d:\d\d:\d\d\)$/, command.what);
          assert.deepEqual(frames, [], `${command.what}: refused, yet frames went out`);
        } finally {
          await reset();
        }
      }
    });

    test(`bob may still do what needs no control on a camera ${state}`, async () => {
      for (const command of everyone) {
        try {
          await prepare(command, hold);
          const { result, frames } = await framesOf(ptzd.line, () => call('bob', command.method, target(command), command.body));
          assert.equal(result.status, 200, `${command.what}: ${result.text}`);
          assert.equal(frames.length > 0, command.sends, `${command.what}: ${JSON.stringify(frames)}`);
        } finally {
          await reset();
        }
      }
    });
  }

  test('carol, of a higher priority, may run each over alice\'s lock, and what moves the camera takes it over', async () => {
    for (const command of commands) {
      try {
        await prepare(command, holds['locked by alice']);
        const { result, frames } = await framesOf(ptzd.line, () => call('carol', command.method, target(command), command.body));
        assert.equal(result.status, 200, `${command.what}: ${result.text}`);
        assert.equal(frames.length > 0, command.sends, `${command.what}: ${JSON.stringify(frames)}`);
        const camera = (await call('bob', 'GET', '/api/cameras/3')).json;
        if (command.stays) assert.deepEqual([camera.controlled_by, camera.locked], ['alice', true], command.what);
        else assert.notEqual(camera.controlled_by, 'alice', `${command.what}: alice kept the camera`);
      } finally {
        await reset();
      }
    }
    assert.match(ptzd.stderr(), /camera 3: the lock of alice ended/);
  });

  test('a tour runs under its starter\'s control: others are refused a move, a higher priority takes over', async () => {
    const events = await ptzd.events(as.alice.headers);
    try {
      const started = await framesOf(ptzd.line, () => call('alice', 'POST', '/api/cameras/3/tours/rounds/start'));
      assert.equal(started.result.status, 200, started.result.text);
      assert.deepEqual(started.frames, ['43 01 00']);
      assert.equal(started.result.json.state.by, 'alice');
      const camera = (await call('bob', 'GET', '/api/cameras/3')).json;
      assert.equal(camera.controlled_by, 'alice');
      const refused = await framesOf(ptzd.line, () => call('bob', 'POST', '/api/cameras/3/move', { direction: 'up', lease_ms: 1000 }));
      assert.equal(refused.result.status, 409, refused.result.text);
      assert.deepEqual(refused.frames, []);
      const taken = await call('carol', 'POST', '/api/cameras/3/move', { direction: 'up', lease_ms: 1000 });
      assert.equal(taken.status, 200, taken.text);
      const paused = await events.next((m) => m.type === 'tour' && m.tour.run === 'paused', 'the pause');
      assert.match(paused.tour.why, /carol/);
    } finally {
      events.close();
      await reset();
    }
  });

  test('park acts for the box: it never moves a camera an operator has locked', async () => {
    assert.equal((await call('alice', 'POST', '/api/cameras/3/lock', { s: 600 })).status, 200);
    assert.equal((await call('alice', 'PUT', '/api/cameras/3/park', { preset: 1, after_s: 1 })).status, 200);
    ptzd.line.skip();
    await sleep(2500);  // past the park time, which is real time
    assert.deepEqual(ptzd.line.take().filter((f) => isAnyGo(f.bytes)), [], 'park recalled a preset on a locked camera');
    assert.equal((await call('alice', 'DELETE', '/api/cameras/3/lock')).status, 200);
    await ptzd.line.next(isGo(1), 'park once the lock is released', 5000 * slow);
    await reset();
  });

  test('ONVIF: OperatePresetTour, SetPreset and RemovePreset on a locked camera are refused, and send nothing', async () => {
    assert.equal((await call('alice', 'POST', '/api/cameras/3/lock', { s: 600 })).status, 200);
    const bob = users[1];
    for (const [face, send] of [['UsernameToken', onvifToken], ['Digest', onvifDigest]]) {
      for (const body of [soap.operate('rounds', 'Start'), soap.setPreset(2), soap.removePreset(2), soap.move()]) {
        const { result, frames } = await framesOf(ptzd.line, () => send(ptzd, bob, body), 200 * slow);
        assert.match(result.text, /ter:OperationProhibited/, `${face} ${body[0]}: ${result.text}`);
        assert.match(result.text, /controlled by alice/);
        assert.deepEqual(frames, [], `${face} ${body[0]}: refused, yet frames went out`);
      }
    }
    const presets = (await call('bob', 'GET', '/api/cameras/3/presets')).json;
    assert.ok(JSON.stringify(presets).includes('P2'), 'preset 2 was forgotten');
    await reset();
  });
});

describe('a stop stops the tour: it pauses until someone resumes it', { skip }, () => {
  let ptzd;
  let call;
  let as;
  before(async () => { ({ ptzd, call, as } = await startWithUsers()); });
  after(async () => ptzd && ptzd.stop());

  const stops = [
    ['REST stop', () => call('bob', 'POST', '/api/cameras/3/stop'), 'stop by bob'],
    ['REST lens stop', () => call('bob', 'POST', '/api/cameras/3/lens-stop'), 'stop by bob'],
    ['Stop all', () => call('bob', 'POST', '/api/stop'), 'stop all'],
    ['ONVIF Stop', () => onvifToken(ptzd, users[1], soap.stop()), 'stop by bob'],
  ];

  for (const [what, stop, why] of stops) {
    test(`${what} during a tour`, async () => {
      assert.equal((await call('alice', 'PUT', '/api/cameras/3/park', { after_s: 1 })).status, 200);
      assert.equal((await call('alice', 'PUT', '/api/cameras/3/tours/short',
                               { steps: [{ preset: 1, dwell_s: 1 }, { preset: 2, dwell_s: 1 }] })).status, 200);
      const events = await ptzd.events(as.alice.headers);
      try {
        assert.equal((await call('alice', 'POST', '/api/cameras/3/tours/short/start')).status, 200);
        await ptzd.line.next(isGo(1), 'the first step');
        const stopped = await stop();
        assert.equal(stopped.status, 200, stopped.text);
        const paused = await events.next((m) => m.type === 'tour' && m.tour.run === 'paused', 'the pause');
        assert.equal(paused.tour.why, why);
        // Past the dwell and the park time (real time, under an emulator
        // too): nothing resumes it by itself.
        ptzd.line.skip();
        await sleep(2500);
        assert.deepEqual(ptzd.line.take().filter((f) => isAnyGo(f.bytes)), [], `a recall after ${what}`);
        const state = (await call('bob', 'GET', '/api/cameras/3/tours')).json.state;
        assert.equal(state.run, 'paused');
        assert.equal((await call('alice', 'POST', '/api/cameras/3/tours/short/resume')).status, 200);
        await ptzd.line.next(isAnyGo, 'the recall on resume');
      } finally {
        events.close();
        await call('alice', 'POST', '/api/cameras/3/tours/short/stop');
      }
    });
  }
});

describe('the audit trail: one line per command, saying who, from where, over which face, and the outcome', { skip }, () => {
  let ptzd;
  let call;
  let as;
  before(async () => { ({ ptzd, call, as } = await startWithUsers()); });
  after(async () => ptzd && ptzd.stop());

  test('each face says its name', async () => {
    const lines = () => ptzd.stderr().split('\n');
    // A line is written once the command is done: it may come a moment after the answer.
    const has = async (pattern, what) => {
      for (let waited = 0; !lines().some((l) => pattern.test(l)); waited += 20) {
        if (waited > 5000 * slow) assert.fail(`no line for ${what}:\n${ptzd.stderr()}`);
        await sleep(20);
      }
    };
    const free = () => sleep(400);  // the last one's hold (300 ms) has ended

    // The same move again renews it: one line for both.
    await call('bob', 'POST', '/api/cameras/3/move', { direction: 'right', speed: 50, lease_ms: 1000 });
    await call('bob', 'POST', '/api/cameras/3/move', { direction: 'right', speed: 50, lease_ms: 1000 });
    await call('bob', 'POST', '/api/cameras/3/stop');
    await has(/camera 3: move right by bob \(REST from 127\.0\.0\.1\): done$/, 'a REST move');
    await has(/camera 3: stop by bob \(REST from 127\.0\.0\.1\): done$/, 'a REST stop');
    assert.equal(lines().filter((l) => /move right by bob \(REST/.test(l)).length, 1, 'a renewal has a line of its own');

    const digest = new DigestClient(ptzd, 'carol', 'carol secret');
    await digest.learn();
    assert.equal((await digest.request('PUT', '/api/cameras/3/presets/4', { body: { name: 'Door' } })).status, 200);
    await has(/camera 3: store preset 4 by carol \(REST Digest from 127\.0\.0\.1\): done$/, 'a store over REST Digest');
    await digest.request('POST', '/api/stop');
    await has(/stop all by carol \(REST Digest from 127\.0\.0\.1\): done$/, 'Stop all over REST Digest');

    await free();
    const page = { headers: { ...(await loginHeaders(ptzd, users[0])), 'X-Ptzd-Console': 'a'.repeat(32) } };
    await ptzd.request('POST', '/api/cameras/3/presets/4/go', { ...page });
    await has(/camera 3: recall preset 4 by alice \(console from 127\.0\.0\.1\): done$/, 'a recall from the console');
    await free();

    await onvifToken(ptzd, users[1], soap.move());
    await onvifToken(ptzd, users[1], soap.stop());
    await has(/camera 3: move right by bob \(ONVIF UsernameToken from 127\.0\.0\.1\): done$/, 'an ONVIF move with UsernameToken');
    await onvifDigest(ptzd, users[1], soap.removePreset(4));
    await has(/camera 3: forget preset 4 by bob \(ONVIF Digest from 127\.0\.0\.1\): done$/, 'an ONVIF RemovePreset over Digest');

    // Refused, saying why; a tour and park say whose they are.
    await free();
    await call('alice', 'POST', '/api/cameras/3/lock', { s: 60 });
    await has(/camera 3: locked by alice for 60 s \(REST from 127\.0\.0\.1\)$/, 'the lock');
    await call('bob', 'POST', '/api/cameras/3/tours/rounds/start');
    await has(/camera 3: start tour 'rounds' by bob \(REST from 127\.0\.0\.1\): refused: camera 3 is controlled by alice \(locked until \d\d:\d\d:\d\d\)$/,
        'a refused tour start');
    await call('alice', 'POST', '/api/cameras/3/tours/rounds/start');
    await has(/camera 3: start tour 'rounds' by alice \(REST from 127\.0\.0\.1\): done$/, 'a tour start');
    await ptzd.line.next(isGo(1), 'the tour\'s first step');
    await has(/camera 3: recall preset 1 by alice \(tour 'rounds' step 1\): done$/, 'the tour\'s recall');
    await call('alice', 'PUT', '/api/cameras/3/park', { preset: 2, after_s: 3600 });
    await has(/camera 3: set park \(preset 2 after 3600 s\) by alice \(REST from 127\.0\.0\.1\): done$/, 'park set');
    await call('carol', 'DELETE', '/api/cameras/3/lock');
    await has(/camera 3: lock released by carol \(REST from 127\.0\.0\.1\)$/, 'the release');
    await call('carol', 'POST', '/api/cameras/3/tours/rounds/stop');
    await has(/camera 3: stop tour 'rounds' by carol \(REST from 127\.0\.0\.1\): done$/, 'a tour stop');
    for (const user of users) assert.ok(!ptzd.stderr().includes(user.password), 'a password in the log');
    assert.ok(!ptzd.stderr().includes('a'.repeat(32)), 'a console token in the log');
  });
});

async function loginHeaders(ptzd, user) {
  const login = await ptzd.request('POST', '/api/login', { body: { name: user.name, password: user.password } });
  return { Cookie: login.headers['set-cookie'][0].split(';')[0] };
}

describe('console tokens: one address cannot push out another\'s pages', { skip }, () => {
  let ptzd;
  const flood = new http.Agent({ localAddress: '127.0.0.2', keepAlive: true });
  before(async () => { ptzd = await Service.start({ top: ['[onvif]', 'discovery = false'] }); });
  after(async () => { flood.destroy(); if (ptzd) await ptzd.stop(); });

  test('1,030 fresh tokens from another address leave console 1 its name and its lock', async () => {
    const page = { headers: { 'X-Ptzd-Console': 'p'.repeat(32) } };
    const me = (await ptzd.request('GET', '/api/session', page)).json.operator;
    assert.match(me, /^console \d+$/);
    assert.equal((await ptzd.request('POST', '/api/cameras/3/lock', { ...page, body: { s: 600 } })).status, 200);
    for (let i = 0; i < 1030; i++) {
      const token = crypto.randomBytes(16).toString('hex');
      const answer = await ptzd.request('GET', '/api/session', { agent: flood, headers: { 'X-Ptzd-Console': token } });
      assert.equal(answer.status, 200);
    }
    assert.equal((await ptzd.request('GET', '/api/session', page)).json.operator, me);
    const released = await ptzd.request('DELETE', '/api/cameras/3/lock', page);
    assert.equal(released.status, 200, released.text);
  });

  test('a flood from the page\'s own address leaves a page that holds a camera its name and its lock', async () => {
    const page = { headers: { 'X-Ptzd-Console': 'q'.repeat(32) } };
    const me = (await ptzd.request('GET', '/api/session', page)).json.operator;
    assert.equal((await ptzd.request('POST', '/api/cameras/3/lock', { ...page, body: { s: 600 } })).status, 200);
    const idle = { headers: { 'X-Ptzd-Console': 'r'.repeat(32) } };
    const idleName = (await ptzd.request('GET', '/api/session', idle)).json.operator;
    const local = new http.Agent({ keepAlive: true });
    try {
      for (let i = 0; i < 100; i++) {
        const token = crypto.randomBytes(16).toString('hex');
        assert.equal((await ptzd.request('GET', '/api/session', { agent: local, headers: { 'X-Ptzd-Console': token } })).status, 200);
      }
    } finally {
      local.destroy();
    }
    assert.equal((await ptzd.request('GET', '/api/session', page)).json.operator, me);
    assert.equal((await ptzd.request('DELETE', '/api/cameras/3/lock', page)).status, 200);
    // A page that holds nothing is renamed, as the table must make room somewhere.
    assert.notEqual((await ptzd.request('GET', '/api/session', idle)).json.operator, idleName);
  });
});
