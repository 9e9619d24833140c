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
import { startEncoder } from './encoder.mjs';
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
  let encoder;

  before(async () => {
    encoder = await startEncoder();
    ptzd = await startPtzd({
      cameras: [{ address: 3, name: 'Gate', snapshot_uri: encoder.uri('/gate.png') },
                { address: 7, name: 'Yard', home_preset: 2 }],
      // Each case opens a page of its own, another operator to ptzd (and
      // its REST calls beside are another still): without a hold time a
      // camera is free for the next once stopped. Control itself is
      // control.test.mjs's.
      extra: ['[control]', 'hold_ms = 0'],
    });
    line = ptzd.line;
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await ptzd?.stop();
    encoder?.close();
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
    page.on('console', (message) => {
      // A preset's thumbnail asked for as the preset is forgotten is gone
      // by the time it is served: the browser says so, and nothing is wrong.
      const forgotten = / 404 /.test(message.text()) && /\/presets\/\d+\/thumbnail/.test(message.location().url || '');
      if (message.type() === 'error' && !forgotten) page.problems.push(message.text());
    });
    await page.goto(`${ptzd.origin}/`);
    await page.locator('#line.up').waitFor();
    await line.quiet(150);
    line.skip();
    return page;
  }

  // A REST call beside the page, as another client would make it.
  async function rest(method, target, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(`${ptzd.origin}${target}`, init);
    assert.ok(response.ok || method === 'DELETE', `${method} ${target}: ${response.status} ${await response.clone().text()}`);
    return response;
  }

  // The stick and the gamepad choose the camera's speed as the slider does;
  // the cases after them expect 50 again.
  // A stop of the page's that is still on its way overtakes this move and
  // answers it "stopped by console N before its turn" (seen on 2 busy
  // cores): it never ran, and it is sent again.
  async function speedBack() {
    for (let attempt = 1; ; attempt++) {
      const response = await fetch(`${ptzd.origin}/api/cameras/3/move`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ direction: 'up', speed: 50, duration_ms: 1 }) });
      const text = await response.text();
      if (response.ok) break;
      assert.ok(response.status === 409 && / before its turn: not sent/.test(text) && attempt < 3,
                `POST /api/cameras/3/move: ${response.status} ${text}`);
    }
    await line.quiet(150);
    line.skip();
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

  it('a held zoom, then an arrow: the zoom goes on and the camera moves as well, as long as both are held', async () => {
    const page = await open();
    await page.keyboard.down('+');
    await line.next(isLens(3, 'zoom-in'), 'zoom in');
    await page.keyboard.down('ArrowUp');
    const up = await line.next(isMove(3, 'up'), 'up while zooming');
    assert.ok(!line.frames.slice(0, line.frames.indexOf(up)).slice(-1).some((f) => isStop(3)(f.bytes)),
              'the zoom was stopped for the movement');
    await sleep(700);
    assert.deepEqual(line.take().map((f) => hex(f.bytes)), [], 'a held control was stopped');
    await page.keyboard.up('ArrowUp');
    await line.next(isStop(3), 'the stop of the movement');
    await line.next(isLens(3, 'zoom-in'), 'the zoom sent again after the shared stop');
    await page.keyboard.up('+');
    await line.next(isStop(3), 'stop');
    done(page);
  });

  // From a held arrow (or a finger on the pad), press and let go of a zoom:
  // the zoom joins the movement without a stop; its end is the camera's one
  // stop, after which the movement is sent again.
  async function zoomWhilePanning(pressZoom, releaseZoom, releaseAll) {
    await line.next(isMove(3, 'right'), 'right');
    const from = line.cursor;
    await pressZoom();
    await line.next(isLens(3, 'zoom-in'), 'zoom in while moving');
    const between = line.frames.slice(from, line.cursor - 1).map((f) => hex(f.bytes));
    assert.deepEqual(between, [], 'frames between the movement and the zoom');
    await sleep(600);
    assert.deepEqual(line.take().map((f) => hex(f.bytes)), [], 'holding both sent frames (a stop?)');
    await releaseZoom();
    await line.next(isStop(3), 'the zoom\'s stop');
    await line.next(isMove(3, 'right'), 'the movement again once the zoom stopped');
    await sleep(500);
    assert.ok(line.take().every((f) => isStop(3)(f.bytes) || isMove(3, 'right')(f.bytes)), 'the pan went on');
    await releaseAll();
    await line.next(isStop(3), 'stop at the end');
    await line.quiet(200);
    const after = line.take();
    assert.ok(after.every((f) => isStop(3)(f.bytes)),
              `only stops after letting go: ${after.map((f) => hex(f.bytes)).join(', ')}`);
  }

  // A slow connection holds a renewal of the arrow back past the Stop
  // pressed after it: arriving after the stop, it moves nothing (the page
  // sends no stop after a Stop, so the camera would move to the lease's end).
  it('Stop while a renewal is still on its way: the late renewal starts nothing', async () => {
    const page = await open();
    let late = 0;
    await page.route('**/api/cameras/3/move', async (route) => {
      if (route.request().postDataJSON()?.renewal) {
        late += 1;
        await sleep(600);
      }
      await route.continue();
    });
    await page.keyboard.down('ArrowRight');
    await line.next(isMove(3, 'right'), 'right');
    while (late === 0) await sleep(20);
    await page.keyboard.press(' ');
    await line.next(isStop(3), 'the stop');
    await sleep(LEASE_MS + 600);
    assert.deepEqual(line.take().filter((f) => !isStop(3)(f.bytes)).map((f) => hex(f.bytes)), [],
                     'frames after the stop');
    await page.keyboard.up('ArrowRight');
    await page.unroute('**/api/cameras/3/move');
  });

  // The press itself held back past the Stop that follows it (an arrow,
  // then Stop at once, on a slow connection): arriving after the stop, it
  // starts the camera, and the page stops it again as soon as the press is
  // answered, not the lease at its end. Likewise for Stop all.
  for (const [stop, press] of [['Stop', (page) => page.keyboard.press(' ')],
                               ['Stop all', (page) => button(page, 'Stop all').click()]]) {
    it(`${stop} before the press it follows has arrived: the camera is stopped again, not left to its lease`, async () => {
      const page = await open();
      const lapsed = () => (ptzd.stderr().match(/camera 3: movement lease lapsed/g) || []).length;
      const before = lapsed();
      let asked;
      const reached = new Promise((resolve) => { asked = resolve; });
      let letThrough;
      const held = new Promise((resolve) => { letThrough = resolve; });
      await page.route('**/api/cameras/3/move', async (route) => {
        asked();
        await held;
        await route.continue();
      });
      await page.keyboard.down('ArrowRight');
      await reached;
      await press(page);
      await line.next(isStop(3), 'the stop');
      letThrough();
      await line.next(isMove(3, 'right'), 'the press, arriving after the stop');
      await line.next(isStop(3), 'the stop again');
      await sleep(LEASE_MS + 300);
      assert.equal(lapsed(), before, 'the camera was left moving until its lease ran out');
      await page.keyboard.up('ArrowRight');
      await page.unroute('**/api/cameras/3/move');
    });
  }

  it('zoom while panning from the keyboard: a held arrow plus +', async () => {
    const page = await open();
    await page.keyboard.down('ArrowRight');
    await zoomWhilePanning(() => page.keyboard.down('+'), () => page.keyboard.up('+'),
                           () => page.keyboard.up('ArrowRight'));
    done(page);
  });

  it('zoom while panning with two fingers: the second on Zoom in does not stop the pan', async () => {
    const page = await open({ viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    const cdp = await page.context().newCDPSession(page);
    const centre = async (name) => {
      await button(page, name).scrollIntoViewIfNeeded();
      const box = await button(page, name).boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const right = { ...(await centre('Right')), id: 1 };
    const zoom = { ...(await centre('Zoom in')), id: 2 };
    assert.ok(zoom.y < 740 && right.y > 0, `Right and Zoom in on one screen (${right.y}, ${zoom.y})`);
    const touch = (type, touchPoints) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
    // (chromium's touchEnd ends the points it is given.)
    await touch('touchStart', [right]);
    await zoomWhilePanning(() => touch('touchStart', [right, zoom]), () => touch('touchEnd', [zoom]),
                           () => touch('touchEnd', [right]));
    done(page);
  });

  it('the keyboard table: a drop-down, the slider or the name field keeps its keys; a focused pad button drives', async () => {
    for (const [number, name] of [[1, 'Gate'], [2, 'Truck lane east']]) {
      await rest('PUT', `/api/cameras/3/presets/${number}`, { name });
    }
    const page = await open();
    await page.locator('#preset-list li').nth(1).waitFor();
    const moves = (direction) => (frames) => frames.length >= 2 && isMove(3, direction)(frames[0]) &&
      frames.slice(1).every(isStop(3));
    const stops = (frames) => frames.length >= 1 && frames.every(isStop(3));
    const preset = (n) => (frames) => frames.length === 1 && isPreset(3, n)(frames[0]);
    const none = (frames) => frames.length === 0;
    const keysTried = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', ' ', 'Enter',
                       '1', '2', '3', '4', '5', '6', '7', '8', '9'];
    const keeps = Object.fromEntries(keysTried.map((key) => [key, none]));
    const targets = [
      ['the drop-down', page.getByLabel('Camera'), keeps],
      ['the slider', page.getByRole('slider', { name: 'Speed' }), keeps],
      ['the name field', page.locator('#store').getByRole('textbox', { name: 'Name' }), keeps],
      ['the focused Up button', button(page, 'Up'), {
        ArrowUp: moves('up'), ArrowDown: moves('down'), ArrowLeft: moves('left'), ArrowRight: moves('right'),
        ' ': stops, Enter: moves('up'), 1: preset(1), 2: preset(2),
        ...Object.fromEntries(['3', '4', '5', '6', '7', '8', '9'].map((key) => [key, none])),
      }],
    ];
    for (const [what, target, expected] of targets) {
      for (const key of keysTried) {
        await target.focus();
        await line.quiet(50);
        line.skip();
        await page.keyboard.down(key);
        await sleep(120);
        await page.keyboard.up(key);
        await line.quiet(250);
        const frames = line.take().map((f) => f.bytes);
        assert.ok(expected[key](frames), `${what}, ${JSON.stringify(key)}: frames ${frames.map(hex).join(', ') || 'none'}`);
        assert.equal(await page.getByLabel('Camera').inputValue(), '3', `${what}, ${JSON.stringify(key)} changed the camera`);
        await page.keyboard.press('Escape');
      }
    }
    assert.match(await page.locator('#preset-error').textContent(), /No preset 9 stored/);
    assert.equal(await page.locator('#preset-list kbd').count(), 2, 'the key hints of presets 1 and 2');
    for (const number of [1, 2]) await rest('DELETE', `/api/cameras/3/presets/${number}`);
    done(page);
  });

  it('picking a camera, a pad button, or Escape brings the keys back to the pad', async () => {
    const page = await open();
    const focused = () => page.evaluate(() => document.activeElement.id);
    await page.getByLabel('Camera').selectOption('7');
    assert.equal(await focused(), 'pad');
    await page.keyboard.down('ArrowDown');
    await line.next(isMove(7, 'down'), 'camera 7 moves down');
    await page.keyboard.up('ArrowDown');
    await line.next(isStop(7), 'stop');
    assert.equal(await page.getByLabel('Camera').inputValue(), '7');
    await page.getByRole('slider', { name: 'Speed' }).focus();
    await hold(page, 'Left', isMove(7, 'left'), 50);
    await line.next(isStop(7), 'stop');
    assert.equal(await focused(), 'pad');
    await page.locator('#store').getByRole('textbox', { name: 'Name' }).focus();
    await page.keyboard.press('Escape');
    assert.equal(await focused(), 'pad');
    // Home where the camera has a home_preset, and nowhere else.
    await button(page, 'Home').click();
    await line.next(isPreset(7, 2), 'go to the home preset');
    await page.getByLabel('Camera').selectOption('3');
    await button(page, 'Home').waitFor({ state: 'hidden' });
    done(page);
  });

  it('storing over a stored preset asks first; Enter in the name field never stores without the answer', async () => {
    await rest('PUT', '/api/cameras/3/presets/1', { name: 'Gate' });
    await rest('PUT', '/api/cameras/3/presets/2', { name: 'Truck lane east' });
    await rest('DELETE', '/api/cameras/3/presets/3');
    const page = await open();
    const number = page.locator('#store').getByRole('spinbutton', { name: 'Number' });
    const name = page.locator('#store').getByRole('textbox', { name: 'Name' });
    await page.locator('#preset-list li').nth(1).waitFor();
    assert.equal(await number.inputValue(), '3', 'the next free number');
    await number.fill('2');
    await name.fill('Somewhere else');
    line.skip();
    await name.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal((await page.locator('#store-over-text').textContent()).trim(),
                 "Preset 2 'Truck lane east' is stored. Store the current position over it?");
    await page.keyboard.press('Enter');  // the dialog opens on Cancel
    await dialog.waitFor({ state: 'hidden' });
    await line.quiet(300);
    assert.deepEqual(line.take().map((f) => hex(f.bytes)), [], 'stored without the answer');
    await name.press('Enter');
    await button(page, 'Store over it').click();
    await line.next(isPreset(3, 2), 'first frame of storing 2');
    await line.next(isStoreTail(3, 2), 'second frame of storing 2');
    await page.getByRole('button', { name: 'Go to preset 2 Somewhere else' }).waitFor();
    for (const number of [1, 2]) await rest('DELETE', `/api/cameras/3/presets/${number}`);
    done(page);
  });

  it('rename is its own action and sends nothing; the number field then offers the next free number', async () => {
    await rest('PUT', '/api/cameras/3/presets/1', { name: 'Gate' });
    await rest('PUT', '/api/cameras/3/presets/2', { name: 'Truck lane east' });
    await rest('PUT', '/api/cameras/3/presets/3', { name: 'Car park' });
    const page = await open();
    await page.getByRole('button', { name: 'Rename preset 2 Truck lane east' }).click();
    const field = page.getByRole('textbox', { name: 'New name for preset 2' });
    await field.fill('Truck lane west');
    line.skip();
    await field.press('Enter');
    await page.getByRole('button', { name: 'Go to preset 2 Truck lane west' }).waitFor();
    await line.quiet(300);
    assert.deepEqual(line.take().map((f) => hex(f.bytes)), [], 'a rename sent frames');
    assert.equal(await page.locator('#store').getByRole('spinbutton', { name: 'Number' }).inputValue(), '4');
    await page.getByRole('button', { name: 'Forget preset 1 Gate' }).click();
    await page.getByRole('button', { name: 'Go to preset 1 Gate' }).waitFor({ state: 'detached' });
    assert.equal(await page.locator('#store').getByRole('spinbutton', { name: 'Number' }).inputValue(), '1');
    for (const number of [2, 3]) await rest('DELETE', `/api/cameras/3/presets/${number}`);
    done(page);
  });

  // Headless chromium keeps every page visible; this is what the browser
  // does when the tab goes to the background and comes back.
  const setVisibility = (page, value) => page.evaluate((v) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v });
    document.dispatchEvent(new Event('visibilitychange'));
  }, value);

  it('the picture of the selected camera, refreshed while the page is visible; the row of cameras, marked while moving', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    const picture = page.getByRole('img', { name: 'Picture of Gate' });
    await picture.waitFor();
    await page.waitForFunction(() => document.getElementById('picture').naturalWidth === 320);
    // Refreshed while visible: the encoder is asked again and again.
    const before = encoder.seen.hits;
    await sleep(1500);
    const visibleHits = encoder.seen.hits - before;
    assert.ok(visibleHits >= 2, `${visibleHits} pictures in 1.5 s while visible`);
    await setVisibility(page, 'hidden');
    await sleep(600);  // one on its way may still come
    const hidden = encoder.seen.hits;
    await sleep(1500);
    assert.ok(encoder.seen.hits - hidden <= 1, `${encoder.seen.hits - hidden} pictures while hidden`);
    await setVisibility(page, 'visible');
    const back = encoder.seen.hits;
    await page.waitForFunction(() => true);
    await sleep(800);
    assert.ok(encoder.seen.hits > back, 'no picture once visible again');

    // The row: Gate with its picture, Yard by name; marked while moving.
    const gate = button(page, 'Gate (3)');
    const yard = button(page, 'Yard (7)');
    await gate.locator('img').waitFor();
    assert.equal(await yard.locator('img').count(), 0);
    assert.equal(await gate.getAttribute('aria-pressed'), 'true');
    await button(page, 'Up').hover();
    await page.mouse.down();
    await line.next(isMove(3, 'up'), 'up');
    await gate.locator('.moving', { hasText: 'moving' }).waitFor();
    await page.mouse.up();
    await line.next(isStop(3), 'stop');
    await gate.locator('.moving').waitFor({ state: 'hidden' });
    // Picking from the row: camera 7, which has no picture; the keys drive it.
    await yard.click();
    assert.equal(await page.getByLabel('Camera', { exact: true }).inputValue(), '7');
    await page.locator('#no-picture', { hasText: 'No picture configured for this camera.' }).waitFor();
    await page.keyboard.down('ArrowLeft');
    await line.next(isMove(7, 'left'), 'camera 7 left from the keys');
    await page.keyboard.up('ArrowLeft');
    await line.next(isStop(7), 'stop');
    await gate.click();
    await picture.waitFor();
    // Picked away and back while a picture is on its way (a slow encoder):
    // the picture of the one picked last keeps coming.
    encoder.seen.delay = 400;
    await sleep(300);  // within at most a pause of 250 ms, a picture is on its way for 400
    await yard.click();
    await gate.click();
    await sleep(1000);
    encoder.seen.delay = 0;
    await sleep(300);
    const settledHits = encoder.seen.hits;
    await sleep(1200);
    assert.ok(encoder.seen.hits - settledHits >= 2, `${encoder.seen.hits - settledHits} pictures after picking away and back`);
    assert.deepEqual(await page.evaluate(() => window.violations), []);

    // The policy lets the page show images from its own origin only (and
    // the blobs it makes of a relayed stream's parts).
    const policy = (await fetch(`${ptzd.origin}/`)).headers.get('content-security-policy');
    const images = policy.split(';').map((d) => d.trim()).filter((d) => d.startsWith('img-src') || d.startsWith('default-src'));
    assert.deepEqual(images, ["default-src 'none'", "img-src 'self' blob:"]);
    done(page);
  });

  it('the stick on the picture: the nearest of eight directions, speed by distance, release stops', async () => {
    const page = await open();
    const box = await page.locator('#stick').boundingBox();
    const radius = box.width / 2;
    const centre = { x: box.x + radius, y: box.y + radius };
    const to = (dx, dy) => page.mouse.move(centre.x + dx * radius, centre.y + dy * radius);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await line.quiet(150);
    assert.deepEqual(line.take(), [], 'the centre moves nothing');
    const steps = [
      // where, direction, speed byte: 0.3 -> 20 (slower than 50), 0.575 -> 50 (0x92), 1 and beyond -> 100 (0xBF)
      [[0.3, 0], 'right', (b) => b >= 0x80 && b < 0x92],
      [[0.575, 0], 'right', (b) => b === 0x92],
      [[1.0, 0], 'right', (b) => b === 0xBF],
      [[1.5, 0.2], 'right', null],  // past the rim: still 100, no new frame
      [[0.2, -1], 'up', (b) => b === 0xBF],
      [[-0.7, 0.7], 'down-left', (b) => b === 0xBF],
    ];
    for (const [[dx, dy], direction, speed] of steps) {
      await to(dx, dy);
      if (!speed) {
        await line.quiet(200);
        assert.deepEqual(line.take().map((f) => hex(f.bytes)), [], `no new frame at ${dx}, ${dy}`);
        continue;
      }
      const frame = await line.next(isMove(3, direction), `${direction} at ${dx}, ${dy}`);
      assert.ok(speed(frame.bytes[2]), `speed byte ${hex([frame.bytes[2]])} at ${dx}, ${dy}`);
    }
    await to(-0.25, -0.9);  // 16 degrees off Up: Up, the nearest
    await line.next(isMove(3, 'up'), 'up, the nearest of eight');
    await to(0.05, 0);  // back in the dead zone
    await line.next(isStop(3), 'stop in the dead zone');
    await to(0, 1);
    await line.next(isMove(3, 'down'), 'down');
    await page.mouse.up();
    await line.next(isStop(3), 'stop on release');
    await speedBack();
    done(page);
  });

  // The Gamepad API as the test drives it: navigator.getGamepads() gives
  // window.testPad, and the page hears gamepadconnected/disconnected.
  async function plugGamepad(page) {
    await page.evaluate(() => {
      window.testPad = {
        id: 'Test pad', index: 0, connected: true, mapping: 'standard', timestamp: 0,
        axes: [0, 0, 0, 0], buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })),
      };
      Object.defineProperty(navigator, 'getGamepads', {
        configurable: true, value: () => [window.testPad.connected ? window.testPad : null],
      });
      window.dispatchEvent(new Event('gamepadconnected'));
    });
  }
  const axes = (page, values) => page.evaluate((v) => { window.testPad.axes = v; }, values);
  const trigger = (page, index, pressed) => page.evaluate(([i, p]) => {
    window.testPad.buttons[i] = { pressed: p, value: p ? 1 : 0 };
  }, [index, pressed]);

  it('a gamepad: deflection to speed, the dead zone, release and disconnect stop, zoom while panning', async () => {
    const page = await open();
    await plugGamepad(page);
    await page.locator('#gamepad-state', { hasText: 'Test pad' }).waitFor();
    await axes(page, [1, 0, 0, 0]);
    assert.equal((await line.next(isMove(3, 'right'), 'right, full')).bytes[2], 0xBF);
    await axes(page, [0.575, 0, 0, 0]);
    assert.equal((await line.next(isMove(3, 'right'), 'right, half')).bytes[2], 0x92);
    // A hand that wavers just past a step sends nothing new.
    for (const x of [0.62, 0.56, 0.62]) {
      await axes(page, [x, 0, 0, 0]);
      await sleep(120);
    }
    await line.quiet(150);
    assert.deepEqual(line.take().map((f) => hex(f.bytes)), [], 'a wavering stick sent frames');
    await axes(page, [0.1, 0.05, 0, 0]);  // within the dead zone of 0.15
    await line.next(isStop(3), 'stop when the stick is let go');
    await line.quiet(200);
    assert.deepEqual(line.take().map((f) => hex(f.bytes)), [], 'frames while at rest');

    await axes(page, [0, -1, 0, 0]);
    await line.next(isMove(3, 'up'), 'up');
    await trigger(page, 7, true);
    await line.next(isLens(3, 'zoom-in'), 'zoom in from the right trigger, while moving');
    await trigger(page, 7, false);
    await line.next(isStop(3), 'the zoom\'s stop');
    await line.next(isMove(3, 'up'), 'up again');
    await axes(page, [0, 0, 0, -1]);  // the right stick up zooms in too
    await line.next(isStop(3), 'the movement stops');
    await line.next(isLens(3, 'zoom-in'), 'zoom in from the right stick');
    await axes(page, [0, 0, 0, 0]);
    await line.next(isStop(3), 'stop');

    // Pulled out while moving: the stop at once.
    await axes(page, [-1, 0, 0, 0]);
    await line.next(isMove(3, 'left'), 'left');
    await page.evaluate(() => {
      window.testPad.connected = false;
      window.dispatchEvent(new Event('gamepaddisconnected'));
    });
    await line.next(isStop(3), 'stop on disconnect');
    await line.quiet(200);
    assert.deepEqual(line.take().filter((f) => !isStop(3)(f.bytes)).map((f) => hex(f.bytes)), []);
    await page.locator('#gamepad-state').waitFor({ state: 'hidden' });

    // Hidden while moving: the stop, and nothing more until the stick is
    // back at rest, even once the page is visible again.
    await plugGamepad(page);
    await axes(page, [0, 1, 0, 0]);
    await line.next(isMove(3, 'down'), 'down');
    await setVisibility(page, 'hidden');
    await line.next(isStop(3), 'stop when hidden');
    await setVisibility(page, 'visible');
    await line.quiet(300);
    assert.deepEqual(line.take().filter((f) => !isStop(3)(f.bytes)).map((f) => hex(f.bytes)), [],
                     'the stick still pushed started the camera again');
    await axes(page, [0, 0, 0, 0]);
    await sleep(150);
    await axes(page, [0, 1, 0, 0]);
    await line.next(isMove(3, 'down'), 'down once the stick was at rest');
    await axes(page, [0, 0, 0, 0]);
    await line.next(isStop(3), 'stop');
    await speedBack();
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
      const { bounds, ...settings } = await (await fetch(`${short.origin}/assets/settings.json`)).json();
      assert.deepEqual(settings, { lease_ms: 400, renew_ms: 120, longest_lock_s: 3600 });
      assert.ok(bounds, 'no bounds in the settings');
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

  it('every input offers what ptzd accepts, as ptzd says it: one past a bound the browser and ptzd both refuse', async () => {
    const { bounds } = await (await fetch(`${ptzd.origin}/assets/settings.json`)).json();
    await rest('PUT', '/api/cameras/3/presets/1', { name: 'Gate' });
    const page = await open();
    await page.getByRole('button', { name: 'Rename preset 1 Gate' }).click();
    await page.getByRole('button', { name: 'New tour' }).click();
    await page.getByRole('button', { name: 'Add step' }).click();
    // [element, its range ([min, max]) or its longest text, as ptzd says]
    const cases = [
      ['#preset-number', [bounds.preset.lowest, bounds.preset.highest]],
      ['#speed', [bounds.speed.lowest, bounds.speed.highest]],
      ['#stick', [bounds.speed.lowest, bounds.speed.highest]],
      ['#park-after', [bounds.park_after_s.lowest, bounds.park_after_s.highest]],
      ['#tour-rounds', [bounds.tour.rounds.lowest, bounds.tour.rounds.highest]],
      ['.step-dwell', [bounds.tour.dwell_s.lowest, bounds.tour.dwell_s.highest]],
      ['#preset-name', bounds.longest_name],
      ['.rename input', bounds.longest_name],
      ['#tour-name', bounds.tour.longest_name],
    ];
    for (const [selector, expected] of cases) {
      const offered = await page.locator(selector).first().evaluate((e) => (e.getAttribute('role') === 'slider'
        ? [Number(e.getAttribute('aria-valuemin')), Number(e.getAttribute('aria-valuemax'))]
        : e.type === 'text' ? e.maxLength : [Number(e.min), Number(e.max)]));
      assert.deepEqual(offered, expected, selector);
    }
    // The preset numbers, end to end: the highest is stored, one past it is
    // refused by the form and by ptzd.
    const number = page.locator('#preset-number');
    for (const [n, valid, status] of [[bounds.preset.highest, true, 200], [bounds.preset.highest + 1, false, 400]]) {
      await number.fill(String(n));
      assert.equal(await number.evaluate((e) => e.checkValidity()), valid, `preset ${n} in the form`);
      const stored = await fetch(`${ptzd.origin}/api/cameras/3/presets/${n}`, {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Far' }),
      });
      assert.equal(stored.status, status, `preset ${n} at ptzd`);
    }
    for (const n of [1, bounds.preset.highest]) await rest('DELETE', `/api/cameras/3/presets/${n}`);
    done(page);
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

  it('the page names every module it runs, and each is served as the page is', async () => {
    const html = await (await fetch(`${ptzd.origin}/`)).text();
    const named = [...html.matchAll(/<(?:script type="module" src|link rel="modulepreload" href)="([^"]+)"/g)]
      .map((m) => m[1]).sort();
    const page = await open();
    const ran = (await page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname)))
      .filter((name) => name.endsWith('.js')).sort();
    // One named but not imported is fetched for nothing; one imported but
    // not named waits for the module that imports it.
    assert.deepEqual(named, [...new Set(ran)]);
    const policy = (await fetch(`${ptzd.origin}/`)).headers.get('content-security-policy');
    for (const name of named) {
      const script = await fetch(`${ptzd.origin}${name}`);
      assert.equal(script.status, 200, name);
      assert.match(script.headers.get('content-type'), /^text\/javascript/, name);
      assert.equal(script.headers.get('content-security-policy'), policy, name);
      assert.equal(script.headers.get('cache-control'), 'no-cache', name);
      assert.equal(script.headers.get('x-content-type-options'), 'nosniff', name);
      assert.match(script.headers.get('etag') || '', /^"[0-9a-f]{16}"$/, name);
    }
    done(page);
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
