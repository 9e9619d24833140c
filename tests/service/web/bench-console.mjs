// Release to stop frame, measured: 100 presses of "Up" in chromium, each
// held until its move frame is on the line and a little longer, then let
// go. Two clocks: from the test's mouse-up call (includes the browser's
// input plumbing) and from the page's own pointerup event; both end when
// the stop frame's last byte is read off the pty. A figure, not a test.
//
//   PTZD=build/ptzd DORVA_MODULE=build/libdorva.so node tests/service/web/bench-console.mjs [presses]
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import { startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from './browser.mjs';
import { isMove, isStop } from './frames.mjs';

const presses = Number(process.argv[2] || 100);
const now = () => performance.timeOrigin + performance.now();

const missing = browserMissing();
if (missing) {
  console.log(missing);
  process.exit(0);
}

const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }] });
const browser = await launch();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${ptzd.origin}/`);
  await page.locator('#line.up').waitFor();
  await page.evaluate(() => {
    document.addEventListener('pointerup', () => {
      window.releasedAt = performance.timeOrigin + performance.now();
    }, { capture: true });
  });
  const up = page.getByRole('button', { name: 'Up', exact: true });
  await up.hover();
  const fromCall = [];
  const fromEvent = [];
  for (let i = 0; i < presses; i++) {
    await ptzd.line.quiet(30);
    ptzd.line.skip();
    await page.mouse.down();
    await ptzd.line.next(isMove(3, 'up'), 'move');
    await sleep(50);
    const called = now();
    await page.mouse.up();
    const stop = await ptzd.line.next(isStop(3), 'stop');
    fromCall.push(stop.time - called);
    fromEvent.push(stop.time - await page.evaluate(() => window.releasedAt));
  }
  const percentile = (values, p) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
  };
  const show = (label, values) => console.log(
    `${label}: p50 ${percentile(values, 50).toFixed(2)} ms, p99 ${percentile(values, 99).toFixed(2)} ms,`
    + ` max ${Math.max(...values).toFixed(2)} ms`);
  console.log(`release to stop frame on the line, ${presses} presses of "Up"`);
  show('  from the pointerup event in the page', fromEvent);
  show('  from the test\'s mouse-up call     ', fromCall);
} finally {
  await browser.close();
  await ptzd.stop();
}
