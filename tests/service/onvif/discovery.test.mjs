// WS-Discovery: Hello when ptzd starts, ProbeMatches for the client's
// Probe, Bye when it stops. Run inside a network namespace of its own
// (netns.sh), so the multicast stays on its loopback.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { test } from 'node:test';

import { startPtzd } from '../ptzd.mjs';
import { call, Discovery } from './client.mjs';

// Everything multicast to the discovery group on loopback.
function listenToGroup() {
  const heard = [];
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  return new Promise((resolve) => {
    socket.bind(3702, () => {
      socket.addMembership('239.255.255.250', '127.0.0.1');
      socket.on('message', (message) => heard.push(message.toString()));
      resolve({ heard, close: () => socket.close() });
    });
  });
}

const until = async (what, ok) => {
  for (let i = 0; i < 250 && !ok(); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(ok(), what);
};

test('without users, nothing is announced or answered', async () => {
  const group = await listenToGroup();
  let ptzd;
  try {
    ptzd = await startPtzd({});
    const found = await call(Discovery, 'probe', { timeout: 1000, resolve: false });
    assert.equal(found.length, 0);
    assert.ok(!group.heard.some((m) => m.includes('/discovery/Hello')), 'no Hello');
    assert.match(ptzd.stderr(), /discovery: off without users/);
  } finally {
    await ptzd?.stop();
    group.close();
  }
});

test('Hello, a Probe found and answered, Bye', async () => {
  const group = await listenToGroup();
  let ptzd;
  try {
    // Discovery runs only where users are configured.
    ptzd = await startPtzd({ extra: ['[onvif]', 'location = "Gate house"'],
                             users: [{ name: 'operator', password: 'change me' }] });
    const device = `http://127.0.0.1:${ptzd.port}/onvif/device_service`;
    await until('Hello on start', () => group.heard.some((m) => m.includes('/discovery/Hello')));
    const hello = group.heard.find((m) => m.includes('/discovery/Hello'));
    assert.match(hello, new RegExp(`<d:XAddrs>${device}</d:XAddrs>`));

    const found = await call(Discovery, 'probe', { timeout: 2000, resolve: false });
    assert.equal(found.length, 1, 'one device answers');
    const match = found[0].probeMatches.probeMatch;
    assert.equal(match.XAddrs, device);
    assert.match(match.types, /NetworkVideoTransmitter/);
    assert.match(match.types, /Device/);
    assert.match(match.scopes, /onvif:\/\/www\.onvif\.org\/type\/ptz/);
    assert.match(match.scopes, /onvif:\/\/www\.onvif\.org\/location\/Gate%20house/);
    assert.match(match.endpointReference.address, /^urn:uuid:/);
    await ptzd.stop();
    ptzd = null;
    await until('Bye on stop', () => group.heard.some((m) => m.includes('/discovery/Bye')));
  } finally {
    await ptzd?.stop();
    group.close();
  }
});
