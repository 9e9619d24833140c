// What waits and what an answer means, end to end over HTTP: an operator's
// stop all is never behind other clients' requests on their way to the
// line, and the event stream carries no message that is not one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';

import { Service, missingTools, slow } from './service.mjs';
import { setTimeout as sleep } from 'node:timers/promises';

const skip = missingTools() || false;
if (skip) console.log(`# SKIP: ${skip}`);

const cameras = [1, 2, 3, 4, 5, 6, 7, 8].map((address) => ({ address, name: `Camera ${address}` }));
const isStop = (b) => b[1] === 0x00 && b[2] === 0xff;

function endpoint(origin) {
  const url = new URL(origin);
  return { host: url.hostname, port: Number(url.port) };
}

// A keep-alive connection; send() writes a request and resolves to the
// status of its answer.
async function client(ptzd) {
  const socket = net.connect(endpoint(ptzd.origin));
  socket.on('error', () => {});
  await new Promise((resolve) => socket.once('connect', resolve));
  let text = '';
  let waiting = null;
  socket.on('data', (d) => {
    text += d.toString();
    const head = /^HTTP\/1\.1 (\d+)[^]*?\r\nContent-Length: (\d+)\r\n[^]*?\r\n\r\n/.exec(text);
    if (!head || text.length < head[0].length + Number(head[2])) return;
    text = text.slice(head[0].length + Number(head[2]));
    const wake = waiting;
    waiting = null;
    wake?.(Number(head[1]));
  });
  const send = (method, path, body = '', type = 'application/json') => new Promise((resolve) => {
    waiting = resolve;
    socket.write(`${method} ${path} HTTP/1.1\r\nHost: ${ptzd.host}\r\nContent-Type: ${type}\r\n` +
                 `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  });
  return { socket, send };
}

describe('a stop never waits behind other requests', { skip }, () => {
  let ptzd;
  before(async () => { ptzd = await Service.start({ cameras }); });
  after(async () => { await ptzd?.stop(); });

  // Movers change direction on every camera; the line takes 320 frames a
  // second, so their moves queue. A stop all sent right behind them gets
  // its frames out before theirs: at most the few the line took while it
  // was on its way, however many movers there are.
  for (const movers of [30, 60]) {
    test(`stop all behind ${movers} moves: its stops go out before the moves that wait`, async () => {
      const clients = await Promise.all(Array.from({ length: movers }, () => client(ptzd)));
      const operator = await client(ptzd);
      try {
        await ptzd.line.quiet(50 * slow);
        ptzd.line.skip();
        const moved = clients.map((c, i) => c.send('POST', `/api/cameras/${1 + (i % 8)}/move`,
          JSON.stringify({ direction: ['up', 'down', 'left', 'right'][Math.floor(i / 8) % 4], lease_ms: 10000 })));
        const stopped = await operator.send('POST', '/api/stop');
        assert.equal(stopped, 200);
        await Promise.all(moved);
        await ptzd.line.quiet(100 * slow);
        const frames = ptzd.line.take().map((f) => f.bytes);
        const first = frames.findIndex(isStop);
        assert.ok(first >= 0, 'no stop on the line');
        const before = frames.slice(0, first).length;
        console.log(`# ${before} of ${movers} moves before the stop all`);
        assert.ok(before <= movers / 3, `${before} of ${movers} moves went out before the stop all`);
        const stops = frames.slice(first, first + 8);
        assert.deepEqual(stops.map((b) => b[0]).sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8],
          `the stop all's frames came apart: ${JSON.stringify(stops)}`);
      } finally {
        for (const c of [...clients, operator]) c.socket.destroy();
        await ptzd.request('POST', '/api/stop');
      }
    });
  }

  test('every message on the event stream is one: a preset stored sends no empty one', async () => {
    const socket = new WebSocket(`${ptzd.origin.replace(/^http/, 'ws')}/api/events`);
    const messages = [];
    socket.on('message', (data) => messages.push(data.toString()));
    await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
    try {
      for (const [method, path, body] of [['PUT', '/api/cameras/3/presets/2', { name: 'Door' }],
        ['POST', '/api/cameras/3/presets/2/store', undefined], ['DELETE', '/api/cameras/3/presets/2', undefined]]) {
        assert.equal((await ptzd.request(method, path, { body })).status, 200, `${method} ${path}`);
      }
      await ptzd.line.quiet(100 * slow);
      await ptzd.request('GET', '/api/cameras');
      const empty = messages.filter((m) => m.length === 0).length;
      assert.equal(empty, 0, `${empty} empty messages among ${messages.length}`);
      for (const m of messages) assert.doesNotThrow(() => JSON.parse(m), m);
    } finally {
      socket.terminate();
    }
  });
});

