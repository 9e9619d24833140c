// ptzd's life seen through REST and the line: the line pulled out and put
// back, kill -9 in the middle of preset writes, a corrupt state file and a
// full one.
// (Each shutdown signal: ../core/signals.test.mjs.)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { Service, canHangUp, hex, missingTools, slow } from './service.mjs';

const skip = missingTools() || false;
if (skip) console.log(`# SKIP: ${skip}`);

const two = [{ address: 3, name: 'Gate' }, { address: 7, name: 'Yard' }];
const isStop = (camera) => (b) => b[0] === camera && b[1] === 0 && b[2] === 0xff;

describe('the line and the state', { skip }, () => {
  const hangUpSkip = !canHangUp && 'pulling a pty out (TIOCVHANGUP) takes root';
  test('the line pulled out: 503 with the reason at once; put back: stops, then it serves again', { skip: hangUpSkip }, async () => {
    const ptzd = await Service.start({ cameras: two });
    try {
      await ptzd.request('POST', '/api/cameras/3/move', { body: { direction: 'up', lease_ms: 10000 } });
      await ptzd.pullLine();
      // The next write fails and marks the line down; from then on every
      // command fails at once, nothing waits to run later.
      let answer;
      for (let i = 0; i < 50; i++) {
        answer = await ptzd.request('POST', '/api/cameras/7/move', { body: { direction: 'left', lease_ms: 10000 } });
        if (answer.status === 503) break;
        await sleep(20);
      }
      assert.equal(answer.status, 503, answer.text);
      assert.ok(answer.json.error.length > 0, 'a 503 gives the line\'s reason');
      const down = (await ptzd.request('GET', '/api/cameras')).json;
      assert.equal(down.line.up, false);
      assert.ok(down.line.reason.length > 0);
      assert.ok(down.cameras.every((c) => c.line_up === false));
      for (const path of ['/api/cameras/3/stop', '/api/stop', '/api/cameras/3/presets/2/go']) {
        assert.equal((await ptzd.request('POST', path)).status, 503, path);
      }

      ptzd.line.skip();
      await ptzd.plugLine();
      // Back: every camera gets its stop before anything else.
      await ptzd.line.next(isStop(3), 'camera 3\'s stop when the line came back', 10000 * slow);
      ptzd.line.skip();
      for (let i = 0; i < 100 && !(await ptzd.request('GET', '/api/cameras')).json.line.up; i++) await sleep(50);
      await ptzd.line.quiet(100 * slow);
      ptzd.line.skip();
      const moved = await ptzd.request('POST', '/api/cameras/7/move', { body: { direction: 'left', speed: 100 } });
      assert.equal(moved.status, 200, moved.text);
      const frame = await ptzd.line.next((b) => b[0] === 7, 'the move after the line came back');
      assert.equal(hex(frame.bytes), '07 04 BF');
    } finally {
      await ptzd.stop();
    }
  });

  test('kill -9 during preset writes: every name acknowledged is there after a restart', async () => {
    const ptzd = await Service.start({ cameras: two });
    try {
      const acknowledged = new Map();
      let running = true;
      const writer = async (camera) => {
        for (let n = 1; running && n <= 255; n++) {
          const name = `c${camera} n${n} ${'x'.repeat(n % 40)}`;
          try {
            const res = await ptzd.request('PUT', `/api/cameras/${camera}/presets/${n}`, { body: { name } });
            if (res.status === 200) acknowledged.set(`${camera}/${n}`, name);
          } catch {
            return;  // killed mid-request: not acknowledged
          }
        }
      };
      const writers = [writer(3), writer(7)];
      while (acknowledged.size < 20) await sleep(5);
      ptzd.child.kill('SIGKILL');
      const exit = await ptzd.exit;
      running = false;
      await Promise.all(writers);
      assert.equal(exit.signal, 'SIGKILL');

      await ptzd.run();
      for (const camera of [3, 7]) {
        const { presets } = (await ptzd.request('GET', `/api/cameras/${camera}/presets`)).json;
        const kept = new Map(presets.map((p) => [`${camera}/${p.number}`, p.name]));
        for (const [key, name] of acknowledged) {
          if (key.startsWith(`${camera}/`)) assert.equal(kept.get(key), name, `preset ${key} lost`);
        }
      }
      assert.doesNotMatch(ptzd.stderr(), /corrupt/);
    } finally {
      await ptzd.stop();
    }
  });

  test('a corrupt state file is set aside with a message, and ptzd serves', async () => {
    const ptzd = new Service({ cameras: two });
    try {
      await ptzd.plugLine();
      ptzd.writeConfig();
      const file = path.join(ptzd.dir, 'state', 'camera-3.toml');
      fs.writeFileSync(file, 'presets = [[[ not toml\n');
      await ptzd.run();
      assert.match(ptzd.stderr(), /camera-3\.toml is corrupt .*set aside/);
      const aside = fs.readdirSync(path.join(ptzd.dir, 'state')).filter((f) => f.startsWith('camera-3.toml.corrupt'));
      assert.equal(aside.length, 1);
      assert.equal(fs.readFileSync(path.join(ptzd.dir, 'state', aside[0]), 'utf8'), 'presets = [[[ not toml\n');
      const stored = await ptzd.request('PUT', '/api/cameras/3/presets/5', { body: { name: 'After' } });
      assert.equal(stored.status, 200, stored.text);
      assert.deepEqual((await ptzd.request('GET', '/api/cameras/3/presets')).json.presets, [{ number: 5, name: 'After', thumbnail: false }]);
    } finally {
      await ptzd.stop();
    }
  });

  // A file size limit on the running ptzd stands in for a full disk: each
  // write of a state file fails with EFBIG, as it would with ENOSPC.
  test('a state directory that takes nothing: 507 with the reason, nothing changed, before and after a restart', async () => {
    const ptzd = await Service.start({ cameras: two });
    const limit = (size) => {
      const done = spawnSync('prlimit', ['--pid', String(ptzd.child.pid), `--fsize=${size}:`], { encoding: 'utf8' });
      assert.equal(done.status, 0, `prlimit: ${done.stderr}`);
    };
    const presets = async () => (await ptzd.request('GET', '/api/cameras/3/presets')).json.presets;
    try {
      const gate = await ptzd.request('PUT', '/api/cameras/3/presets/1', { body: { name: 'Gate' } });
      assert.equal(gate.status, 200, gate.text);
      limit('0');  // the soft limit only: the hard one stays, to go back to
      const road = await ptzd.request('PUT', '/api/cameras/3/presets/2', { body: { name: 'Road' } });
      assert.equal(road.status, 507, road.text);
      assert.match(road.json.error, /^state: cannot write \/.*\/state\/camera-3\.toml: File too large$/);
      const forgotten = await ptzd.request('DELETE', '/api/cameras/3/presets/1');
      assert.equal(forgotten.status, 507, forgotten.text);
      assert.deepEqual(await presets(), [{ number: 1, name: 'Gate', thumbnail: false }]);
      limit('unlimited');
      await ptzd.signal('SIGTERM');
      await ptzd.run();
      assert.deepEqual(await presets(), [{ number: 1, name: 'Gate', thumbnail: false }]);
    } finally {
      await ptzd.stop();
    }
  });

  // Root's run by hand leaves nothing root's: ptzd serves as the user it
  // is given (the unit's ptzd by default) before it writes anything.
  const root = process.getuid() === 0;
  const nobody = 65534;
  // The files ptzd needs, given to nobody, who may then serve from them.
  const giveToNobody = (ptzd) => {
    fs.chmodSync(ptzd.dir, 0o755);
    for (const file of [ptzd.config, path.join(ptzd.dir, 'state'), fs.realpathSync(ptzd.device)]) {
      fs.chownSync(file, nobody, nobody);
    }
  };
  test('started as root: it serves as its user and writes that user\'s files', { skip: !root && 'needs root' }, async () => {
    const ptzd = new Service({ cameras: two, args: ['--user', 'nobody'] });
    try {
      await ptzd.plugLine();
      ptzd.writeConfig();
      giveToNobody(ptzd);
      await ptzd.run();
      assert.match(ptzd.stderr(), /ptzd: started as root: serving as nobody:/);
      const stored = await ptzd.request('PUT', '/api/cameras/3/presets/1', { body: { name: 'Gate' } });
      assert.equal(stored.status, 200, stored.text);
      assert.equal(fs.statSync(path.join(ptzd.dir, 'state', 'camera-3.toml')).uid, nobody);
      const status = fs.readFileSync(`/proc/${ptzd.child.pid}/status`, 'utf8');
      assert.match(status, new RegExp(`^Uid:\\s+${nobody}\\s+${nobody}\\s+${nobody}`, 'm'));
    } finally {
      await ptzd.stop();
    }
  });

  // Once it holds passwords, the kernel keeps ptzd's memory from core
  // files and from other processes of its user: its /proc entries become
  // root's. (Started as a plain user, so no change of user does it.)
  test('ptzd is not dumpable', async () => {
    const wrap = root ? ['setpriv', `--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups'] : [];
    const ptzd = new Service({ cameras: two, wrap });
    try {
      await ptzd.plugLine();
      ptzd.writeConfig();
      if (root) giveToNobody(ptzd);
      await ptzd.run();
      const status = fs.statSync(`/proc/${ptzd.child.pid}/status`);
      assert.equal(status.uid, 0, 'ptzd is dumpable');
      assert.match(fs.readFileSync(`/proc/${ptzd.child.pid}/status`, 'utf8'),
        new RegExp(`^Uid:\\s+${root ? nobody : process.getuid()}\\s`, 'm'));
    } finally {
      await ptzd.stop();
    }
  });

  test('started as root where there is no user ptzd: it says it serves as root',
    { skip: (!root || spawnSync('getent', ['passwd', 'ptzd']).status === 0) && 'needs root and no user ptzd' }, async () => {
      const ptzd = await Service.start({ cameras: two });
      try {
        assert.match(ptzd.stderr(), /ptzd: started as root and there is no user ptzd: serving as root/);
      } finally {
        await ptzd.stop();
      }
    });
});
