// The listener itself, over raw sockets where node:http would hide what is
// on the wire: IPv6 and listen lists, the Host a request names, strict
// framing, WebSocket frames the server must refuse, the connection caps, a
// body that never ends, failed logins that cost only their own answer,
// TLS versions and suites, and a prompt exit.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { DigestClient, Service, missingTools, openEvents, request, slow } from './service.mjs';

const skip = missingTools() || false;
if (skip) console.log(`# SKIP: ${skip}`);

const operator = { name: 'operator', password: 'change me' };
const isStop = (camera) => (b) => b[0] === camera && b[1] === 0 && b[2] === 0xff;

// host:port of an origin, as net.connect wants them.
// A certificate and its key for CN=name, in dir; nothing when openssl
// cannot make them.
function selfSigned(dir, name) {
  const certificate = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}.key`);
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${name}`,
                                     '-keyout', key, '-out', certificate], { stdio: 'ignore' });
  return made.status === 0 ? { certificate, key } : {};
}

function endpoint(origin) {
  const url = new URL(origin);
  return { host: url.hostname.replace(/^\[|\]$/g, ''), port: Number(url.port) };
}

// Writes text on a fresh connection; resolves to what came back by the
// time the server closed it (or timeoutMs passed).
function raw(origin, text, { timeoutMs = 3000 * slow, localAddress } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect({ ...endpoint(origin), localAddress });
    const chunks = [];
    const timer = setTimeout(() => socket.destroy(), timeoutMs);
    socket.on('data', (d) => chunks.push(d));
    socket.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks)); });
    socket.on('error', () => {});
    socket.write(text);
  });
}

// A keep-alive connection from localAddress that has completed one
// request; ask() sends another on it and resolves to its answer's head.
async function keptAlive(ptzd, localAddress) {
  const socket = net.connect({ ...endpoint(ptzd.origin), localAddress });
  socket.on('error', () => {});
  await new Promise((resolve) => socket.once('connect', resolve));
  const ask = () => new Promise((resolve) => {
    let text = '';
    const got = (d) => {
      text += d.toString();
      if (/\r\n\r\n/.test(text) && /\}\s*$/.test(text)) { socket.off('data', got); resolve(text); }
    };
    socket.on('data', got);
    socket.once('close', () => resolve(text));
    socket.write(`GET /api/cameras/3 HTTP/1.1\r\nHost: ${ptzd.host}\r\n\r\n`);
  });
  assert.match(await ask(), /^HTTP\/1\.1 200 /);
  return { socket, ask };
}

// A free TCP port on address.
function freePort(address) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, address, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const ipv6 = await new Promise((resolve) => {
  const server = net.createServer();
  server.once('error', () => resolve(false));
  server.listen(0, '::1', () => server.close(() => resolve(true)));
});