// Tours, park and schedules ask the camera's control on its line, behind
// the commands that wait there. That check is handed to the line like any
// other command: while north's queue is long, a request for south (a stop)
// is answered at once, before north's check has come back.
describe('a tour, park or schedule command never holds another line\'s request', { skip }, () => {
  // One mover per camera: no move replaces another, so north's queue
  // holds one move of each, about 190 ms of the line's time.
  const north = Array.from({ length: 60 }, (_, i) => ({ address: i + 1, name: `Camera ${i + 1}` }));
  let ptzd;
  before(async () => {
    ptzd = new Service({ cameras: north });
    await ptzd.plugLine();
    const module = JSON.stringify(process.env.DORVA_MODULE);
    ptzd.config = path.join(ptzd.dir, 'ptzd.toml');
    fs.mkdirSync(path.join(ptzd.dir, 'state'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(ptzd.config, [
      'listen = "127.0.0.1:0"', `state_dir = ${JSON.stringify(path.join(ptzd.dir, 'state'))}`,
      '[[line]]', 'name = "north"', `port = ${JSON.stringify(ptzd.device)}`, `module = ${module}`,
      ...north.flatMap((c) => ['[[line.camera]]', `address = ${c.address}`, `name = "${c.name}"`]),
      '[[line]]', 'name = "south"', 'port = "virtual"', `module = ${module}`,
      '[[line.camera]]', 'address = 1', 'name = "Dock"',
    ].join('\n') + '\n', { mode: 0o600 });
    await ptzd.run();
    const tour = await ptzd.request('PUT', '/api/cameras/north:1/tours/yard', { body: { steps: [{ preset: 1, dwell_s: 5 }] } });
    assert.equal(tour.status, 200, tour.text);
  });
  after(async () => { await ptzd?.stop(); });

  for (const [what, method, target, body, type] of [
    ['a tour started', 'POST', '/api/cameras/north:1/tours/yard/start', ''],
    ['park set', 'PUT', '/api/cameras/north:1/park', JSON.stringify({ after_s: 3600 })],
    ['schedules set', 'PUT', '/api/cameras/north:1/schedules', JSON.stringify({ schedules: [] })],
    ['an ONVIF preset tour started', 'POST', '/onvif/ptz_service',
      '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>' +
      '<m:OperatePresetTour xmlns:m="http://www.onvif.org/ver20/ptz/wsdl"><m:ProfileToken>profile-north-1</m:ProfileToken>' +
      '<m:PresetTourToken>yard</m:PresetTourToken><m:Operation>Start</m:Operation></m:OperatePresetTour></s:Body></s:Envelope>',
      'application/soap+xml'],
  ]) {
    test(`${what} while north's queue is long: south's stop is answered first`, async () => {
      const clients = await Promise.all(north.map(() => client(ptzd)));
      const asker = await client(ptzd);
      const operator = await client(ptzd);
      let storming = true;
      try {
        // Each mover sends its next move once the last is answered, so
        // north's queue stays long for as long as the storm lasts.
        const storm = clients.map(async (c, i) => {
          for (let n = 0; storming; n++) {
            await c.send('POST', `/api/cameras/north:${i + 1}/move`,
              JSON.stringify({ direction: n % 2 ? 'up' : 'down', lease_ms: 10000 }));
          }
        });
        const seen = ptzd.line.frames.length;
        for (let i = 0; i < 2000 * slow && ptzd.line.frames.length < seen + 2 * north.length; i++) await sleep(5);
        const order = [];
        const asked = asker.send(method, target, body, type).then((status) => { order.push('north'); return status; });
        // On its way once the watch's request is in ptzd's hands.
        await sleep(20);
        const stopped = operator.send('POST', '/api/cameras/south:1/stop').then((status) => { order.push('south'); return status; });
        assert.equal(await stopped, 200);
        assert.equal(await asked, 200);
        storming = false;
        await Promise.all(storm);
        assert.deepEqual(order, ['south', 'north'], `${what} on north held south's stop until its answer`);
      } finally {
        storming = false;
        for (const c of [...clients, asker, operator]) c.socket.destroy();
        await ptzd.request('POST', '/api/stop');
        await ptzd.request('POST', '/api/cameras/north:1/tours/yard/stop');
      }
    });
  }
});
