// Each shutdown signal: every camera that may be moving gets its stops on
// the line before ptzd exits, with status 0. SIGTSTP: every camera gets its
// stop before ptzd is suspended, and at SIGCONT it serves on. SIGHUP: the
// configuration read again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

import path from 'node:path';

import { FarEnd, hex, same, startPtzd } from '../ptzd.mjs';

const cameras = [{ address: 3, name: 'Gate' }, { address: 7, name: 'Yard' }, { address: 9, name: 'Dock' }];

async function post(origin, path, body) {
  const response = await fetch(origin + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${path}: ${await response.text()}`);
}

for (const signal of ['SIGTERM', 'SIGINT', 'SIGQUIT']) {
  test(`${signal} stops what may be moving, then ptzd exits 0`, async () => {
    const ptzd = await startPtzd({ cameras });
    try {
      // At start each camera got its two stops: those frames are each
      // camera's stop.
      const stops = {};
      for (const c of cameras) {
        const frame = await ptzd.line.next(() => true, `camera ${c.address}'s start-up stop`);
        await ptzd.line.next(() => true, `camera ${c.address}'s second start-up stop`);
        stops[c.address] = hex(frame.bytes);
      }
      await post(ptzd.origin, '/api/cameras/3/move', { direction: 'up', lease_ms: 10000 });
      await post(ptzd.origin, '/api/cameras/7/lens', { control: 'zoom-in', lease_ms: 10000 });
      await ptzd.line.next(() => true, 'the move');
      await ptzd.line.next(() => true, 'the zoom');
      await ptzd.line.quiet(100);
      ptzd.line.skip();

      process.kill(ptzd.pid, signal);
      const result = await ptzd.exited;
      await ptzd.line.quiet(150);
      const after = ptzd.line.take().map((f) => hex(f.bytes));
      assert.deepEqual(after, [stops[3], stops[3], stops[7], stops[7]], ptzd.stderr());
      assert.deepEqual(result, { code: 0, signal: null }, ptzd.stderr());
    } finally {
      await ptzd.stop();
    }
  });
}

// The state letter of a process, from /proc (T: stopped).
function state(pid) {
  return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0];
}

test('SIGTSTP stops every camera, then ptzd is suspended; at SIGCONT it serves on', async () => {
  const ptzd = await startPtzd({ cameras });
  try {
    await post(ptzd.origin, '/api/cameras/3/move', { direction: 'up', lease_ms: 10000 });
    await post(ptzd.origin, '/api/cameras/7/lens', { control: 'zoom-in', lease_ms: 10000 });
    await ptzd.line.next(same([0x03, 0x02, 0x92]), 'the move');
    await ptzd.line.next(same([0x07, 0x10, 0xFF]), 'the zoom');
    ptzd.line.skip();

    process.kill(ptzd.pid, 'SIGTSTP');
    for (const c of cameras) await ptzd.line.next(same([c.address, 0x00, 0xFF]), `camera ${c.address}'s stop`);
    // Its stderr is read by this event loop, so the line may come after.
    const said = /ptzd: Stopped: every camera stopped; suspended\n/;
    let suspended = false;
    for (let i = 0; i < 200 && !(suspended && said.test(ptzd.stderr())); i++) {
      await sleep(10);
      suspended = state(ptzd.pid) === 'T';
    }
    assert.ok(suspended, `ptzd is not suspended: ${ptzd.stderr()}`);
    assert.match(ptzd.stderr(), said);
    await ptzd.line.quiet(100);
    assert.deepEqual(ptzd.line.take().map((f) => hex(f.bytes)), [], 'nothing after the stops');

    process.kill(ptzd.pid, 'SIGCONT');
    await post(ptzd.origin, '/api/cameras/9/move', { direction: 'left', speed: 100, lease_ms: 10000 });
    await ptzd.line.next(same([0x09, 0x04, 0xBF]), 'a move after SIGCONT');
    for (let i = 0; i < 200 && !/ptzd: continued\n/.test(ptzd.stderr()); i++) await sleep(10);
    assert.match(ptzd.stderr(), /ptzd: continued\n/);
  } finally {
    try { process.kill(ptzd.pid, 'SIGCONT'); } catch { /* gone already */ }
    await ptzd.stop();
  }
});

// A storm of moves from clients that never wait: at SIGTSTP, the stops are
// the last frames before ptzd is suspended, however many moves were queued.
test('SIGTSTP during a storm of moves: nothing after the stops until SIGCONT (20 times)', async () => {
  const ptzd = await startPtzd({ cameras });
  const directions = ['up', 'down', 'left', 'right', 'up-left', 'down-right'];
  let storming = true;
  const client = async (i) => {
    for (let n = i; storming; n++) {
      const camera = cameras[n % cameras.length].address;
      try {
        await fetch(`${ptzd.origin}/api/cameras/${camera}/move`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ direction: directions[n % directions.length], speed: n % 101, lease_ms: 5000 }),
        });
      } catch {
        // refused while suspended: the storm goes on
      }
    }
  };
  const clients = Array.from({ length: 20 }, (_, i) => client(i));
  const stop = (c) => [c.address, 0x00, 0xFF];
  try {
    for (let round = 0; round < 20; round++) {
      await sleep(100);
      ptzd.line.skip();
      process.kill(ptzd.pid, 'SIGTSTP');
      let suspended = false;
      for (let i = 0; i < 300 && !suspended; i++) {
        await sleep(10);
        suspended = state(ptzd.pid) === 'T';
      }
      assert.ok(suspended, `round ${round}: ptzd is not suspended: ${ptzd.stderr()}`);
      await sleep(200);  // what was written before the suspension has come through
      const frames = ptzd.line.take().map((f) => f.bytes);
      // Stop all: each camera's stop in turn, and that is the end.
      const tail = frames.slice(-cameras.length).map(hex);
      assert.deepEqual(tail, cameras.map((c) => hex(stop(c))), `round ${round}: after the stops: ${frames.map(hex).join(', ')}`);
      process.kill(ptzd.pid, 'SIGCONT');
    }
  } finally {
    storming = false;
    try { process.kill(ptzd.pid, 'SIGCONT'); } catch { /* gone already */ }
    await Promise.all(clients);
    await ptzd.stop();
  }
});

