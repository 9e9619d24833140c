// The console's pictures in a real chromium against a real ptzd (its line
// a pty) and the fake encoder on loopback: a preset's thumbnail on its Go
// button, and a camera whose encoder sends an MJPEG stream shown as one,
// closed when the page is hidden or another camera is picked. The page's
// policy lets it show images of its own origin only.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { slow, startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from './browser.mjs';
import { startEncoder } from './encoder.mjs';
import { isPreset, isStoreTail } from './frames.mjs';


describe('console pictures', { skip: browserMissing() }, () => {
  let ptzd;
  let browser;
  let encoder;
  before(async () => {
    encoder = await startEncoder();
    ptzd = await startPtzd({
      cameras: [{ address: 3, name: 'Gate', snapshot_uri: encoder.uri('/gate.png') },
                { address: 4, name: 'Dock', snapshot_uri: encoder.uri('/dock.mjpeg') }],
    });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await ptzd?.stop();
    encoder?.close();
  });
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  async function open() {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    contexts.push(context);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (error) => page.problems.push(error.message));
    page.on('console', (message) => {
      // A preset's thumbnail asked for as the preset is forgotten is gone
      // by the time it is served: the browser says so, and nothing is wrong.
      const forgotten = / 404 /.test(message.text()) && /\/presets\/\d+\/thumbnail/.test(message.location().url || '');
      if (message.type() === 'error' && !forgotten) page.problems.push(message.text());
    });
    await page.addInitScript(() => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await page.goto(`${ptzd.origin}/`);
    await page.locator('#line.up').waitFor();
    return page;
  }
  function done(page) {
    assert.deepEqual(page.problems, [], 'the page logged errors');
  }
  async function eventually(check, what) {
    const deadline = Date.now() + 8000 * slow;
    while (!(await check())) {
      if (Date.now() > deadline) assert.fail(what);
      await sleep(50);
    }
  }

  it('a stored preset shows the picture taken as it was stored on its Go button', async () => {
    const page = await open();
    const store = page.locator('#store');
    await store.getByRole('spinbutton', { name: 'Number' }).fill('5');
    await store.getByRole('textbox', { name: 'Name' }).fill('Gate post');
    await page.getByRole('button', { name: 'Store preset', exact: true }).click();
    await ptzd.line.next(isPreset(3, 5), 'first frame of storing 5');
    await ptzd.line.next(isStoreTail(3, 5), 'second frame of storing 5');
    const go = page.getByRole('button', { name: 'Go to preset 5 Gate post' });
    const thumb = go.locator('img.preset-thumb');
    await thumb.waitFor({ timeout: 8000 * slow });
    await eventually(() => thumb.evaluate((img) => img.complete && img.naturalWidth === 320), 'the thumbnail is not shown');
    const src = await thumb.evaluate((img) => img.src);
    assert.ok(src.startsWith(`${ptzd.origin}/api/cameras/3/presets/5/thumbnail`), src);
    await page.getByRole('button', { name: 'Forget preset 5 Gate post' }).click();
    await go.waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.violations), []);
    done(page);
  });

  it('an MJPEG encoder: the picture is the relayed stream, closed while hidden and when another camera is picked', async () => {
    const page = await open();
    await page.getByLabel('Camera', { exact: true }).selectOption('4');
    await page.waitForFunction(() => document.getElementById('picture').naturalWidth === 320);
    await eventually(() => encoder.seen.streams === 1, `${encoder.seen.streams} streams from the encoder, not 1`);
    // The picture moves by itself: its pixels change between two looks.
    const look = () => page.evaluate(() => {
      const img = document.getElementById('picture');
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      return Array.from(context.getImageData(0, 100, 320, 1).data).join(',');
    });
    const first = await look();
    await eventually(async () => (await look()) !== first, 'the picture does not move');
    assert.equal(await page.evaluate(() => document.getElementById('picture').dataset.stream), 'yes');
    // Hidden: the stream is let go of, and with its last viewer the upstream.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await eventually(() => encoder.seen.streams === 0, 'the upstream stays open while the page is hidden');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await eventually(() => encoder.seen.streams === 1, 'no stream once visible again');
    await page.getByLabel('Camera', { exact: true }).selectOption('3');
    await eventually(() => encoder.seen.streams === 0, 'the upstream stays open once another camera is picked');
    await page.waitForFunction(() => document.getElementById('picture').naturalWidth === 320 &&
                                     !document.getElementById('picture').dataset.stream);
    assert.deepEqual(await page.evaluate(() => window.violations), []);
    done(page);
  });
});
