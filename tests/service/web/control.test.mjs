// Control of a camera between operators in the console: one browser
// context per operator, each signed in as its own user, against a real
// ptzd whose line is a pty. B is refused while A holds (a banner, nothing
// on the line, and B letting go stops nothing); B's Stop goes out and A's
// page does not start the camera again; carol,
// of a higher priority, takes over and A is told; a lock is shown to all
// and released by her alone. Without users, two pages are two operators still.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { hex, slow, startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from './browser.mjs';
import { isMove, isStop } from './frames.mjs';


const USERS = [
  { name: 'alice', password: 'alice horse battery' },
  { name: 'bob', password: 'bob horse battery' },
  { name: 'carol', password: 'carol horse battery', priority: 80 },
];

describe('control of a camera between operators in the console', { skip: browserMissing() }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  // A page of its own (a browser context: its own cookies and storage),
  // signed in as user when given, loaded and live.
  async function open(ptzd, user, viewport = { width: 1280, height: 800 }) {
    const context = await browser.newContext({ viewport });
    contexts.push(context);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (error) => page.problems.push(error.message));
    await page.goto(`${ptzd.origin}/`);
    if (user) {
      await page.getByRole('textbox', { name: 'Name' }).fill(user.name);
      await page.getByLabel('Password').fill(user.password);
      await page.getByRole('button', { name: 'Sign in' }).click();
    }
    await page.locator('#line.up').waitFor();
    return page;
  }

  const button = (page, name) => page.getByRole('button', { name, exact: true });
  const text = (page, id) => page.locator(`#${id}`).textContent();
  // Up to 10 s (more under an emulator): a busy machine delays the page's
  // event stream, never what it must show.
  async function shows(page, id, pattern, what) {
    for (let i = 0; i < 330 * slow; i++) {
      const now = await text(page, id);
      if (pattern.test(now)) return now;
      await sleep(30);
    }
    assert.fail(`${what}: #${id} says "${await text(page, id)}", not ${pattern}`);
  }

  // Frames on the line from now until it has been quiet a moment.
  async function framesWhile(line, action) {
    await line.quiet(150);
    line.skip();
    await action();
    await line.quiet(400);
    return line.take().map((f) => hex(f.bytes));
  }

  it('B refused while A holds, B\'s Stop works, a higher priority takes over and A is told, a lock shown and released', async () => {
    const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], users: USERS });
    try {
      const { line } = ptzd;
      const a = await open(ptzd, USERS[0]);
      const b = await open(ptzd, USERS[1]);
      const c = await open(ptzd, USERS[2]);
      assert.equal(await text(a, 'who'), 'Signed in as alice');
      assert.equal(await text(c, 'who'), 'Signed in as carol');

      // A holds Right.
      line.skip();
      await button(a, 'Right').hover();
      await a.mouse.down();
      await line.next(isMove(3, 'right'), 'A\'s move right');
      await shows(b, 'control-state', /^Controlled by alice/, 'B sees who has the camera');
      await shows(a, 'control-state', /^Controlled by you/, 'A sees it is theirs');

      // B presses Left and lets go: refused, a banner, nothing on the line.
      const pressed = await framesWhile(line, async () => {
        await button(b, 'Left').hover();
        await b.mouse.down();
        await shows(b, 'control-banner', /^Gate is controlled by alice \(until \d\d:\d\d:\d\d\)$/, 'B\'s banner');
        await b.mouse.up();
      });
      assert.deepEqual(pressed, [], 'B\'s refused press (or its release) reached the line');
      assert.equal(await b.locator('#control-banner').isVisible(), true);

      // B's Stop is never refused, and it holds: A's page lets go rather
      // than start the camera again with its next renewal.
      await b.mouse.move(0, 0);
      const stopped = await framesWhile(line, () => button(b, 'Stop').click());
      // (The pad's Stop sends both stops: the same three bytes.)
      assert.deepEqual(stopped, ['03 00 FF', '03 00 FF'], 'B\'s stops, and nothing after them while A still holds');
      await shows(a, 'control-banner', /^Gate was stopped by bob$/, 'A is told who stopped it');
      assert.deepEqual(await framesWhile(line, () => a.mouse.up()), [], 'A let go of a stopped camera with a stop');
      // A still has the camera for the hold time, and moves it again.
      line.skip();
      await button(a, 'Right').hover();
      await a.mouse.down();
      await line.next(isMove(3, 'right'), 'A\'s move right again');

      // carol, of a higher priority, takes over; A is told, and A's hold
      // is no longer A's to renew or stop.
      line.skip();
      await button(c, 'Left').hover();
      await c.mouse.down();
      await line.next(isMove(3, 'left'), 'carol\'s move left');
      await shows(a, 'control-banner', /^Gate: control was taken by carol$/, 'A is told');
      await shows(a, 'control-state', /^Controlled by carol/, 'A sees carol');
      const released = await framesWhile(line, () => a.mouse.up());
      assert.deepEqual(released, [], 'A letting go stopped carol\'s move');
      await c.mouse.up();
      await line.next(isStop(3), 'carol\'s stop on release');

      // carol locks it: everyone sees it; bob may not release it; carol does.
      await c.mouse.move(0, 0);
      await button(c, 'Lock').click();
      await shows(c, 'control-state', /^Locked by you until \d\d:\d\d:\d\d$/, 'carol sees her lock');
      await shows(a, 'control-state', /^Locked by carol until \d\d:\d\d:\d\d$/, 'A sees the lock');
      await shows(b, 'control-state', /^Locked by carol until/, 'B sees the lock');
      // Bob is not offered what ptzd refuses him (a release takes a higher
      // priority than the lock's), and ptzd refuses it still.
      assert.equal(await button(b, 'Release their lock').isVisible(), false);
      assert.equal(await b.evaluate(async () => (await fetch('/api/cameras/3/lock', { method: 'DELETE' })).status), 409);
      await button(c, 'Release').click();
      await shows(a, 'control-state', /^$/, 'A sees the camera free');
      await shows(b, 'control-state', /^$/, 'B sees the camera free');
      // Free again: B drives it.
      line.skip();
      await button(b, 'Up').hover();
      await b.mouse.down();
      await line.next(isMove(3, 'up'), 'B\'s move once the lock is gone');
      await b.mouse.up();
      await line.next(isStop(3), 'B\'s stop');
      for (const page of [a, b, c]) assert.deepEqual(page.problems, []);
    } finally {
      await ptzd.stop();
    }
  });

  // A renewal answered late (a busy machine, a slow network): its answer
  // comes after the event that B stopped the camera, and must not clear
  // what the banner says of it.
  it('a late answer to a renewal leaves the banner of a stop by another', async () => {
    const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], users: USERS });
    try {
      const { line } = ptzd;
      const a = await open(ptzd, USERS[0]);
      const b = await open(ptzd, USERS[1]);
      line.skip();
      await button(a, 'Right').hover();
      await a.mouse.down();
      await line.next(isMove(3, 'right'), 'A\'s move right');
      // From now on each answer to A's renewals reaches the page 1.5 s late.
      await a.route('**/api/cameras/3/move', async (route) => {
        const response = await route.fetch();
        await sleep(1500);
        await route.fulfill({ response });
      });
      await sleep(400);  // a renewal is on its way back
      await button(b, 'Stop').click();
      await shows(a, 'control-banner', /^Gate was stopped by bob$/, 'A is told who stopped it');
      await sleep(2000);  // every late answer has come
      assert.equal(await text(a, 'control-banner'), 'Gate was stopped by bob', 'a late answer cleared the banner');
      await a.unroute('**/api/cameras/3/move');
      await a.mouse.up();
      for (const page of [a, b]) assert.deepEqual(page.problems, []);
    } finally {
      await ptzd.stop();
    }
  });

  it('without users two pages are two operators, each named for itself', async () => {
    const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }] });
    try {
      const { line } = ptzd;
      const a = await open(ptzd);
      const b = await open(ptzd, null, { width: 360, height: 740 });
      const first = await shows(a, 'who', /^You are console \d+$/, 'A\'s name');
      const second = await shows(b, 'who', /^You are console \d+$/, 'B\'s name');
      assert.notEqual(first, second);
      const aName = first.replace('You are ', '');
      line.skip();
      await button(a, 'Up').hover();
      await a.mouse.down();
      await line.next(isMove(3, 'up'), 'A\'s move');
      const touched = await framesWhile(line, async () => {
        await button(b, 'Down').hover();
        await b.mouse.down();
        await shows(b, 'control-banner', new RegExp(`^Gate is controlled by ${aName} \\(until `), 'B\'s banner');
        await b.mouse.up();
      });
      assert.deepEqual(touched, [], 'B\'s refused press reached the line');
      await a.mouse.up();
      await line.next(isStop(3), 'A\'s stop');
      for (const page of [a, b]) assert.deepEqual(page.problems, []);
    } finally {
      await ptzd.stop();
    }
  });
});
