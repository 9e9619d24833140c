// ptzd's ONVIF bridge driven by the npm `onvif` client, as a recorder
// written in Node drives it, with the line a pty the test reads.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { hex, same, startPtzd } from '../ptzd.mjs';
import { call, connect, frames } from './client.mjs';

const user = { name: 'operator', password: 'change me' };
let ptzd;

before(async () => {
  ptzd = await startPtzd({
    cameras: [{ address: 3, name: 'Gate', stream_uri: 'rtsp://192.0.2.10/ch1', home_preset: 1 }],
    users: [user],
    extra: ['[onvif]', 'discovery = false'],
  });
});
after(async () => { await ptzd?.stop(); });

test('connect, profiles, and a ContinuousMove that ends in a stop after its Timeout', async () => {
  const cam = await connect(ptzd, user.name, user.password);
  const profiles = await call(cam, 'getProfiles');
  assert.equal(profiles.length, 1);
  assert.equal(profiles[0].$.token, 'profile3');
  assert.equal(profiles[0].name, 'Gate');
  assert.equal(profiles[0].PTZConfiguration.$.token, 'ptz3');
  // Read from RateControl, which clients take for granted.
  assert.equal(cam.activeSource?.fps, 25);
  assert.equal(cam.activeSource?.encoding, 'H264');
  const uri = await call(cam, 'getStreamUri', { protocol: 'RTSP' });
  assert.equal(uri.uri, 'rtsp://192.0.2.10/ch1');

  const timeout = 500;
  ptzd.line.skip();
  const sent = performance.timeOrigin + performance.now();
  await call(cam, 'continuousMove', { x: 1, y: 0, timeout });
  const move = await ptzd.line.next(same(frames.right100), 'move frame');
  const stop = await ptzd.line.next(same(frames.stop), 'stop frame', timeout + 1000);
  // The frames are stamped when this process's event loop reads them, which
  // on a busy machine can be tens of milliseconds late for either one; so
  // the bounds catch a lease of the wrong length, not a few milliseconds.
  // The exact figures are the benchmark's.
  const lapse = stop.time - move.time;
  assert.ok(lapse >= timeout * 0.8 && lapse <= timeout * 1.5,
            `stop ${lapse.toFixed(1)} ms after the move frame (Timeout ${timeout} ms)`);
  console.log(`ContinuousMove to its frame ${(move.time - sent).toFixed(1)} ms; ` +
              `Timeout ${timeout} ms to the stop frame ${lapse.toFixed(1)} ms`);
  const status = await call(cam, 'getStatus');
  assert.deepEqual(status.moveStatus, { panTilt: 'IDLE', zoom: 'IDLE' });
});

// What the client makes of the event service: it trusts
// WSPullPointSupport, pulls (renewing after each pull), and hears a recall.
test('events by pull point', async () => {
  const cam = await connect(ptzd, user.name, user.password);
  const capabilities = await call(cam, 'getCapabilities');
  assert.equal(capabilities.events.WSPullPointSupport, true);
  const heard = new Promise((resolve, reject) => {
    cam.on('eventsError', reject);
    cam.on('event', (message, xml) => { if (/PTZPresets\/Invoked/.test(xml)) resolve(xml); });
  });
  // The client's first pull answers with the properties; recall then.
  await new Promise((resolve) => setTimeout(resolve, 500));
  await call(cam, 'gotoHomePosition', {});
  const xml = await heard;
  assert.match(xml, /Name="PresetToken" Value="1"/);
  cam.removeAllListeners('event');
});

test('Stop stops pan, tilt and zoom', async () => {
  const cam = await connect(ptzd, user.name, user.password);
  await call(cam, 'continuousMove', { x: 1, y: 0, timeout: 10000 });
  await ptzd.line.next(same(frames.right100), 'move frame');
  ptzd.line.skip();
  await call(cam, 'stop');
  await ptzd.line.next(same(frames.stop), 'movement stop');
  await ptzd.line.next(same(frames.stop), 'lens stop');
});

test('presets set, go, list and remove, and they outlive a restart of ptzd', async () => {
  let cam = await connect(ptzd, user.name, user.password);
  await call(cam, 'setPreset', { presetName: 'Driveway' });
  let presets = await call(cam, 'getPresets');
  // The client reads a token that looks like a number as one.
  const token = String(presets.Driveway);
  assert.equal(token, '2', 'the first number that is not the home preset');

  await ptzd.restart();
  cam = await connect(ptzd, user.name, user.password);
  presets = await call(cam, 'getPresets');
  assert.deepEqual(presets, { Home: 1, Driveway: 2 }, 'the home preset is listed too');
  ptzd.line.skip();
  await call(cam, 'gotoPreset', { preset: token });
  await ptzd.line.next(same(frames.goTo(2)), 'go to preset 2');
  await call(cam, 'gotoHomePosition', {});
  await ptzd.line.next(same(frames.goTo(1)), 'go to the home preset');

  await call(cam, 'removePreset', { presetToken: token });
  await ptzd.restart();
  cam = await connect(ptzd, user.name, user.password);
  assert.deepEqual(await call(cam, 'getPresets'), { Home: 1 });
  await assert.rejects(call(cam, 'gotoPreset', { preset: token }), (error) => /NoToken/.test(error.xml));
});

