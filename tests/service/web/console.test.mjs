// The web console in a real chromium against a real ptzd, whose line is a
// pty: every case reads the frames off the line's far end.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { canHangUp, startPtzd, hex } from '../ptzd.mjs';
import { browserMissing, launch } from './browser.mjs';
import {
  isAutoscan, isLens, isMenuOff, isMenuOn, isMove, isPreset, isStop, isStoreTail,
} from './frames.mjs';

const now = () => performance.timeOrigin + performance.now();
const LEASE_MS = 1000;  // what the page asks for

const screenshots = process.env.PTZD_SCREENSHOTS || path.join(os.tmpdir(), 'ptzd-screenshots');

describe('web console', { skip: browserMissing() }, () => {
  let ptzd;
  let browser;
  let line;

  before(async () => {
    ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }, { address: 7, name: 'Yard' }] });
    line = ptzd.line;
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await ptzd?.stop();
  });
  // A case that failed half-way must not leave its page holding a control.
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  // A fresh page, loaded, with the event stream open and the line quiet.
  async function open(options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
    contexts.push(context);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (error) => page.problems.push(error.message));
    page.on('console', (message) => { if (message.type() === 'error') page.problems.push(message.text()); });
    await page.goto(`${ptzd.origin}/`);
    await page.locator('#line.up').waitFor();
    await line.quiet(150);
    line.skip();
    return page;
  }

  function done(page) {
    assert.deepEqual(page.problems, [], 'the page logged errors');
  }

  const button = (page, name) => page.getByRole('button', { name, exact: true });

  // Presses name with the mouse until the first frame matching starts,
  // holds ms, lets go; returns the time of release.
  async function hold(page, name, matches, ms = 300) {
    await button(page, name).hover();
    await page.mouse.down();
    await line.next(matches, `frame for ${name}`);
    await sleep(ms);
    const released = now();
    await page.mouse.up();
    return released;
  }

  // The stop is the release's, not the lease's: a lapse could come no sooner
  // than the lease less one renewal after the release. How soon it comes
  // (100 ms is the goal) is bench-console's to measure; a browser on a busy
  // machine can be late by more than that.
  it('holds Up: one move frame, renewals send none, the stop on release', async () => {
    const page = await open();
    const from = line.cursor;
    const released = await hold(page, 'Up', isMove(3, 'up'), 800);
    const stop = await line.next(isStop(3), 'stop');
    assert.ok(stop.time - released < LEASE_MS / 2, `stop ${Math.round(stop.time - released)} ms after release`);
    await line.quiet(200);
    // The move, then only stops (a renewal on its way at release earns a second one).
    const sent = line.frames.slice(from).map((f) => hex(f.bytes));
    assert.equal(sent[0], '03 02 92', `frames: ${sent.join(', ')}`);
    assert.ok(sent.slice(1).length >= 1 && sent.slice(1).every((h) => h === '03 00 FF'), `frames: ${sent.join(', ')}`);
    done(page);
  });

  it('every direction and lens control moves while held and stops on release', async () => {
    const page = await open();
    const cases = [
      ['Up-left', isMove(3, 'up-left')], ['Up-right', isMove(3, 'up-right')],
      ['Down-left', isMove(3, 'down-left')], ['Down-right', isMove(3, 'down-right')],
      ['Down', isMove(3, 'down')], ['Left', isMove(3, 'left')], ['Right', isMove(3, 'right')],
      ['Zoom in', isLens(3, 'zoom-in')], ['Zoom out', isLens(3, 'zoom-out')],
      ['Focus near', isLens(3, 'focus-near')], ['Focus far', isLens(3, 'focus-far')],
      ['Iris open', isLens(3, 'iris-open')], ['Iris close', isLens(3, 'iris-close')],
    ];
    for (const [name, matches] of cases) {
      const released = await hold(page, name, matches, 150);
      const stop = await line.next(isStop(3), `stop after ${name}`);
      assert.ok(stop.time - released < LEASE_MS / 2, `${name}: stop ${Math.round(stop.time - released)} ms after release`);
    }
    done(page);
  });

  it('drives the camera chosen in the selector, at the slider\'s speed', async () => {
    const page = await open();
    await page.getByLabel('Camera').selectOption('7');
    await page.getByRole('slider', { name: 'Speed' }).fill('100');
    await hold(page, 'Down-right', (f) => f[0] === 7 && f[1] === 0x09 && f[2] === 0xBF);
    await line.next(isStop(7), 'stop of camera 7');
    await page.getByLabel('Camera').selectOption('3');
    await page.getByRole('slider', { name: 'Speed' }).fill('50');
    done(page);
  });

  it('leaving the button while pressed stops', async () => {
    const page = await open();
    await button(page, 'Left').hover();
    await page.mouse.down();
    await line.next(isMove(3, 'left'), 'move left');
    const left = now();
    await button(page, 'Zoom in').hover();  // still pressed, elsewhere
    const stop = await line.next(isStop(3), 'stop');
    assert.ok(stop.time - left < LEASE_MS / 2);
    await page.mouse.up();
    await line.quiet(100);
    assert.ok(!line.take().some((f) => isLens(3, 'zoom-in')(f.bytes)), 'moving over a button does not press it');
    done(page);
  });

  it('keyboard: arrows, two arrows for a diagonal, Home for up-left, + zoom, space stops; auto-repeat sends nothing', async () => {
    const page = await open();
    const keys = page.keyboard;
    await keys.down('ArrowUp');
    await line.next(isMove(3, 'up'), 'up from ArrowUp');
    const afterUp = line.cursor;
    for (let i = 0; i < 12; i++) {  // auto-repeat for 600 ms: renewals only
      await sleep(50);
      await keys.down('ArrowUp');
    }
    await keys.down('ArrowLeft');
    const diagonal = await line.next(isMove(3, 'up-left'), 'up-left from ArrowUp+ArrowLeft');
    const between = line.frames.slice(afterUp, line.frames.indexOf(diagonal));
    assert.deepEqual(between.map((f) => hex(f.bytes)), [], 'auto-repeat sent a frame');
    await keys.up('ArrowUp');
    await line.next(isMove(3, 'left'), 'left once ArrowUp is up');
    await keys.up('ArrowLeft');
    await line.next(isStop(3), 'stop when no key is down');

    const singles = [
      ['Home', isMove(3, 'up-left')], ['PageUp', isMove(3, 'up-right')],
      ['End', isMove(3, 'down-left')], ['PageDown', isMove(3, 'down-right')],
      ['+', isLens(3, 'zoom-in')], ['-', isLens(3, 'zoom-out')],
    ];
    for (const [key, matches] of singles) {
      await keys.down(key);
      await line.next(matches, `the frame of ${key}`);
      await keys.up(key);
      await line.next(isStop(3), `stop after ${key}`);
    }

    await keys.down('ArrowRight');
    await line.next(isMove(3, 'right'), 'right');
    await keys.press(' ');
    await line.next(isStop(3), 'stop from space, the key still down');
    await keys.up('ArrowRight');
    done(page);
  });

  it('from a held zoom to a movement: the lens stop first, then the camera moves as long as held', async () => {
    const page = await open();
    await page.keyboard.down('+');
    await line.next(isLens(3, 'zoom-in'), 'zoom in');
    await page.keyboard.down('ArrowUp');  // the movement outranks the zoom
    await line.next(isStop(3), 'the lens stop');
    await line.next(isMove(3, 'up'), 'up after the lens stop');
    await sleep(700);
    assert.deepEqual(line.take().map((f) => hex(f.bytes)), [], 'the held movement was stopped');
    await page.keyboard.up('ArrowUp');
    await page.keyboard.up('+');
    await line.next(isStop(3), 'stop');
    done(page);
  });

  it('stores a preset with a name, lists it, goes to it and forgets it', async () => {
    const page = await open();
    const store = page.locator('#store');
    for (const [number, name] of [[5, 'Gate post'], [40, 'Driveway']]) {
      await store.getByRole('spinbutton', { name: 'Number' }).fill(String(number));
      await store.getByRole('textbox', { name: 'Name' }).fill(name);
      await button(page, 'Store preset').click();
      await line.next(isPreset(3, number), `first frame of storing ${number}`);
      await line.next(isStoreTail(3, number), `second frame of storing ${number}`);
      await page.getByRole('button', { name: `Go to preset ${number} ${name}` }).waitFor();
    }
    await page.getByRole('button', { name: 'Go to preset 5 Gate post' }).click();
    await line.next(isPreset(3, 5), 'go to preset 5');

    await page.getByRole('button', { name: 'Forget preset 40 Driveway' }).click();
    await page.getByRole('button', { name: 'Go to preset 40 Driveway' }).waitFor({ state: 'detached' });
    const listed = await (await fetch(`${ptzd.origin}/api/cameras/3/presets`)).json();
    assert.deepEqual(listed.presets.map((p) => p.number), [5]);
    done(page);
  });

  it('menu mode: Down-left and Down-right send the menu keys, the other arrows still move', async () => {
    const page = await open();
    const menu = button(page, 'Menu');
    await menu.click();
    await line.next(isMenuOn(3), 'menu on');
    await page.locator('#menu[aria-pressed="true"]').waitFor();
    await hold(page, 'Down-left', isMenuOn(3), 100);
    await line.next(isStop(3), 'stop after the first menu key');
    await hold(page, 'Down-right', isMenuOff(3), 100);
    await line.next(isStop(3), 'stop after the second menu key');
    await hold(page, 'Up', isMove(3, 'up'), 100);
    await line.next(isStop(3), 'stop after up in the menu');
    await menu.click();
    await line.next(isMenuOff(3), 'menu off');
    await page.locator('#menu[aria-pressed="false"]').waitFor();
    done(page);
  });

  it('auto scan, Stop and Stop all', async () => {
    const page = await open();
    await button(page, 'Auto scan').click();
    await line.next(isAutoscan(3), 'auto scan');
    await button(page, 'Stop').click();
    await line.next(isStop(3), 'stop');
    await button(page, 'Stop all').click();
    const waiting = new Set([3, 7]);
    while (waiting.size > 0) {
      const stop = await line.next((f) => waiting.has(f[0]) && isStop(f[0])(f), `stop of camera ${[...waiting]}`);
      waiting.delete(stop.bytes[0]);
    }
    done(page);
  });

  it('shows the event stream: what moves, and the frames sent with hex and meaning', async () => {
    const page = await open();
    await button(page, 'Up').hover();
    await page.mouse.down();
    await page.locator('#camera-state', { hasText: 'moving up' }).waitFor();
    await page.locator('#frame-log li', { hasText: '03 02 92' }).first().waitFor();
    await page.mouse.up();
    await page.locator('#camera-state', { hasText: 'still' }).waitFor();
    await page.locator('#frame-log li', { hasText: '03 00 FF' }).first().waitFor();
    await page.locator('#announce', { hasText: /^Gate: still/ }).waitFor({ state: 'attached' });
    done(page);
  });

  it('closing the page while holding: the stop arrives within the lease', async () => {
    const page = await open();
    await button(page, 'Up').hover();
    await page.mouse.down();
    await line.next(isMove(3, 'up'), 'move');
    const closed = now();
    await page.close();
    const stop = await line.next(isStop(3), 'stop after close', LEASE_MS * 2);
    assert.ok(stop.time - closed < LEASE_MS, `stop ${Math.round(stop.time - closed)} ms after close`);
  });

  it('the network gone while holding: ptzd\'s lease stops the camera', async () => {
    const page = await open();
    await button(page, 'Right').hover();
    await page.mouse.down();
    await line.next(isMove(3, 'right'), 'move');
    await page.context().setOffline(true);
    const gone = now();
    const stop = await line.next(isStop(3), 'stop by the lease', LEASE_MS * 3);
    // No later than a lease after the last renewal, with room for a busy machine.
    assert.ok(stop.time - gone <= LEASE_MS * 1.5, `stop ${Math.round(stop.time - gone)} ms after the network went`);
    await page.mouse.up();
  });

  it('a hidden page while holding: the stop', async () => {
    const page = await open();
    await button(page, 'Up').hover();
    await page.mouse.down();
    await line.next(isMove(3, 'up'), 'move');
    const hidden = now();
    // Headless chromium keeps every page visible; this is what the browser
    // does when the tab goes to the background.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const stop = await line.next(isStop(3), 'stop when hidden');
    assert.ok(stop.time - hidden < LEASE_MS / 2, `stop ${Math.round(stop.time - hidden)} ms after hiding`);
    await page.mouse.up();
    done(page);
  });

  it('the window losing focus while holding: the stop', async () => {
    const page = await open();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    await page.bringToFront();
    await button(page, 'Down').hover();
    await page.mouse.down();
    await line.next(isMove(3, 'down'), 'move');
    const other = await page.context().newPage();  // takes the focus
    const stop = await line.next(isStop(3), 'stop on blur');
    assert.ok(stop.time > 0);
    await other.close();
    await page.mouse.up();
    done(page);
  });

  it('a phone: touch holds and stops, the page does not scroll, it fits 360 px, Stop all stays in view', async () => {
    const page = await open({ viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `the page is ${width} px wide`);
    const box = await button(page, 'Up').boundingBox();
    const cdp = await page.context().newCDPSession(page);
    const at = (dx, dy) => [{ x: box.x + box.width / 2 + dx, y: box.y + box.height / 2 + dy }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(0, 0) });
    await line.next(isMove(3, 'up'), 'move from a touch');
    for (let dy = 2; dy <= 10; dy += 2) {
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(0, dy) });
    }
    await sleep(200);
    assert.equal(await page.evaluate(() => window.scrollY), 0, 'the page scrolled under a held button');
    const released = now();
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    const stop = await line.next(isStop(3), 'stop at the end of the touch');
    assert.ok(stop.time - released < LEASE_MS / 2);

    // Sliding the finger off the button stops too.
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(0, 0) });
    await line.next(isMove(3, 'up'), 'move from a second touch');
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(0, box.height * 2) });
    await line.next(isStop(3), 'stop when the finger leaves the button');
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });

    // Scrolled to the frame log at the bottom, Stop all is still on screen.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction(() => window.scrollY > 0);
    const stopAll = await button(page, 'Stop all').boundingBox();
    assert.ok(stopAll.y >= 0 && stopAll.y + stopAll.height <= 740, `Stop all at y ${stopAll.y}`);
    done(page);
  });

  it('the line pulled out and put back: the page shows it, and a move fails with the reason',
     { skip: !canHangUp && 'pulling a pty out (TIOCVHANGUP) takes root' }, async () => {
    const page = await open();
    await ptzd.unplug();
    await button(page, 'Up').hover();
    await page.mouse.down();  // the write that finds the line gone
    await page.locator('#line.down').waitFor();
    await page.locator('#error', { hasText: /./ }).waitFor();
    await page.mouse.up();
    await page.locator('#announce', { hasText: /^Line down/ }).waitFor({ state: 'attached' });
    line.skip();
    await ptzd.plug();
    await page.locator('#line.up').waitFor({ timeout: 10000 });
    await line.next(isStop(3), 'the stop ptzd sends when the line is back', 10000);
    await line.next(isStop(7), 'the stop of the other camera', 3000);
    // (The browser logs the refused move's 503 as an error; no done().)
  });

  it('a configuration whose longest lease is 400 ms: the page holds with 400 ms leases, renewed in time', async () => {
    const short = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], extra: ['longest_lease_ms = 400'] });
    try {
      const settings = await (await fetch(`${short.origin}/assets/settings.json`)).json();
      assert.deepEqual(settings, { lease_ms: 400, renew_ms: 120 });
      const context = await browser.newContext();
      contexts.push(context);
      const page = await context.newPage();
      await page.goto(`${short.origin}/`);
      await page.locator('#line.up').waitFor();
      await short.line.quiet(150);
      short.line.skip();
      await button(page, 'Up').hover();
      await page.mouse.down();
      await short.line.next(isMove(3, 'up'), 'move');
      await sleep(1000);
      await page.mouse.up();
      await short.line.next(isStop(3), 'stop');
      await short.line.quiet(200);
      const sent = short.line.frames.map((f) => hex(f.bytes));
      assert.equal(short.line.frames.filter((f) => isMove(3, 'up')(f.bytes)).length, 1, `frames: ${sent.join(', ')}`);
    } finally {
      await short.stop();
    }
  });

  it('the page and its assets: security headers, caching, and 404 for anything else', async () => {
    const page = await fetch(`${ptzd.origin}/`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.match(page.headers.get('content-security-policy'), /default-src 'none'; script-src 'self'/);
    assert.equal(page.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(page.headers.get('x-frame-options'), 'DENY');
    const script = await fetch(`${ptzd.origin}/assets/console.js`);
    assert.match(script.headers.get('content-type'), /^text\/javascript/);
    const again = await fetch(`${ptzd.origin}/assets/console.js`, { headers: { 'If-None-Match': script.headers.get('etag') } });
    assert.equal(again.status, 304);
    for (const missing of ['/assets/nothing.js', '/assets/index.html', '/index.html']) {
      assert.equal((await fetch(`${ptzd.origin}${missing}`)).status, 404, missing);
    }
  });

  it('screenshots at 1280x800 and 360x740', async () => {
    fs.mkdirSync(screenshots, { recursive: true });
    for (const [width, height] of [[1280, 800], [360, 740]]) {
      for (const [number, name] of [[1, 'Gate'], [2, 'Driveway'], [3, 'Car park']]) {
        await fetch(`${ptzd.origin}/api/cameras/3/presets/${number}`, {
          method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name }),
        });
      }
      const page = await open({ viewport: { width, height } });
      await page.locator('#preset-list li').first().waitFor();
      for (const name of ['Up', 'Up-right', 'Zoom in']) await hold(page, name, () => true, 100);
      await line.next(isStop(3), 'stop');
      await button(page, 'Right').hover();
      await page.mouse.down();
      await page.locator('#camera-state', { hasText: 'moving right' }).waitFor();
      const file = path.join(screenshots, `console-${width}.png`);
      await page.screenshot({ path: file });
      await page.mouse.up();
      await line.next(isStop(3), 'stop');
      assert.ok(fs.statSync(file).size > 10000);
      done(page);
    }
  });
});
