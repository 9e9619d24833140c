// The console on a box of two lines, in a real chromium against a real
// ptzd whose lines are two socat pty pairs: both cameras 3 are listed by
// their ids, each drives its own line alone, and "Stop all" stops both.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { slow, startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from './browser.mjs';
import { isMove, isStop } from './frames.mjs';

// Under an emulator ptzd is slower; its frames are waited for longer.
const wait = 3000 * slow;

describe('console of two lines', { skip: browserMissing() }, () => {
  let ptzd;
  let browser;
  before(async () => {
    ptzd = await startPtzd({
      cameras: [{ address: 3, name: 'Gate' }],
      second: { name: 'south', cameras: [{ address: 3, name: 'Dock' }] },
      extra: ['[control]', 'hold_ms = 0'],
    });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await ptzd?.stop();
  });

  it('both cameras 3 by id; each drives its own line; Stop all stops both', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.goto(`${ptzd.origin}/`);
    await page.locator('#line.up').waitFor();
    const first = ptzd.line;
    const south = ptzd.secondLine;
    await first.quiet(150);
    await south.quiet(150);
    first.skip();
    south.skip();

    const options = await page.locator('#camera option').evaluateAll((all) => all.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['first:3', 'Gate (first:3)'], ['south:3', 'Dock (south:3)']]);

    await page.locator('#camera').selectOption('south:3');
    await page.keyboard.down('ArrowUp');
    await south.next(isMove(3, 'up'), 'up on south', wait);
    await page.keyboard.up('ArrowUp');
    await south.next(isStop(3), 'stop on south', wait);
    assert.deepEqual(first.take(), [], 'the first line heard south\'s camera');
    assert.match(await page.locator('#line').textContent(), /^south line up/);

    await page.locator('#camera').selectOption('first:3');
    await page.keyboard.down('ArrowRight');
    await first.next(isMove(3, 'right'), 'right on the first line', wait);
    assert.deepEqual(south.take().filter((f) => !isStop(3)(f.bytes)), [], 'south heard the first line\'s camera');
    await page.keyboard.up('ArrowRight');
    await first.next(isStop(3), 'stop on the first line', wait);

    await page.locator('#stop-all').click();
    await first.next(isStop(3), 'Stop all on the first line', wait);
    await south.next(isStop(3), 'Stop all on south', wait);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