test('a wrong password is refused', async () => {
  // Connecting uses pre-authentication operations only; the profiles need a user.
  const cam = await connect(ptzd, user.name, 'change it');
  await ptzd.line.quiet(100);
  ptzd.line.skip();
  await assert.rejects(call(cam, 'getProfiles'), (error) => /NotAuthorized/.test(error.xml));
  await assert.rejects(call(cam, 'continuousMove', { x: 1, y: 0, timeout: 1000, profileToken: 'profile3' }),
                       (error) => /NotAuthorized/.test(error.xml));
  await ptzd.line.quiet(200);
  assert.deepEqual(ptzd.line.take().map((f) => hex(f.bytes)), [], 'nothing moved');
});

test('a replayed UsernameToken is refused', async () => {
  const cam = await connect(ptzd, user.name, user.password);
  let captured;
  cam.on('rawRequest', (body) => { if (body.includes('ContinuousMove')) captured = body; });
  await call(cam, 'continuousMove', { x: 1, y: 0, timeout: 300 });
  await call(cam, 'stop');
  assert.ok(captured);
  await ptzd.line.quiet(100);
  ptzd.line.skip();
  const replay = await fetch(`${ptzd.origin}/onvif/ptz_service`, {
    method: 'POST', body: captured, headers: { 'Content-Type': 'application/soap+xml' },
  });
  assert.equal(replay.status, 400);
  assert.match(await replay.text(), /ter:NotAuthorized/);
  await ptzd.line.quiet(200);
  assert.deepEqual(ptzd.line.take().map((f) => hex(f.bytes)), [], 'the replay moved nothing');
});

// curl (and libcurl-based recorders) sends its first POST without a body
// to get the Digest challenge, then the request with its credentials.
test('curl --digest drives a ContinuousMove', async (t) => {
  if (spawnSync('curl', ['--version']).status !== 0) {
    t.skip('curl not found (apt-get install curl)');
    return;
  }
  const body = '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>' +
    '<ContinuousMove xmlns="http://www.onvif.org/ver20/ptz/wsdl"><ProfileToken>profile3</ProfileToken>' +
    '<Velocity><PanTilt xmlns="http://www.onvif.org/ver10/schema" x="1" y="0"/></Velocity>' +
    '<Timeout>PT0.5S</Timeout></ContinuousMove></s:Body></s:Envelope>';
  await ptzd.line.quiet(100);
  ptzd.line.skip();
  const curl = spawnSync('curl', ['--silent', '--show-error', '--digest', '--user', `${user.name}:${user.password}`,
    '--header', 'Content-Type: application/soap+xml', '--data-binary', body, '--write-out', '\n%{http_code}',
    `${ptzd.origin}/onvif/ptz_service`], { encoding: 'utf8' });
  assert.equal(curl.status, 0, curl.stderr);
  assert.match(curl.stdout, /ContinuousMoveResponse/);
  assert.match(curl.stdout, /\n200$/);
  await ptzd.line.next(same(frames.right100), 'move frame');
  await ptzd.line.next(same(frames.stop), 'stop frame', 2000);
});

// Two recorders under two users of the same priority: the one whose move
// started the camera keeps it; the other's move is a SOAP fault
// (env:Sender, ter:OperationProhibited) naming the holder, and sends
// nothing; its Stop is never refused; a user of a higher priority takes over.
test('another user\'s move is refused with OperationProhibited; a stop never is', async () => {
  const users = [{ name: 'recorder', password: 'one' }, { name: 'rival', password: 'two' },
                 { name: 'control room', password: 'three', priority: 80 }];
  const own = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], users, extra: ['[onvif]', 'discovery = false'] });
  try {
    const [first, second, third] = await Promise.all(users.map((u) => connect(own, u.name, u.password)));
    await call(first, 'continuousMove', { x: 1, y: 0, timeout: 10000 });
    await own.line.next(same(frames.right100), 'the first recorder\'s move');
    await own.line.quiet(100);
    own.line.skip();
    const refused = await call(second, 'continuousMove', { x: -1, y: 0, timeout: 10000 }).then(() => null, (e) => e);
    assert.ok(refused, 'the second recorder\'s move went through');
    assert.match(refused.xml || '', /<env:Value>env:Sender<\/env:Value>/);
    assert.match(refused.xml || '', /ter:OperationProhibited/);
    assert.match(refused.xml || '', /camera 3 is controlled by recorder \(until \d\d:\d\d:\d\d\)/);
    await own.line.quiet(200);
    assert.deepEqual(own.line.take().map((f) => hex(f.bytes)), [], 'the refused move reached the line');
    await call(second, 'stop');
    await own.line.next(same(frames.stop), 'the second recorder\'s stop');
    await call(third, 'continuousMove', { x: 1, y: 0, timeout: 10000 });
    await own.line.next(same(frames.right100), 'the control room\'s move');
    await call(third, 'stop');
    await own.line.next(same(frames.stop), 'the control room\'s stop');
  } finally {
    await own.stop();
  }
});
