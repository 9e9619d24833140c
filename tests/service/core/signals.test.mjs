// Each shutdown signal: every camera that may be moving gets its stops on
// the line before ptzd exits, with status 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startPtzd, hex } from '../ptzd.mjs';

const cameras = [{ address: 3, name: 'Gate' }, { address: 7, name: 'Yard' }, { address: 9, name: 'Dock' }];

async function post(origin, path, body) {
  const response = await fetch(origin + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${path}: ${await response.text()}`);
}

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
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