// A WebSocket opened by hand, to send frames no client library would.
async function handshake(origin) {
  const socket = net.connect(endpoint(origin));
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const key = crypto.randomBytes(16).toString('base64');
  socket.write(`GET /api/events HTTP/1.1\r\nHost: ${new URL(origin).host}\r\nUpgrade: websocket\r\n` +
               `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  let received = Buffer.alloc(0);
  socket.on('data', (d) => { received = Buffer.concat([received, d]); });
  const closed = new Promise((resolve) => socket.on('close', resolve));
  for (let i = 0; !received.includes('\r\n\r\n'); i++) {
    if (i > 300 * slow) throw new Error(`no handshake answer: ${received}`);
    await sleep(10);
  }
  assert.match(received.toString(), /^HTTP\/1\.1 101 /);
  return { socket, closed, received: () => received };
}

// A client's frame: masked unless said otherwise.
function frame(opcode, payload, { masked = true } = {}) {
  const length = payload.length;
  const head = length < 126 ? Buffer.from([0x80 | opcode, (masked ? 0x80 : 0) | length])
    : Buffer.from([0x80 | opcode, (masked ? 0x80 : 0) | 126, length >> 8, length & 0xff]);
  if (!masked) return Buffer.concat([head, payload]);
  const mask = crypto.randomBytes(4);
  return Buffer.concat([head, mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]);
}

// The code of the server's close frame in what a raw socket received.
function closeCode(bytes) {
  const at = bytes.lastIndexOf(Buffer.from([0x88]));
  return at >= 0 && bytes.length >= at + 4 ? bytes.readUInt16BE(at + 2) : null;
}

describe('listener', { skip }, () => {
  describe('on loopback without users', () => {
    let ptzd;
    before(async () => { ptzd = await Service.start({ top: ['server_names = ["camera.example"]'] }); });
    after(async () => ptzd && ptzd.stop());

    test('Host must name the box: a foreign name is 421 and nothing moves, over REST and the event stream', async () => {
      const { port } = endpoint(ptzd.origin);
      ptzd.line.skip();
      // A page that rebound its own name to 127.0.0.1: Host and Origin agree.
      for (const host of [`evil.example:${port}`, 'evil.example', `127.0.0.1.evil.example:${port}`, `127.0.0.1:${port + 1}`]) {
        const res = await ptzd.request('POST', '/api/cameras/3/move', {
          body: { direction: 'up' }, headers: { Host: host, Origin: `http://${host}` } });
        assert.equal(res.status, 421, host);
        assert.match(res.json.error, /does not name this server/);
        await assert.rejects(ptzd.events({ Host: host, Origin: `http://${host}` }), (e) => e.status === 421, host);
      }
      await ptzd.line.quiet(100 * slow);
      assert.deepEqual(ptzd.line.take(), [], 'a frame went out for a foreign Host');
      for (const host of [`127.0.0.1:${port}`, '127.0.0.1', `localhost:${port}`, `camera.example:${port}`, 'CAMERA.example']) {
        assert.equal((await ptzd.request('POST', '/api/cameras/3/stop', { headers: { Host: host } })).status, 200, host);
      }
      const events = await ptzd.events({ Host: `camera.example:${port}` });
      await events.next((m) => m.type === 'hello', 'hello under a server name');
      events.close();
    });

    test('strict framing: both lengths, a signed length and bare line feeds are 400, and nothing moves', async () => {
      const host = `Host: ${ptzd.host}`;
      const body = '{"direction":"up"}';
      await ptzd.line.quiet(50 * slow);  // the stops of the test before have all come in
      ptzd.line.skip();
      for (const [what, text] of [
        ['Content-Length and Transfer-Encoding', `POST /api/cameras/3/move HTTP/1.1\r\n${host}\r\nContent-Type: application/json\r\n` +
          `Content-Length: ${body.length}\r\nTransfer-Encoding: chunked\r\n\r\n${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`],
        ['Content-Length: +18', `POST /api/cameras/3/move HTTP/1.1\r\n${host}\r\nContent-Length: +${body.length}\r\n\r\n${body}`],
        ['bare LF', `POST /api/cameras/3/move HTTP/1.1\n${host}\nContent-Length: ${body.length}\n\n${body}`],
        ['bare LF in a header', `POST /api/cameras/3/move HTTP/1.1\r\n${host}\nContent-Length: ${body.length}\r\n\r\n${body}`],
      ]) {
        const answer = (await raw(ptzd.origin, text)).toString();
        assert.match(answer, /^HTTP\/1\.1 400 /, what);
        assert.match(answer, /Connection: close/, what);
      }
      await ptzd.line.quiet(100 * slow);
      assert.deepEqual(ptzd.line.take(), [], 'a malformed request moved the camera');
    });

    test('WebSocket: an unmasked client frame closes with 1002, a message over 4 KiB with 1009', async () => {
      const unmasked = await handshake(ptzd.origin);
      unmasked.socket.write(frame(1, Buffer.from('{"type":"ping"}'), { masked: false }));
      await unmasked.closed;
      assert.equal(closeCode(unmasked.received()), 1002);
      const large = await handshake(ptzd.origin);
      large.socket.write(frame(1, Buffer.alloc(5000, '[')));
      await large.closed;
      assert.equal(closeCode(large.received()), 1009);
      // A small one is answered.
      const events = await ptzd.events();
      events.socket.send('{"type":"ping"}');
      await events.next((m) => m.type === 'pong', 'pong');
      events.close();
    });

    test('a request piped in, the sending side shut at once, is still served: its stop goes out', async () => {
      const socket = net.connect(endpoint(ptzd.origin));
      const chunks = [];
      socket.on('data', (d) => chunks.push(d));
      const closed = new Promise((resolve) => socket.on('close', resolve));
      ptzd.line.skip();
      socket.end(`POST /api/cameras/3/stop HTTP/1.1\r\nHost: ${ptzd.host}\r\nContent-Length: 0\r\n\r\n`);
      await ptzd.line.next(isStop(3), 'the stop of a half-closed client');
      await Promise.race([closed, sleep(6000 * slow)]);
      assert.match(Buffer.concat(chunks).toString(), /^HTTP\/1\.1 200 /);
      socket.destroy();
    });

    test('a chunked body whose last chunk never comes: 408 at the request time, and nothing moved', async () => {
      const body = '{"direction":"up","lease_ms":500}';
      ptzd.line.skip();
      const answer = (await raw(ptzd.origin,
        `POST /api/cameras/3/move HTTP/1.1\r\nHost: ${ptzd.host}\r\nContent-Type: application/json\r\n` +
        `Transfer-Encoding: chunked\r\n\r\n${body.length.toString(16)}\r\n${body}\r\n`, { timeoutMs: 30000 * slow })).toString();
      assert.match(answer, /^HTTP\/1\.1 408 /);
      await ptzd.line.quiet(100 * slow);
      assert.deepEqual(ptzd.line.take(), [], 'the unfinished request moved the camera');
    });

    // A full listener lets a newcomer in by closing the connection that has
    // gone longest without completing a request: an operator's stop is
    // answered however the seats were taken, from another address or from
    // the attackers' own (a NAT, a shared jump host).
    const caps = [
      { name: '64 slow heads from the operator\'s own address', from: ['127.0.0.1'], each: 64, send: 'GET /api/cameras HTTP/1.1\r\n', operator: '127.0.0.1' },
      { name: '256 slow heads from four other addresses', from: ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'], each: 64, send: 'GET /api/cameras HTTP/1.1\r\n', operator: '127.0.0.6' },
      { name: '256 idle connections', from: ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'], each: 64, send: '', operator: '127.0.0.6' },
    ];
    for (const c of caps) {
      test(`connection caps, ${c.name}: the operator's stop is answered and goes out, an older connection is closed`, async () => {
        const held = [];
        let closed = 0;
        try {
          // One connection that has completed a request: it outranks the rest.
          const kept = await keptAlive(ptzd, c.from[0]);
          for (const address of c.from) {
            for (let i = address === c.from[0] ? 1 : 0; i < c.each; i++) {
              const socket = net.connect({ ...endpoint(ptzd.origin), localAddress: address });
              socket.on('error', () => {});
              socket.on('close', () => { closed += 1; });
              held.push(socket);
              await new Promise((resolve) => socket.once('connect', resolve));
              if (c.send) socket.write(c.send);  // headers that never end
            }
          }
          ptzd.line.skip();
          const answer = await raw(ptzd.origin,
            `POST /api/cameras/3/stop HTTP/1.1\r\nHost: ${ptzd.host}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`,
            { localAddress: c.operator });
          assert.match(answer.toString(), /^HTTP\/1\.1 200 /, 'the operator was shut out');
          await ptzd.line.next(isStop(3), 'the operator\'s stop');
          assert.ok(closed >= 1, 'no connection was closed for the newcomer');
          const again = await kept.ask();
          assert.match(again, /^HTTP\/1\.1 200 /, 'the connection that had completed a request was closed first');
          kept.socket.destroy();
        } finally {
          for (const socket of held) socket.destroy();
        }
        await sleep(100 * slow);
        assert.equal((await ptzd.request('GET', '/api/cameras')).status, 200, 'the seats came back');
      });
    }

    test('a request head must come whole within seconds of its first byte, however slowly it trickles: 408', async () => {
      const socket = net.connect(endpoint(ptzd.origin));
      const chunks = [];
      socket.on('data', (d) => chunks.push(d));
      socket.on('error', () => {});
      let open = true;
      const closed = new Promise((resolve) => socket.on('close', () => { open = false; resolve(); }));
      await new Promise((resolve) => socket.once('connect', resolve));
      socket.write(`GET /api/cameras HTTP/1.1\r\nHost: ${ptzd.host}\r\n`);
      // A header every 500 ms for 9 s: three times what a head may take,
      // and within the time a whole request may take.
      for (let i = 0; i < 18 && open; i++) {
        await sleep(500);
        if (open) socket.write(`X-Slow-${i}: ${i}\r\n`);
      }
      assert.equal(open, false, 'a head that trickled for 9 s was still read');
      await closed;
      assert.match(Buffer.concat(chunks).toString(), /^HTTP\/1\.1 408 /);
    });
  });

  describe('IPv6', { skip: !ipv6 && 'no IPv6 on loopback' }, () => {
    test('[::1]: REST, the event stream and a move over IPv6', async () => {
      const ptzd = await Service.start({ listen: '[::1]:0' });
      try {
        assert.match(ptzd.origin, /^http:\/\/\[::1\]:\d+$/);
        const events = await ptzd.events();
        await events.next((m) => m.type === 'hello', 'hello over IPv6');
        ptzd.line.skip();
        assert.equal((await ptzd.request('POST', '/api/cameras/3/move', { body: { direction: 'up', lease_ms: 200 } })).status, 200);
        await ptzd.line.next((b) => b[0] === 3 && b[1] !== 0, 'the move');
        await events.next((m) => m.type === 'frame', 'the frame on the stream');
        events.close();
        await ptzd.line.next(isStop(3), 'the stop when the lease ends');
      } finally {
        await ptzd.stop();
      }
    });

    test('a list of addresses: IPv4 and IPv6 loopback both served', async () => {
      const port = await freePort('::1');
      const ptzd = await Service.start({ listen: ['127.0.0.1:0', `[::1]:${port}`] });
      try {
        assert.equal((await ptzd.request('GET', '/api/cameras')).status, 200);
        assert.equal((await request(`http://[::1]:${port}`, 'GET', '/api/cameras')).status, 200);
        const events = await openEvents(`ws://[::1]:${port}/api/events`);
        await events.next((m) => m.type === 'hello', 'hello on the second address');
        events.close();
      } finally {
        await ptzd.stop();
      }
    });

    test('[::] serves IPv4 and IPv6, and needs users', async () => {
      const ptzd = await Service.start({ listen: '[::]:0', users: [operator] });
      try {
        const { port } = endpoint(ptzd.origin);
        for (const origin of [`http://127.0.0.1:${port}`, `http://[::1]:${port}`]) {
          const script = new DigestClient({ request: (m, t, o) => request(origin, m, t, o) }, operator.name, operator.password);
          await script.learn();
          assert.equal((await script.request('GET', '/api/cameras')).status, 200, origin);
        }
      } finally {
        await ptzd.stop();
      }
    });
  });

  describe('with a user', () => {
    let ptzd;
    before(async () => {
      ptzd = await Service.start({ users: [operator, { name: 'viewer', password: 'look only' }] });
    });
    after(async () => ptzd && ptzd.stop());

    test('failed logins from the same address never hold up the operator\'s Digest stops', async () => {
      const script = new DigestClient(ptzd, operator.name, operator.password);
      await script.learn();
      const wrong = new DigestClient(ptzd, operator.name, 'guess');
      await wrong.learn();
      for (let round = 0; round < 5; round++) {
        const order = [];
        // A failure waiting for its (late) answer, then the operator's stop.
        const failed = Promise.all([
          ptzd.request('POST', '/api/login', { body: { name: 'operator', password: `guess ${round}` } }),
          wrong.request('GET', '/api/cameras'),
        ]).then((answers) => { order.push('failures'); return answers; });
        await sleep(30 * slow);
        ptzd.line.skip();
        const stopped = await script.request('POST', '/api/cameras/3/stop');
        order.push('stop');
        assert.equal(stopped.status, 200, stopped.text);
        await ptzd.line.next(isStop(3), `the stop of round ${round}`);
        const [login, digest] = await failed;
        assert.deepEqual([login.status, digest.status], [401, 401]);
        assert.deepEqual(order, ['stop', 'failures'], 'the stop waited for the failures');
        await wrong.learn();
      }
      // A name that is no user's goes into the log as unknown, not as typed.
      const typo = new DigestClient(ptzd, 'MyS3cretPassw0rd', 'x');
      await typo.learn();
      assert.equal((await typo.request('GET', '/api/cameras')).status, 401);
      assert.equal((await ptzd.request('POST', '/api/login', { body: { name: 'Hunter2Secret', password: 'x' } })).status, 401);
      assert.doesNotMatch(ptzd.stderr(), /MyS3cretPassw0rd|Hunter2Secret/);
      assert.match(ptzd.stderr(), /wrong Digest credentials from 127\.0\.0\.1: unknown user/);
      assert.match(ptzd.stderr(), /failed login from 127\.0\.0\.1: unknown user/);
      // A wrong password once the address is forgiven (while it is held
      // off, a login is refused unchecked): the audit names the user.
      await sleep(5000 * slow);
      assert.equal((await ptzd.request('POST', '/api/login', { body: { name: 'operator', password: 'wrong' } })).status, 401);
      assert.match(ptzd.stderr(), /failed login of user "operator" from 127\.0\.0\.1: wrong password/);
      await sleep(5000 * slow);  // forgiven enough for the next test's logins
    });

    test('a flood of challenges from another address leaves the operator\'s Digest nonce good', async () => {
      const script = new DigestClient(ptzd, operator.name, operator.password);
      await script.learn();
      assert.equal((await script.request('GET', '/api/cameras')).status, 200);
      // 2,200 unauthenticated requests, pipelined on one connection: 4,400 nonces.
      const flood = 2200;
      const socket = net.connect({ ...endpoint(ptzd.origin), localAddress: '127.0.0.2' });
      socket.on('error', () => {});
      let answered = 0;
      let tail = '';
      const done = new Promise((resolve) => {
        socket.on('data', (d) => {
          const text = tail + d;
          answered += text.split('HTTP/1.1 401 ').length - 1;
          tail = text.slice(-16);
          if (answered >= flood) resolve();
        });
        socket.on('close', resolve);
      });
      socket.write(`GET /api/cameras HTTP/1.1\r\nHost: ${ptzd.host}\r\n\r\n`.repeat(flood));
      await done;
      socket.destroy();
      assert.equal(answered, flood, 'every request of the flood answered');
      const res = await script.request('GET', '/api/cameras');
      assert.equal(res.status, 200, 'the nonce went stale under the flood');
    });

    test('another user\'s logins never end the operator\'s session; each user keeps 16', async () => {
      const cookieOf = (res) => res.headers['set-cookie'][0].split(';')[0];
      const login = async (user) => {
        for (;;) {
          const res = await ptzd.request('POST', '/api/login', { body: user });
          if (res.status === 200) return cookieOf(res);
          assert.match(res.json.error, /wait a moment/);
          await sleep(500);
        }
      };
      const mine = await login(operator);
      assert.match(ptzd.stderr(), /login of user "operator" from 127\.0\.0\.1/);
      const viewer = { name: 'viewer', password: 'look only' };
      const first = await login(viewer);
      for (let i = 0; i < 20; i++) await login(viewer);
      assert.equal((await ptzd.request('GET', '/api/session', { headers: { Cookie: mine } })).status, 200);
      assert.equal((await ptzd.request('GET', '/api/session', { headers: { Cookie: first } })).status, 401);
      assert.match(ptzd.stderr(), /the session of user "viewer" ended: the user's oldest/);
    });
  });

  test('TLS: 1.0 and 1.1 refused, 1.2 with AEAD ECDHE suites only, 1.3, HSTS, and plain HTTP told off', async (t) => {
    if (spawnSync('sh', ['-c', 'command -v openssl']).status !== 0) { t.skip('openssl not found'); return; }
    const ptzd = new Service({});
    const certificate = path.join(ptzd.dir, 'cert.pem');
    const key = path.join(ptzd.dir, 'key.pem');
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
                                       '-keyout', key, '-out', certificate], { stdio: 'ignore' });
    if (made.status !== 0) { t.skip('openssl cannot make a certificate'); return; }
    ptzd.options.tables = ['[tls]', `certificate = ${JSON.stringify(certificate)}`, `key = ${JSON.stringify(key)}`];
    try {
      await ptzd.plugLine();
      await ptzd.run();
      const client = (...args) => spawnSync('openssl', ['s_client', '-connect', ptzd.host, ...args],
                                            { input: '', encoding: 'utf8', timeout: 20000 * slow });
      const negotiated = (r) => /Cipher is (\S+)/.exec(r.stdout)?.[1];
      for (const version of ['-tls1', '-tls1_1']) {
        const r = client(version, '-cipher', 'DEFAULT@SECLEVEL=0');
        assert.ok(!negotiated(r) || negotiated(r) === '(NONE)', `${version} was accepted: ${r.stdout}`);
      }
      const allowed = new Set(['ECDHE-ECDSA-AES256-GCM-SHA384', 'ECDHE-RSA-AES256-GCM-SHA384', 'ECDHE-ECDSA-CHACHA20-POLY1305',
                               'ECDHE-RSA-CHACHA20-POLY1305', 'ECDHE-ECDSA-AES128-GCM-SHA256', 'ECDHE-RSA-AES128-GCM-SHA256']);
      const suites = spawnSync('openssl', ['ciphers', 'ALL:@SECLEVEL=0'], { encoding: 'utf8' }).stdout.trim().split(':');
      const accepted = [];
      for (const suite of suites.filter((s) => !s.startsWith('TLS_'))) {
        const got = negotiated(client('-tls1_2', '-cipher', `${suite}:@SECLEVEL=0`));
        if (got && got !== '(NONE)') accepted.push(got);
      }
      assert.ok(accepted.length > 0, 'no TLS 1.2 suite at all');
      for (const suite of accepted) assert.ok(allowed.has(suite), `TLS 1.2 offers ${suite}`);
      // The server's order: its first choice, whatever the client prefers.
      assert.equal(negotiated(client('-tls1_2', '-cipher', 'ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384')),
                   'ECDHE-RSA-AES256-GCM-SHA384');
      assert.match(client('-tls1_3').stdout, /TLSv1\.3/);
      const res = await ptzd.request('GET', '/api/cameras');
      assert.equal(res.status, 200);
      assert.match(res.headers['strict-transport-security'], /max-age=\d+/);
      const plain = (await raw(ptzd.origin.replace('https:', 'http:'), `GET /api/cameras HTTP/1.1\r\nHost: ${ptzd.host}\r\n\r\n`)).toString();
      assert.match(plain, /^HTTP\/1\.1 400 /);
      assert.match(plain, /speaks HTTPS/);
    } finally {
      await ptzd.stop();
    }
  });

  test('two listeners: listen plain, a [[listener]] with its own certificate, each answering as it is', async (t) => {
    if (spawnSync('sh', ['-c', 'command -v openssl']).status !== 0) { t.skip('openssl not found'); return; }
    const ptzd = new Service({});
    const { certificate, key } = selfSigned(ptzd.dir, 'second-listener');
    if (!certificate) { t.skip('openssl cannot make a certificate'); return; }
    ptzd.options.tables = ['[[listener]]', 'address = "127.0.0.1:0"', '[listener.tls]',
                           `certificate = ${JSON.stringify(certificate)}`, `key = ${JSON.stringify(key)}`];
    try {
      await ptzd.plugLine();
      await ptzd.run();
      assert.match(ptzd.origin, /^http:/);
      let second;
      for (const until = Date.now() + 5000 * slow; !second && Date.now() < until; await sleep(10)) {
        second = /also listening on (https:\/\/127\.0\.0\.1:[0-9]+)/.exec(ptzd.stderr())?.[1];
      }
      assert.ok(second, ptzd.stderr());
      const plain = await ptzd.request('GET', '/api/cameras');
      assert.equal(plain.status, 200);
      assert.equal(plain.headers['strict-transport-security'], undefined);
      const secure = await request(second, 'GET', '/api/cameras');
      assert.equal(secure.status, 200);
      assert.match(secure.headers['strict-transport-security'], /max-age=\d+/);
      const host = second.replace('https://', '');
      const shown = spawnSync('openssl', ['s_client', '-connect', host], { input: '', encoding: 'utf8', timeout: 20000 * slow });
      assert.match(shown.stdout, /subject=.*CN ?= ?second-listener/);
      const told = (await raw(second.replace('https:', 'http:'), `GET /api/cameras HTTP/1.1\r\nHost: ${host}\r\n\r\n`)).toString();
      assert.match(told, /^HTTP\/1\.1 400 /);
      assert.match(told, /speaks HTTPS/);
    } finally {
      await ptzd.stop();
    }
  });

  test('SIGTERM with connections, a pending body and an event stream open: ptzd exits promptly', async () => {
    const ptzd = await Service.start({});
    const held = [];
    try {
      const events = await ptzd.events();
      await events.next((m) => m.type === 'hello', 'hello');
      for (let i = 0; i < 20; i++) {
        const socket = net.connect(endpoint(ptzd.origin));
        socket.on('error', () => {});
        socket.write(i % 2 ? `POST /api/stop HTTP/1.1\r\nHost: ${ptzd.host}\r\nContent-Length: 10\r\n\r\n{` : 'GET /api');
        held.push(socket);
      }
      await sleep(100 * slow);
      const asked = Date.now();
      const { code } = await ptzd.signal('SIGTERM');
      assert.equal(code, 0);
      assert.ok(Date.now() - asked < 2000 * slow, `exit took ${Date.now() - asked} ms`);
    } finally {
      for (const socket of held) socket.destroy();
      await ptzd.stop();
    }
  });
});
