// What waits and what an answer means, end to end over HTTP: an operator's
// stop all is never behind other clients' requests on their way to the
// line, and the event stream carries no message that is not one.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';

import { Service, missingTools, slow } from './service.mjs';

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
  const send = (method, path, body = '') => new Promise((resolve) => {
    waiting = resolve;
    socket.write(`${method} ${path} HTTP/1.1\r\nHost: ${ptzd.host}\r\nContent-Type: application/json\r\n` +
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
