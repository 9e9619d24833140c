// Who may reach ptzd, and from which page: the listen rules, HTTP Digest
// for scripts, the console's session cookie, Origin checks on WebSocket
// upgrades and state-changing requests, failed attempts held off, TLS.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { DigestClient, Service, headerValues, missingTools, slow } from './service.mjs';

const skip = missingTools() || false;
if (skip) console.log(`# SKIP: ${skip}`);

const operator = { name: 'operator', password: 'change me' };

// The session cookie's value from a login's answer.
const sessionOf = (res) => /ptzd_session=([0-9a-f]+)/.exec(headerValues(res, 'Set-Cookie').join('\n'))?.[1];

describe('access', { skip }, () => {
  test('without users: loopback only, and a clear message for any other address', async () => {
    for (const [listen, words] of [['0.0.0.0:0', /no \[\[user\]\] configured .*serves this machine only/],
                                   ['192.0.2.1:0', /no \[\[user\]\] configured/],
                                   ['[::]:0', /no \[\[user\]\] configured/],
                                   ['[2001:db8::1]:0', /no \[\[user\]\] configured/]]) {
      const ptzd = new Service({ listen, line: false });
      try {
        await assert.rejects(ptzd.run(), (e) => { assert.match(e.message, words, listen); return true; });
        assert.equal((await ptzd.exit).code, 1);
      } finally {
        await ptzd.stop();
      }
    }
  });

  describe('with a user', () => {
    let ptzd;
    before(async () => { ptzd = await Service.start({ users: [operator] }); });
    after(async () => ptzd && ptzd.stop());

    test('no credentials: 401 with Digest challenges for scripts, none for browsers', async () => {
      const bare = await ptzd.request('GET', '/api/cameras');
      assert.equal(bare.status, 401);
      assert.equal(bare.json.error, 'authentication required');
      const challenges = headerValues(bare, 'WWW-Authenticate').map(DigestClient.parse);
      assert.deepEqual(challenges.map((c) => [c.algorithm, c.qop, c.realm]),
                       [['SHA-256', 'auth', 'ptzd'], ['MD5', 'auth', 'ptzd']]);
      assert.notEqual(challenges[0].nonce, challenges[1].nonce);
      const browser = await ptzd.request('GET', '/api/cameras', { headers: { 'Sec-Fetch-Mode': 'cors' } });
      assert.equal(browser.status, 401);
      assert.deepEqual(headerValues(browser, 'WWW-Authenticate'), []);
      for (const [method, target] of [['POST', '/api/cameras/3/move'], ['POST', '/api/stop'], ['GET', '/api/nothing']]) {
        assert.equal((await ptzd.request(method, target, { body: { direction: 'up' } })).status, 401, target);
      }
      const session = await ptzd.request('GET', '/api/session');
      assert.deepEqual([session.status, session.json], [401, { error: 'login required', users_required: true }]);
    });

    test('HTTP Digest, SHA-256 and MD5: right answers pass, replays and wrong ones do not', async () => {
      for (const [algorithm, direction] of [['SHA-256', 'up'], ['MD5', 'down']]) {
        const script = new DigestClient(ptzd, operator.name, operator.password, algorithm);
        await script.learn();
        assert.equal((await script.request('GET', '/api/cameras')).status, 200, algorithm);
        ptzd.line.skip();
        const moved = await script.request('POST', '/api/cameras/3/move', { body: { direction, duration_ms: 100 } });
        assert.equal(moved.status, 200, moved.text);
        await ptzd.line.next((b) => b[0] === 3 && b[1] === (direction === 'up' ? 2 : 1), `the move under ${algorithm}`);
        // The same nonce count again is a replay: refused as stale, so a
        // real client retries on a fresh nonce.
        const replay = await script.request('GET', '/api/cameras', { nc: 1 });
        assert.equal(replay.status, 401);
        assert.ok(headerValues(replay, 'WWW-Authenticate').some((v) => /stale=true/.test(v)), algorithm);
        // A nonce this ptzd never gave (or has forgotten): stale too.
        const forged = new DigestClient(ptzd, operator.name, operator.password, algorithm);
        forged.challenge = { ...script.challenge, nonce: '0'.repeat(48) };
        const unknown = await forged.request('GET', '/api/cameras');
        assert.equal(unknown.status, 401);
        assert.ok(headerValues(unknown, 'WWW-Authenticate').some((v) => /stale=true/.test(v)), algorithm);
        // Credentials for another request do not pass.
        const other = await ptzd.request('GET', '/api/cameras/3', {
          headers: { Authorization: script.authorization('GET', '/api/cameras') } });
        assert.equal(other.status, 401, algorithm);
      }
      const wrong = new DigestClient(ptzd, operator.name, 'change you');
      await wrong.learn();
      const refused = await wrong.request('GET', '/api/cameras');
      assert.deepEqual([refused.status, refused.json.error], [401, 'wrong credentials']);
      assert.doesNotMatch(ptzd.stderr(), /change (me|you)/, 'a password went into the log');
      await sleep(1000);  // the held-off time after one failure, and then some
    });

    test('while a failed attempt is answered late, its address is held off, even with the right password', async () => {
      const bad = ptzd.request('POST', '/api/login', { body: { name: 'operator', password: 'guess' } });
      await sleep(100);  // the failure is being held (at least 250 ms)
      const right = await ptzd.request('POST', '/api/login', { body: operator });
      assert.equal(right.status, 401, 'checked while held off');
      assert.match(right.json.error, /wait a moment/);
      const answered = await bad;
      assert.deepEqual([answered.status, answered.json.error], [401, 'wrong name or password']);
      await sleep(1000);
      assert.equal((await ptzd.request('POST', '/api/login', { body: operator })).status, 200);
    });

    test('the console session: an HttpOnly, SameSite=Strict cookie that logout ends', async () => {
      const login = await ptzd.request('POST', '/api/login', { body: operator });
      assert.equal(login.status, 200);
      assert.deepEqual(login.json, { user: 'operator', users_required: true });
      const cookie = headerValues(login, 'Set-Cookie')[0];
      assert.match(cookie, /^ptzd_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=\/$/);
      const headers = { Cookie: `ptzd_session=${sessionOf(login)}` };
      assert.deepEqual((await ptzd.request('GET', '/api/session', { headers })).json,
                       { user: 'operator', users_required: true, operator: 'operator', priority: 50 });
      assert.equal((await ptzd.request('POST', '/api/cameras/3/stop', { headers })).status, 200);
      const events = await ptzd.events(headers);
      await events.next((m) => m.type === 'hello', 'hello with a session');
      const closed = new Promise((resolve) => events.socket.once('close', (code, reason) => resolve([code, `${reason}`])));
      assert.equal((await ptzd.request('POST', '/api/logout', { headers })).status, 200);
      // The stream the session opened ends with it, at the next event.
      const other = headerValues(await ptzd.request('POST', '/api/login', { body: operator }), 'Set-Cookie')[0].split(';')[0];
      await ptzd.request('POST', '/api/cameras/3/stop', { headers: { Cookie: other } });
      assert.deepEqual(await closed, [1008, 'the session has ended']);
      assert.equal((await ptzd.request('POST', '/api/cameras/3/stop', { headers })).status, 401);
      assert.equal((await ptzd.request('GET', '/api/session', { headers })).status, 401);
      const forged = { Cookie: 'ptzd_session=' + '0'.repeat(64) };
      assert.equal((await ptzd.request('GET', '/api/cameras', { headers: forged })).status, 401);
      assert.equal((await ptzd.request('POST', '/api/login', { body: { name: 'operator' } })).status, 400);
    });

    test('Origin: a foreign page may neither change state nor open the event stream', async () => {
      const login = await ptzd.request('POST', '/api/login', { body: operator });
      const cookie = `ptzd_session=${sessionOf(login)}`;
      const own = ptzd.origin;
      for (const origin of ['http://evil.example', 'null', own.replace('127.0.0.1', 'localhost'), own.replace('http:', 'https:')]) {
        const res = await ptzd.request('POST', '/api/cameras/3/stop', { headers: { Cookie: cookie, Origin: origin } });
        assert.equal(res.status, 403, origin);
        assert.match(res.json.error, /is not this page's own/);
        await assert.rejects(ptzd.events({ Cookie: cookie, Origin: origin }), (e) => e.status === 403, origin);
      }
      const foreignLogin = await ptzd.request('POST', '/api/login', { body: operator, headers: { Origin: 'http://evil.example' } });
      assert.equal(foreignLogin.status, 403);
      assert.equal((await ptzd.request('POST', '/api/cameras/3/stop', { headers: { Cookie: cookie, Origin: own } })).status, 200);
      const events = await ptzd.events({ Cookie: cookie, Origin: own });
      await events.next((m) => m.type === 'hello', 'hello from the own page');
      events.close();
      // A script without Origin needs credentials on the socket too.
      await assert.rejects(ptzd.events(), (e) => e.status === 401);
      const script = new DigestClient(ptzd, operator.name, operator.password);
      await script.learn('/api/events');
      const digested = await ptzd.events({ Authorization: script.authorization('GET', '/api/events') });
      await digested.next((m) => m.type === 'hello', 'hello with Digest');
      digested.close();
    });
  });

  test('no users: everything open on loopback, yet Origin is still checked', async () => {
    const ptzd = await Service.start({});
    try {
      const session = await ptzd.request('GET', '/api/session');
      assert.deepEqual([session.status, session.json], [200, { user: null, users_required: false, operator: '127.0.0.1', priority: 50 }]);
      assert.equal((await ptzd.request('POST', '/api/stop')).status, 200);
      assert.equal((await ptzd.request('POST', '/api/stop', { headers: { Origin: 'http://evil.example' } })).status, 403);
      await assert.rejects(ptzd.events({ Origin: 'http://evil.example' }), (e) => e.status === 403);
    } finally {
      await ptzd.stop();
    }
  });

  test('TLS with a certificate and a key: HTTPS, WSS and a Secure cookie', async (t) => {
    const ptzd = new Service({ users: [operator] });
    const certificate = path.join(ptzd.dir, 'cert.pem');
    const key = path.join(ptzd.dir, 'key.pem');
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
                                       '-keyout', key, '-out', certificate], { stdio: 'ignore' });
    if (made.status !== 0) {
      t.skip('openssl cannot make a certificate');
      return;
    }
    ptzd.options.tables = ['[tls]', `certificate = ${JSON.stringify(certificate)}`, `key = ${JSON.stringify(key)}`];
    try {
      await ptzd.plugLine();
      await ptzd.run();
      assert.match(ptzd.origin, /^https:/);
      const login = await ptzd.request('POST', '/api/login', { body: operator });
      assert.equal(login.status, 200);
      assert.match(headerValues(login, 'Set-Cookie')[0], /; Secure$/);
      const headers = { Cookie: `ptzd_session=${sessionOf(login)}`, Origin: ptzd.origin };
      assert.equal((await ptzd.request('GET', '/api/cameras', { headers })).status, 200);
      const events = await ptzd.events(headers);
      await events.next((m) => m.type === 'hello', 'hello over wss');
      events.close();
    } finally {
      await ptzd.stop();
    }
  });
});
