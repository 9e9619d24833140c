// The console when users are configured: the login form first, nothing
// without a session, the session cookie's flags, and a foreign Origin
// refused on the event stream and on commands.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { WebSocket } from 'ws';

import { startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from './browser.mjs';
import { isMove, isStop } from './frames.mjs';

const USER = { name: 'operator', password: 'correct horse battery' };

// Opens /api/events with these headers: resolves 'open' or the HTTP status
// of the refusal.
function upgrade(origin, headers) {
  return new Promise((resolve) => {
    const socket = new WebSocket(`${origin.replace('http', 'ws')}/api/events`, { headers });
    socket.once('open', () => { socket.close(); resolve('open'); });
    socket.once('unexpected-response', (request, response) => { resolve(response.statusCode); request.destroy(); });
    socket.once('error', () => resolve('error'));
  });
}

// Fills the login form and sends it.
async function signIn(page, password) {
  await page.getByRole('textbox', { name: 'Name' }).fill(USER.name);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// Holds Up for a moment: its move and its stop reach the line.
async function holdUp(page, line) {
  line.skip();
  await page.getByRole('button', { name: 'Up', exact: true }).hover();
  await page.mouse.down();
  await line.next(isMove(3, 'up'), 'move');
  await page.mouse.up();
  await line.next(isStop(3), 'stop');
}

describe('web console with users', { skip: browserMissing() }, () => {
  let ptzd;
  let browser;

  before(async () => {
    ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], users: [USER] });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await ptzd?.stop();
  });

  it('asks for a login, refuses a wrong password, and lets the user in with the right one', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${ptzd.origin}/`);
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Up', exact: true }).count(), 0, 'the pad shows without a login');

    await signIn(page, 'wrong');
    await page.getByRole('alert').filter({ hasText: 'Wrong name or password' }).waitFor();

    await signIn(page, USER.password);
    await page.locator('#line.up').waitFor();  // the event stream took the session

    const [cookie] = (await context.cookies()).filter((c) => c.name === 'ptzd_session');
    assert.ok(cookie, 'no ptzd_session cookie');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');

    await holdUp(page, ptzd.line);

    // Signed out, the cookie opens nothing.
    const session = `ptzd_session=${cookie.value}`;
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    const refused = await fetch(`${ptzd.origin}/api/cameras`, { headers: { Cookie: session } });
    assert.equal(refused.status, 401);
    await context.close();
  });

  it('refuses the API and the event stream without a session, and a foreign Origin with one', async () => {
    ptzd.line.skip();
    const move = (headers) => fetch(`${ptzd.origin}/api/cameras/3/move`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
      body: JSON.stringify({ direction: 'up', lease_ms: 200 }),
    });
    assert.equal((await fetch(`${ptzd.origin}/api/cameras`)).status, 401);
    assert.equal((await move({})).status, 401);
    assert.equal(await upgrade(ptzd.origin, {}), 401);

    const login = await fetch(`${ptzd.origin}/api/login`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Origin: ptzd.origin },
      body: JSON.stringify(USER),
    });
    assert.equal(login.status, 200);
    const cookie = login.headers.get('set-cookie').split(';')[0];

    assert.equal(await upgrade(ptzd.origin, { Cookie: cookie, Origin: ptzd.origin }), 'open');
    assert.equal(await upgrade(ptzd.origin, { Cookie: cookie, Origin: 'http://camera-hijack.example' }), 403);
    assert.equal((await move({ Cookie: cookie, Origin: 'http://camera-hijack.example' })).status, 403);
    await ptzd.line.quiet(300);
    assert.ok(!ptzd.line.take().some((f) => isMove(3, 'up')(f.bytes)), 'a refused move reached the line');
  });

  it('under TLS: the session cookie is Secure, and the page runs over https and wss', async () => {
    const secure = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], users: [USER], tls: true });
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    try {
      const page = await context.newPage();
      await page.goto(`${secure.origin}/`);
      await signIn(page, USER.password);
      await page.locator('#line.up').waitFor();  // the event stream, over wss
      const [cookie] = (await context.cookies()).filter((c) => c.name === 'ptzd_session');
      assert.equal(cookie.secure, true);
      await holdUp(page, secure.line);
    } finally {
      await context.close();
      await secure.stop();
    }
  });
});
