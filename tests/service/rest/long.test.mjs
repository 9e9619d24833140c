// Requests that wait long (a recorder's PullMessages, a picture from an
// encoder that does not answer) run beside the workers, never on them: an
// operator's stop goes out however many of them wait, and ptzd's exit ends
// them at once.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { same, slow, startPtzd } from '../ptzd.mjs';


const soap = (body) => '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header/><s:Body>' +
  body + '</s:Body></s:Envelope>';
const tev = 'xmlns="http://www.onvif.org/ver10/events/wsdl"';

async function post(url, body, type = 'application/soap+xml') {
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': type }, body });
  return { status: res.status, text: await res.text() };
}

test('PullMessages and pictures that wait never hold up a stop, and the exit ends them', async () => {
  // An encoder that takes every connection and never answers.
  const silent = http.createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const encoder = `http://127.0.0.1:${silent.address().port}/snap.jpg`;
  const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate', snapshot_uri: encoder }] });
  const waiting = [];
  try {
    for (let i = 0; i < 4; i++) {
      const created = await post(`${ptzd.origin}/onvif/event_service`, soap(`<CreatePullPointSubscription ${tev}/>`));
      assert.equal(created.status, 200, created.text);
      const address = /<[^>]*Address>([^<]+)<\//.exec(created.text)[1];
      const path = new URL(address).pathname;
      // The properties' first values come at once; the next pull waits.
      const first = await post(`${ptzd.origin}${path}`,
        soap(`<PullMessages ${tev}><Timeout>PT0S</Timeout><MessageLimit>100</MessageLimit></PullMessages>`));
      assert.equal(first.status, 200, first.text);
      waiting.push(post(`${ptzd.origin}${path}`,
        soap(`<PullMessages ${tev}><Timeout>PT10S</Timeout><MessageLimit>10</MessageLimit></PullMessages>`))
        .catch(() => null));
    }
    for (let i = 0; i < 4; i++) {
      waiting.push(fetch(`${ptzd.origin}/api/cameras/3/snapshot?${i}`).then((r) => r.status).catch(() => null));
    }
    await sleep(300 * slow);  // every one of them waits by now
    ptzd.line.skip();
    const asked = Date.now();
    const moved = await post(`${ptzd.origin}/api/cameras/3/move`, JSON.stringify({ direction: 'up', lease_ms: 5000 }),
      'application/json');
    assert.equal(moved.status, 200, moved.text);
    const stopped = await post(`${ptzd.origin}/api/cameras/3/stop`, '', 'application/json');
    assert.equal(stopped.status, 200, stopped.text);
    await ptzd.line.next(same([0x03, 0x00, 0xFF]), 'the stop', 2000 * slow);
    assert.ok(Date.now() - asked < 1000 * slow, `the move and stop took ${Date.now() - asked} ms`);

    const signalled = Date.now();
    process.kill(ptzd.pid, 'SIGTERM');
    const exit = await ptzd.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, ptzd.stderr());
    assert.ok(Date.now() - signalled < 3000 * slow, `the exit took ${Date.now() - signalled} ms`);
  } finally {
    await ptzd.stop();
    await Promise.all(waiting);
    silent.closeAllConnections();
    silent.close();
  }
});

// A POST from localAddress; resolves to its status, type and body.
function postFrom(localAddress, url, body, type = 'application/soap+xml') {
  return new Promise((resolve) => {
    const req = http.request(url, { method: 'POST', localAddress, headers: { 'content-type': type } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], text }));
    });
    req.on('error', () => resolve(null));
    req.end(body);
  });
}

function getFrom(localAddress, url) {
  return new Promise((resolve) => {
    const req = http.get(url, { localAddress }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], text }));
    });
    req.on('error', () => resolve(null));
  });
}

