// The console when things fail, in a real chromium against a real ptzd
// (its lines socat pty pairs) and the fake encoder: ptzd not heard (hung or
// killed), a line pulled with a camera held, an encoder gone and back,
// banners that follow the camera's control, and each page's own speed.
// Every page must say what is true now and come back by itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { canHangUp, slow, startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from './browser.mjs';
import { startEncoder } from './encoder.mjs';
import { isMove, isStop } from './frames.mjs';

const screenshots = process.env.PTZD_SCREENSHOTS || path.join(os.tmpdir(), 'ptzd-screenshots');
const NO_CONNECTION = 'no connection to ptzd: cameras stop at the end of their leases';
const USERS = [
  { name: 'alice', password: 'alice horse battery' },
  { name: 'bob', password: 'bob horse battery' },
  { name: 'carol', password: 'carol horse battery', priority: 80 },
];
const PHONE = { width: 360, height: 740 };

describe('the console when things fail', { skip: browserMissing() }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  // A page of its own, signed in as user when given, loaded and live.
  async function open(ptzd, { user, viewport = { width: 1280, height: 800 } } = {}) {
    const context = await browser.newContext({ viewport });
    contexts.push(context);
    const page = await context.newPage();
    await page.goto(`${ptzd.origin}/`);
    if (user) {
      await page.getByRole('textbox', { name: 'Name' }).fill(user.name);
      await page.getByLabel('Password').fill(user.password);
      await page.getByRole('button', { name: 'Sign in' }).click();
    }
    await page.locator('#line.up').waitFor({ timeout: 10000 * slow });
    return page;
  }
  const button = (page, name) => page.getByRole('button', { name, exact: true });
  const tile = (page, id) => page.locator(`#strip button[data-camera="${id}"]`);

  // The stop of a press let go while the line was down fails "line down";
  // on a busy machine that answer may reach the page after the event that
  // the line is back (ptzd has sent the stop by then). It is past: the page
  // must not show it. The answers are held here until the line is back.
  it('a "line down" answered after the line is back is past: the page does not show it',
     { skip: !canHangUp && 'pulling a pty out (TIOCVHANGUP) takes root' }, async () => {
    const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }] });
    try {
      const page = await open(ptzd);
      const { line } = ptzd;
      line.skip();
      await button(page, 'Right').hover();
      await page.mouse.down();
      await line.next(isMove(3, 'right'), 'the move right', 3000 * slow);
      // Held from before the line goes: as the line goes, the notices
      // above the pad move the button from under a pointer that stays, and
      // on a busy machine the browser may see it leave (its stop sent)
      // before the mouse is let go. That stop is held here too.
      let lineBack;
      const back = new Promise((resolve) => { lineBack = resolve; });
      const held = [];
      await page.route('**/api/cameras/*/stop', async (route) => {
        const response = await route.fetch();
        held.push(response.status());
        await back;
        await route.fulfill({ response });
      });
      await ptzd.unplug();
      await page.locator('#line.down').waitFor({ timeout: 10000 * slow });
      // Its own deadlines below bound this wait; together, on a busy
      // machine, they take more than the 30 s Playwright waits by default.
      const finished = page.waitForEvent('requestfinished',
                                         { predicate: (r) => r.url().endsWith('/stop'), timeout: 120000 * slow });
      await page.mouse.up();
      // ptzd answers a stop on a line that is down once its retry of the
      // port has failed: on a busy machine under the sanitizers, more than
      // the 10 s until gives.
      for (const deadline = performance.now() + 30000 * slow; held.length === 0;) {
        assert.ok(performance.now() < deadline, 'the stop is not answered');
        await sleep(25);
      }
      assert.equal(held[0], 503);

      line.skip();
      await ptzd.plug();
      await line.next(isStop(3), 'the stop when the line is back', 10000 * slow);
      await page.locator('#line.up').waitFor({ timeout: 10000 * slow });
      lineBack();
      await finished;
      // What the page does with the answer, given time to do it.
      for (let i = 0; i < 20; i += 1) {
        assert.equal(await page.locator('#error').textContent(), '', 'a failure of the line down shown after it is back');
        await sleep(25 * slow);
      }
    } finally {
      await ptzd.stop();
    }
  });

  // Waits (up to 10 s, more under an emulator: a busy machine delays what
  // a page hears, never what it must show) until check holds; returns how
  // long it took.
  async function until(check, what) {
    const start = performance.now();
    const deadline = start + 10000 * slow;
    for (;;) {
      const last = await check();
      if (last === true) return performance.now() - start;
      if (performance.now() > deadline) assert.fail(`${what} (${JSON.stringify(last)})`);
      await sleep(25);
    }
  }
  const says = (page, selector, pattern) => async () => {
    const text = await page.locator(selector).first().textContent();
    return pattern.test(text) || text;
  };
  const offline = (page) => page.evaluate(() => document.body.classList.contains('offline'));
  function shoot(page, name) {
    fs.mkdirSync(screenshots, { recursive: true });
    return page.screenshot({ path: path.join(screenshots, name) });
  }

  const LOSSES = [
    { what: 'hung (stopped by a signal): no socket closes, only the heartbeat stops',
      lose: (ptzd) => process.kill(ptzd.pid, 'SIGSTOP'),
      back: (ptzd) => process.kill(ptzd.pid, 'SIGCONT') },
    { what: 'killed, then started again',
      lose: async (ptzd) => { process.kill(ptzd.pid, 'SIGKILL'); await ptzd.exited; },
      back: (ptzd) => ptzd.restart(),
      screenshot: 'console-no-connection.png' },
  ];
  for (const loss of LOSSES) {
    it(`ptzd ${loss.what}: the header turns red, the pad greys, and the page comes back by itself`, async () => {
      const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }] });
      try {
        const page = await open(ptzd);
        assert.equal(await offline(page), false);
        await loss.lose(ptzd);
        const took = await until(async () => (await offline(page)) || 'not offline', 'the header did not turn red');
        console.log(`# red header ${Math.round(took)} ms after ptzd was ${loss.what.split(' ')[0]}`);
        assert.equal(await page.locator('#line').textContent(), NO_CONNECTION);
        assert.ok(Number(await page.locator('#pad').evaluate((pad) => getComputedStyle(pad).opacity)) < 1, 'the pad is not greyed');
        assert.match(await page.locator('#camera-state').textContent(), /^no connection to ptzd$/);
        if (loss.screenshot) await shoot(page, loss.screenshot);
        await loss.back(ptzd);
        await until(async () => !(await offline(page)) || 'still offline', 'the page did not come back');
        await page.locator('#line.up').waitFor({ timeout: 10000 * slow });
        assert.match(await page.locator('#camera-state').textContent(), /^still/);
      } finally {
        try { process.kill(ptzd.pid, 'SIGCONT'); } catch { /* gone */ }
        await ptzd.stop();
      }
    });
  }

  it('a line pulled with a camera held: both pages and every tile say so, never "moving"; all clears when it is back',
     { skip: !canHangUp && 'pulling a pty out (TIOCVHANGUP) takes root' }, async () => {
    const ptzd = await startPtzd({
      cameras: [{ address: 3, name: 'Gate' }],
      second: { name: 'south', cameras: [{ address: 3, name: 'Dock' }] },
    });
    try {
      const a = await open(ptzd);
      const b = await open(ptzd, { viewport: PHONE });
      await tile(b, 'south:3').click();
      await until(says(b, '#line', /^south line up$/), 'B is on south');
      const { line } = ptzd;
      line.skip();
      await button(a, 'Right').hover();
      await a.mouse.down();
      await line.next(isMove(3, 'right'), 'A\'s move right', 3000 * slow);
      await until(says(b, `#strip button[data-camera="first:3"] .moving`, /^moving$/), 'B sees Gate move');

      await ptzd.unplug();
      const mayMove = /^may still be moving: its stop could not go out \(line down\)$/;
      await until(says(a, '#camera-state', mayMove), 'A is not told the camera may still move');
      assert.match(await a.locator('#line').textContent(), /^first line down: /);
      assert.doesNotMatch(await a.locator('#control-state').textContent(), /moving/);
      for (const page of [a, b]) {
        await until(says(page, `#strip button[data-camera="first:3"] .moving`, /^may still be moving$/),
                    'a tile does not say the camera may still move');
        assert.equal(await tile(page, 'first:3').evaluate((t) => t.classList.contains('is-moving')), false);
      }
      // B, on south, sees the first line down beside its own.
      assert.equal(await b.locator('#lines .pill.down').textContent(), 'first down');
      assert.match(await b.locator('#line').textContent(), /^south line up$/);
      await shoot(a, 'console-line-down.png');
      await a.mouse.up();  // its stop cannot go out: said
      await until(says(a, '#error', /line down/), 'A\'s failed stop is not said');

      line.skip();
      await ptzd.plug();
      await line.next(isStop(3), 'the stop when the line is back', 10000 * slow);
      await until(says(a, '#camera-state', /^still/), 'A does not see the camera still once the line is back');
      await until(says(a, '#error', /^$/), 'the error of the line down stays');
      for (const page of [a, b]) {
        await until(async () => (await tile(page, 'first:3').evaluate((t) =>
          !t.classList.contains('is-cut-off') && t.querySelector('.moving').hidden)) || 'marked', 'a tile stays marked');
      }
      assert.equal(await b.locator('#lines .pill.up').textContent(), 'first up');
    } finally {
      await ptzd.stop();
    }
  });

  const PICTURES = [
    { what: 'stills', path: '/gate.png' },
    { what: 'an MJPEG stream', path: '/gate.mjpeg', screenshot: 'console-video-lost.png' },
  ];
  for (const picture of PICTURES) {
    it(`an encoder of ${picture.what} killed and back: the picture is marked "video lost", then restored`, async () => {
      let encoder = await startEncoder();
      const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate', snapshot_uri: encoder.uri(picture.path) }] });
      try {
        const page = await open(ptzd);
        const lost = () => page.evaluate(() => document.getElementById('view').classList.contains('video-lost'));
        const showing = () => page.evaluate(() => {
          const img = document.getElementById('picture');
          return !img.hidden && img.naturalWidth === 320;
        });
        await until(async () => (await showing()) || 'no picture', 'no picture at first');
        assert.equal(await lost(), false);
        const { port } = encoder;
        encoder.close();
        const marked = await until(async () => (await lost()) || 'not marked', 'the picture is not marked lost');
        assert.match(await page.locator('#video-lost').textContent(), /^Video lost/);
        assert.equal(await showing(), true, 'the last picture is kept, marked');
        if (picture.screenshot) await shoot(page, picture.screenshot);
        encoder = await startEncoder(port);
        const back = await until(async () => (!(await lost()) && (await showing())) || 'still lost', 'the picture does not come back');
        console.log(`# ${picture.what}: marked ${Math.round(marked)} ms after the encoder went, back ${Math.round(back)} ms after it came`);
      } finally {
        encoder.close();
        await ptzd.stop();
      }
    });
  }

  it('banners follow the control: a refusal goes once another has the camera or it is free; a loss once it is past',
     async () => {
    const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], users: USERS,
                                   extra: ['[control]', 'hold_ms = 1500'] });
    try {
      const { line } = ptzd;
      const [a, b, c] = [await open(ptzd, { user: USERS[0] }), await open(ptzd, { user: USERS[1] }),
                         await open(ptzd, { user: USERS[2] })];
      const banner = (page) => page.locator('#control-banner');
      const gone = (page, what) => until(async () => (await banner(page).isHidden()) || await banner(page).textContent(), what);

      // Taken over: B's refusal named alice, and goes once carol has it.
      await button(a, 'Right').hover();
      await a.mouse.down();
      await line.next(isMove(3, 'right'), 'A\'s move', 3000 * slow);
      await button(b, 'Left').hover();
      await b.mouse.down();
      await until(says(b, '#control-banner', /controlled by alice/), 'B is refused');
      await b.mouse.up();
      await b.mouse.move(0, 0);
      await button(c, 'Up').hover();
      await c.mouse.down();
      await line.next(isMove(3, 'up'), 'carol\'s move', 3000 * slow);
      await gone(b, 'B\'s banner still names alice once carol has the camera');
      await until(says(a, '#control-banner', /control was taken by carol/), 'A is told');
      await a.mouse.up();
      await c.mouse.up();
      await gone(a, 'A\'s banner of carol outlives her hold');

      // Stopped by another: said while the hold lasts, gone after it.
      await button(a, 'Down').hover();
      await a.mouse.down();
      await line.next(isMove(3, 'down'), 'A\'s move down', 3000 * slow);
      await button(b, 'Stop all').click();
      await until(says(a, '#control-banner', /^Gate was stopped by bob$/), 'A is told of Stop all');
      await a.mouse.up();
      await a.mouse.move(0, 0);
      await gone(a, '"stopped by bob" outlives the hold');

      // A lock: those it outranks are offered neither Lock nor its release;
      // carol, above, is offered the release; the refusal goes with the lock.
      await button(a, 'Lock').click();
      await until(says(b, '#control-state', /^Locked by alice/), 'B sees the lock');
      await button(b, 'Up').hover();
      await b.mouse.down();
      await until(says(b, '#control-banner', /locked/), 'B is refused');
      await b.mouse.up();
      assert.equal(await button(b, 'Release their lock').isVisible(), false, 'B is offered a release ptzd refuses');
      assert.equal(await button(b, 'Lock').isVisible(), false, 'B is offered a lock ptzd refuses');
      for (const name of ['Menu', 'Auto scan', 'Store preset']) {
        assert.equal(await button(b, name).isDisabled(), true, `B is offered ${name}, which ptzd refuses`);
      }
      assert.equal(await button(c, 'Menu').isDisabled(), false, 'carol, above alice, is not offered Menu');
      await until(async () => (await button(c, 'Release their lock').isVisible()) || 'hidden', 'carol may release it');
      await button(a, 'Release').click();
      await gone(b, 'B\'s refusal outlives the lock');
      assert.equal(await button(b, 'Lock').isVisible(), true);
      assert.equal(await button(b, 'Menu').isDisabled(), false);
    } finally {
      await ptzd.stop();
    }
  });

  it('signed in through a SIGHUP and a restart; a user a reload removes is signed out and told why', async () => {
    const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], users: USERS.slice(0, 2) });
    try {
      const config = path.join(ptzd.dir, 'ptzd.toml');
      const a = await open(ptzd, { user: USERS[0] });
      const b = await open(ptzd, { user: USERS[1], viewport: PHONE });
      const signedIn = async (page, who) => {
        await page.locator('#line.up').waitFor({ timeout: 10000 * slow });
        assert.equal(await page.locator('#who').textContent(), `Signed in as ${who}`);
        assert.equal(await page.locator('#login-view').isHidden(), true, `${who} is asked to sign in`);
      };
      const reloaded = (before) => until(() => (ptzd.stderr().split('read again').length > before) || 'not yet',
                                         'ptzd did not read its configuration again');
      // A good SIGHUP: every page stays signed in, its stream back by itself.
      process.kill(ptzd.pid, 'SIGHUP');
      await reloaded(1);
      await signedIn(a, 'alice');
      await signedIn(b, 'bob');
      assert.doesNotMatch(ptzd.stderr(), /session of user .* ended/);
      // A restart: the same.
      await ptzd.restart();
      await until(async () => (await offline(a)) === false || 'offline', 'A did not come back after the restart');
      await signedIn(a, 'alice');
      await b.reload();
      await signedIn(b, 'bob');
      // bob gone from the file: a reload ends his session, his page says why.
      fs.writeFileSync(config, fs.readFileSync(config, 'utf8').replace(/\[\[user\]\]\nname = "bob"\n[^\[]*/, ''));
      process.kill(ptzd.pid, 'SIGHUP');
      await until(says(b, '#login-error', /^Signed out: the user is no longer in the configuration\.$/), 'B is not told why');
      assert.equal(await b.getByRole('button', { name: 'Sign in' }).isVisible(), true);
      await signedIn(a, 'alice');
      // No token is kept in the clear: the file holds digests alone.
      const kept = fs.readFileSync(path.join(ptzd.dir, 'state', 'sessions'), 'utf8');
      const cookie = (await a.context().cookies()).find((c) => c.name === 'ptzd_session');
      assert.ok(cookie && !kept.includes(cookie.value), 'a session token is kept in the clear');
      assert.equal(fs.statSync(path.join(ptzd.dir, 'state', 'sessions')).mode & 0o777, 0o600);
      assert.match(kept, /^[0-9a-f]{64} \d+ [0-9a-f]{64} alice$/m);
      assert.doesNotMatch(kept, / bob$/m);
    } finally {
      await ptzd.stop();
    }
  });

  it('the stick drives at its own speed: the camera keeps its speed, another page and the keys drive at theirs', async () => {
    const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], extra: ['[control]', 'hold_ms = 0'] });
    try {
      const { line } = ptzd;
      const a = await open(ptzd);
      const b = await open(ptzd, { viewport: PHONE });
      // The stick pushed to the rim: full speed for that move.
      const box = await a.locator('#stick').boundingBox();
      await a.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await a.mouse.down();
      await a.mouse.move(box.x + box.width, box.y + box.height / 2);
      const full = await line.next(isMove(3, 'right'), 'the stick\'s move', 3000 * slow);
      assert.equal(full.bytes[2], 0xBF, 'the stick at the rim is not full speed');
      await a.mouse.up();
      await line.next(isStop(3), 'the stick\'s stop', 3000 * slow);
      const camera = await (await fetch(`${ptzd.origin}/api/cameras/3`)).json();
      assert.equal(camera.speed, 50, 'the stick changed the camera\'s speed');
      // A's arrow key and B's pad drive at their sliders' 50 (0x92).
      await a.locator('#pad').focus();
      await a.keyboard.down('ArrowLeft');
      assert.equal((await line.next(isMove(3, 'left'), 'A\'s key', 3000 * slow)).bytes[2], 0x92);
      await a.keyboard.up('ArrowLeft');
      await line.next(isStop(3), 'A\'s key let go', 3000 * slow);
      await button(b, 'Up').hover();
      await b.mouse.down();
      assert.equal((await line.next(isMove(3, 'up'), 'B\'s pad', 3000 * slow)).bytes[2], 0x92);
      await b.mouse.up();
      await line.next(isStop(3), 'B\'s pad let go', 3000 * slow);
      assert.equal(await b.locator('#speed').inputValue(), '50');
      // B's own slider: B drives at 20, A still at 50, and a reload keeps B's.
      await b.locator('#speed').fill('20');
      await b.reload();
      await b.locator('#line.up').waitFor();
      assert.equal(await b.locator('#speed').inputValue(), '20');
      await a.reload();
      await a.locator('#line.up').waitFor();
      assert.equal(await a.locator('#speed').inputValue(), '50');
    } finally {
      await ptzd.stop();
    }
  });
});