// Waits until ptzd's stderr matches, or fails with what it said.
async function says(ptzd, pattern, what) {
  for (let i = 0; i < 500 && !pattern.test(ptzd.stderr()); i++) await sleep(10);
  assert.match(ptzd.stderr(), pattern, what);
}

async function cameraNames(origin) {
  const { cameras: list } = await (await fetch(`${origin}/api/cameras`)).json();
  return Object.fromEntries(list.map((c) => [c.address, c.name]));
}

test('SIGHUP reads the configuration again: new names, a moving camera left moving; a bad file changes nothing', async () => {
  const ptzd = await startPtzd({ cameras });
  const file = path.join(ptzd.dir, 'ptzd.toml');
  const text = fs.readFileSync(file, 'utf8');
  try {
    await post(ptzd.origin, '/api/cameras/7/move', { direction: 'left', lease_ms: 10000 });
    await ptzd.line.next(same([0x07, 0x04, 0x92]), 'the move');
    await ptzd.line.quiet(100);
    ptzd.line.skip();

    fs.writeFileSync(file, text.replace('"Gate"', '"North gate"'), { mode: 0o600 });
    process.kill(ptzd.pid, 'SIGHUP');
    await says(ptzd, /ptzd: SIGHUP: .*ptzd\.toml read again\n/, 'the reload said so');
    // Its own listen port is no port in use to the reload.
    assert.doesNotMatch(ptzd.stderr(), /port is in use/);
    const names = await cameraNames(ptzd.origin);
    assert.equal(names[3], 'North gate');
    assert.equal(names[7], 'Yard');
    const { cameras: list } = await (await fetch(`${ptzd.origin}/api/cameras`)).json();
    assert.equal(list.find((c) => c.address === 7).moving, 'left', 'the reload stopped a moving camera');
    await ptzd.line.quiet(150);
    assert.deepEqual(ptzd.line.take().map((f) => hex(f.bytes)), [], 'the reload sent frames');

    fs.writeFileSync(file, text.replace('"Gate"', '"Back gate"') + 'no_such_key = [[[\n', { mode: 0o600 });
    process.kill(ptzd.pid, 'SIGHUP');
    await says(ptzd, /ptzd: SIGHUP: .*ptzd\.toml is not taken; the running configuration stays\n/, 'the refusal said so');
    assert.equal((await cameraNames(ptzd.origin))[3], 'North gate');
    assert.equal(ptzd.child?.exitCode ?? null, null);
  } finally {
    await ptzd.stop();
  }
});

test('SIGHUP onto another line: every camera on the old one is stopped first, the new one gets its stops', async () => {
  const ptzd = await startPtzd({ cameras });
  const file = path.join(ptzd.dir, 'ptzd.toml');
  const other = path.join(ptzd.dir, 'other-line');
  const otherEnd = new FarEnd(other);
  const otherLine = otherEnd.line;
  try {
    await otherEnd.plug();
    await post(ptzd.origin, '/api/cameras/3/move', { direction: 'up', lease_ms: 10000 });
    await ptzd.line.next(same([0x03, 0x02, 0x92]), 'the move');
    await ptzd.line.quiet(100);
    ptzd.line.skip();
    const text = fs.readFileSync(file, 'utf8');
    fs.writeFileSync(file, text.replace(/port = ".*camera-line"/, `port = ${JSON.stringify(other)}`), { mode: 0o600 });
    process.kill(ptzd.pid, 'SIGHUP');
    await says(ptzd, /ptzd: SIGHUP: .*read again\n/, 'the reload said so');
    await ptzd.line.quiet(150);
    assert.deepEqual(ptzd.line.take().map((f) => hex(f.bytes)), ['03 00 FF', '03 00 FF'], 'the moving camera stopped on the old line');
    for (const c of cameras) {
      await otherLine.next(same([c.address, 0x00, 0xFF]), `camera ${c.address}'s stop on the new line`);
      await otherLine.next(same([c.address, 0x00, 0xFF]), `camera ${c.address}'s second stop on the new line`);
    }
    otherLine.skip();
    await post(ptzd.origin, '/api/cameras/9/move', { direction: 'right', lease_ms: 10000 });
    await otherLine.next(same([0x09, 0x08, 0x92]), 'a move on the new line');
  } finally {
    await otherEnd.remove();
    await ptzd.stop();
  }
});