test('one address cannot take every long wait: past its share a SOAP fault or a JSON error, others still served', async () => {
  const silent = http.createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate', snapshot_uri: `http://127.0.0.1:${silent.address().port}/snap.jpg` }] });
  const waiting = [];
  try {
    const paths = [];
    // Subscriptions from four addresses (each has a share of those too),
    // pulled from one.
    for (let i = 0; i < 14; i++) {
      const created = await postFrom(`127.0.0.${10 + (i % 4)}`, `${ptzd.origin}/onvif/event_service`,
        soap(`<CreatePullPointSubscription ${tev}/>`));
      assert.equal(created.status, 200, created.text);
      const path = new URL(/<[^>]*Address>([^<]+)<\//.exec(created.text)[1]).pathname;
      await post(`${ptzd.origin}${path}`, soap(`<PullMessages ${tev}><Timeout>PT0S</Timeout><MessageLimit>100</MessageLimit></PullMessages>`));
      paths.push(path);
    }
    const pull = (path, timeout = 'PT10S') => soap(`<PullMessages ${tev}><Timeout>${timeout}</Timeout><MessageLimit>10</MessageLimit></PullMessages>`);
    // 127.0.0.1's share: 12 PullMessages and 4 pictures that wait.
    for (let i = 0; i < 12; i++) waiting.push(postFrom('127.0.0.1', `${ptzd.origin}${paths[i]}`, pull(paths[i])));
    for (let i = 0; i < 4; i++) waiting.push(getFrom('127.0.0.1', `${ptzd.origin}/api/cameras/3/snapshot?${i}`));
    await sleep(300 * slow);
    const soapRefused = await postFrom('127.0.0.1', `${ptzd.origin}${paths[12]}`, pull(paths[12]));
    assert.equal(soapRefused.status, 503, soapRefused.text);
    assert.match(soapRefused.type, /application\/soap\+xml/);
    assert.match(soapRefused.text, /Fault[^]*too many long requests at once from 127\.0\.0\.1/);
    const jsonRefused = await getFrom('127.0.0.1', `${ptzd.origin}/api/cameras/3/snapshot?more`);
    assert.equal(jsonRefused.status, 503);
    assert.match(JSON.parse(jsonRefused.text).error, /too many long requests at once from 127\.0\.0\.1/);
    // Another address waits as asked; commands from the full one go on.
    const other = await postFrom('127.0.0.2', `${ptzd.origin}${paths[13]}`, pull(paths[13], 'PT0.2S'));
    assert.equal(other.status, 200, other.text);
    const stopped = await postFrom('127.0.0.1', `${ptzd.origin}/api/cameras/3/stop`, '', 'application/json');
    assert.equal(stopped.status, 200, stopped.text);
  } finally {
    await ptzd.stop();
    await Promise.all(waiting);
    silent.closeAllConnections();
    silent.close();
  }
});

test('a PullPoint subscription lives through a SIGHUP: its messages are pulled after it as before', async () => {
  const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }] });
  try {
    const created = await post(`${ptzd.origin}/onvif/event_service`, soap(`<CreatePullPointSubscription ${tev}/>`));
    assert.equal(created.status, 200, created.text);
    const path = new URL(/<[^>]*Address>([^<]+)<\//.exec(created.text)[1]).pathname;
    const pull = () => post(`${ptzd.origin}${path}`,
      soap(`<PullMessages ${tev}><Timeout>PT0S</Timeout><MessageLimit>100</MessageLimit></PullMessages>`));
    assert.equal((await pull()).status, 200);
    process.kill(ptzd.pid, 'SIGHUP');
    for (let i = 0; !/ptzd\.toml read again/.test(ptzd.stderr()); i++) {
      assert.ok(i < 500 * slow, `no reload:\n${ptzd.stderr()}`);
      await sleep(20);
    }
    // A move after the reload is a message of the subscription made before it.
    await fetch(`${ptzd.origin}/api/cameras/3/move`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ direction: 'up', duration_ms: 50 }),
    });
    const after = await pull();
    assert.equal(after.status, 200, after.text);
    assert.match(after.text, /PullMessagesResponse/);
    assert.match(after.text, /MoveStatus\/PanTilt/);
  } finally {
    await ptzd.stop();
  }
});
