// The console's live video in a real chromium against a real ptzd: the
// virtual camera's picture plays in the picture area and pans when Right
// is pressed (its mark moves), at the live edge; a browser that cannot
// play the codec falls back to the encoder's MJPEG stream and says why.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { slow, startPtzd } from '../ptzd.mjs';
import { readMark } from '../video/mark.mjs';
import { browserMissing, launch } from './browser.mjs';
import { startEncoder } from './encoder.mjs';

const noVideo = process.env.PTZD_VIDEO === 'off' && 'ptzd is built without video (FFmpeg\'s libraries not found): skipped';

describe('console video', { skip: browserMissing() || noVideo }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  async function open(ptzd, { viewport = { width: 1280, height: 800 }, cannotPlay = false } = {}) {
    const context = await browser.newContext({ viewport });
    contexts.push(context);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (error) => page.problems.push(error.message));
    page.on('console', (message) => { if (message.type() === 'error') page.problems.push(message.text()); });
    page.received = [];
    page.on('websocket', (socket) => socket.on('framereceived', (frame) => page.received.push(frame.payload)));
    await page.addInitScript((refuse) => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
      if (refuse) MediaSource.isTypeSupported = () => false;
    }, cannotPlay);
    await page.goto(`${ptzd.origin}/`);
    return page;
  }
  async function eventually(check, what, ms = 10000) {
    const deadline = Date.now() + ms * slow;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (Date.now() > deadline) assert.fail(typeof what === 'function' ? what() : what);
      await sleep(50);
    }
  }

  it('plays the virtual camera, at the live edge, and Right pans what it shows', async () => {
    // PTZD_SCREENSHOTS: the README's picture, of the size make serve draws.
    const screenshots = process.env.PTZD_SCREENSHOTS;
    const ptzd = await startPtzd({ picture: screenshots ? '1280x720' : '320x180', cameras: [{ address: 1, name: 'Virtual' }] });
    try {
      // The phone's layout plays it too, in the picture area.
      for (const viewport of [{ width: 360, height: 740 }, { width: 1280, height: 800 }]) {
        const page = await open(ptzd, { viewport });
        const first = await eventually(() => page.evaluate(readMark), 'no mark in the picture');
        await eventually(async () => (await page.evaluate(readMark))?.currentTime > first.currentTime + 1,
          'the video does not advance');
        assert.equal(await page.evaluate(() => document.querySelector('#picture').hidden), true, 'the still picture is hidden');
        const box = await page.locator('#video').boundingBox();
        const view = await page.locator('#view').boundingBox();
        assert.ok(box.width === view.width && box.width <= viewport.width, `the video is ${box.width} px wide`);
        // The picture shown is a recent one: its mark's time is near now.
        const seen = await page.evaluate(readMark);
        const behind = ((Date.now() >>> 0) - seen.time) >>> 0;
        assert.ok(behind < 3000 * slow, `the picture is ${behind} ms old`);
        assert.equal(await page.evaluate(() => document.querySelector('#video').error?.message), undefined);
        if (viewport.width < 1000) {
          await page.context().close();  // the next page is another operator: this one lets go
          continue;
        }

        await page.locator('#line.up').waitFor();
        const before = await page.evaluate(readMark);
        await page.keyboard.down('ArrowRight');
        let last = null;
        const moving = await eventually(async () => {
          const mark = (last = await page.evaluate(readMark));
          return mark && mark.moving && mark.pan !== before.pan && mark;
        }, () => `the picture does not pan (from ${JSON.stringify(before)} to ${JSON.stringify(last)})`);
        await page.keyboard.up('ArrowRight');
        await eventually(async () => (await page.evaluate(readMark))?.moving === false, 'the picture does not stop');
        const stopped = await page.evaluate(readMark);
        const turned = (stopped.pan - before.pan + 360) % 360;
        assert.ok(turned > 0 && turned < 180, `panned right by ${turned} degrees (${before.pan} to ${stopped.pan}, ${moving.pan} on the way)`);
        if (screenshots) await page.screenshot({ path: `${screenshots}/console-video-1280.png` });
        assert.deepEqual(await page.evaluate(() => window.violations), []);
        assert.deepEqual(page.problems, []);
        // The page never hears the encoder's address.
        for (const payload of page.received) {
          if (typeof payload === 'string') assert.ok(!payload.includes('127.0.0.1:') && !payload.includes('video.ts'), payload);
        }
      }
    } finally {
      await ptzd.stop();
    }
  });

  it('falls back to the MJPEG stream when the browser cannot play the codec, and says why', async () => {
    const encoder = await startEncoder();
    const ptzd = await startPtzd({
      picture: '320x180',
      cameras: [{ address: 1, name: 'Virtual', snapshot_uri: encoder.uri('/dock.mjpeg') }],
    });
    try {
      const page = await open(ptzd, { cannotPlay: true });
      await eventually(() => page.evaluate(() => {
        const img = document.querySelector('#picture');
        return !img.hidden && img.complete && img.naturalWidth > 0 && img.dataset.stream === 'yes';
      }), 'the MJPEG stream is not shown');
      const state = await page.locator('#video-state').textContent();
      assert.match(state, /^No video: this browser cannot play avc1\./);
      assert.equal(await page.evaluate(() => document.querySelector('#video').hidden), true);
      assert.deepEqual(page.problems, []);
    } finally {
      await ptzd.stop();
      encoder.close();
    }
  });
});
