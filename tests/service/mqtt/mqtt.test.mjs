// The MQTT face end to end: ptzd on a pty pair, a real mosquitto with a
// password file, an ACL and a TLS listener (a CA made for the run), and
// mosquitto's own clients as Home Assistant and Node-RED would be.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { checkConfig, hex, startPtzd } from '../ptzd.mjs';
import { framesOf, request } from '../rest/service.mjs';
import { Broker, missingTools, slow, users } from './broker.mjs';

const skip = missingTools();
if (skip) console.log(`# SKIP: ${skip}`);

const people = [
  { name: 'alice', password: 'alice secret', priority: 50 },
  { name: 'bob', password: 'bob secret', priority: 80 },
];

async function login(origin, who) {
  const person = people.find((p) => p.name === who);
  const res = await request(origin, 'POST', '/api/login', { body: { name: person.name, password: person.password } });
  assert.equal(res.status, 200, res.text);
  return { Cookie: res.headers['set-cookie'][0].split(';')[0] };
}

// What Home Assistant's MQTT discovery documents for each entity type
// (besides the keys every entity has), and which of them it needs.
const common = ['name', 'unique_id', 'default_entity_id', 'device', 'availability', 'availability_mode', 'icon',
  'entity_category', 'qos', 'enabled_by_default', 'json_attributes_topic', 'encoding'];
const documented = {
  button: { needs: ['command_topic'], may: ['payload_press', 'command_template', 'device_class', 'retain'] },
  select: { needs: ['command_topic', 'options'], may: ['state_topic', 'command_template', 'value_template', 'optimistic', 'retain'] },
  binary_sensor: { needs: ['state_topic'], may: ['payload_on', 'payload_off', 'device_class', 'value_template', 'expire_after', 'off_delay'] },
  sensor: { needs: ['state_topic'], may: ['device_class', 'unit_of_measurement', 'value_template', 'state_class', 'expire_after'] },
  switch: { needs: ['command_topic'], may: ['state_topic', 'payload_on', 'payload_off', 'state_on', 'state_off', 'device_class', 'optimistic', 'retain', 'value_template'] },
  camera: { needs: ['topic'], may: ['image_encoding'] },
};
const deviceKeys = ['identifiers', 'connections', 'name', 'manufacturer', 'model', 'model_id', 'sw_version', 'hw_version',
  'serial_number', 'via_device', 'suggested_area', 'configuration_url'];

// The entities a subscriber builds from the retained discovery records,
// as Home Assistant does: checked against the documented keys, grouped
// by device, each with its availability and its state.
function buildEntities(sub, prefix = 'homeassistant') {
  const devices = new Map();  // identifier -> {device, entities: Map(object -> entity)}
  const uniques = new Set();
  for (const [topic, text] of sub.latest(`${prefix}/`)) {
    const m = /^[^/]+\/([a-z_]+)\/([A-Za-z0-9_-]+)\/([A-Za-z0-9_-]+)\/config$/.exec(topic);
    assert.ok(m, `discovery topic ${topic} is <prefix>/<component>/<node_id>/<object_id>/config`);
    const [, component, node] = m;
    const kind = documented[component];
    assert.ok(kind, `${topic}: a documented entity type`);
    const config = JSON.parse(text);
    for (const key of Object.keys(config)) {
      assert.ok(common.includes(key) || kind.needs.includes(key) || kind.may.includes(key), `${topic}: ${key} is documented for ${component}`);
    }
    for (const key of [...kind.needs, 'name', 'unique_id', 'device', 'availability']) assert.ok(key in config, `${topic}: ${key}`);
    for (const key of Object.keys(config.device)) assert.ok(deviceKeys.includes(key), `${topic}: device.${key} is documented`);
    assert.ok(!uniques.has(config.unique_id), `${config.unique_id} is unique`);
    uniques.add(config.unique_id);
    assert.ok(config.default_entity_id.startsWith(`${component}.`), config.default_entity_id);
    assert.ok(config.unique_id.startsWith(`${node}_`) || config.unique_id === node, `${config.unique_id} is of node ${node}`);
    const id = config.device.identifiers[0];
    if (!devices.has(id)) devices.set(id, { device: config.device, entities: new Map() });
    const states = sub.latest();
    const stateTopic = config.state_topic || config.topic;
    devices.get(id).entities.set(config.unique_id.slice(id.length + 1), {
      component, config,
      available: config.availability.every((a) => states.get(a.topic) === (a.payload_available || 'online')),
      state: stateTopic ? states.get(stateTopic) : undefined,
    });
  }
  return devices;
}

// The frames from action on until the one that matches, in hex: for a
// timed move, whose stop comes after a pause.
async function framesUntil(line, action, matches, what) {
  await line.quiet(20 * slow);
  const start = line.frames.length;
  line.skip();
  await action();
  await line.next(matches, what, 5000 * slow);
  return line.frames.slice(start).map((f) => hex(f.bytes));
}
const stopOf = (address) => (f) => f[0] === address && f[1] === 0 && f[2] === 0xff;

// A still picture as an encoder serves it.
const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from('a picture of the gate'), Buffer.from([0xff, 0xd9])]);

describe('MQTT face', { skip: skip || false }, () => {
  let broker;
  let ptzd;
  let sub;
  let encoder;
  const P = 'ptzd/box1';
  // Publishes a command and waits for its reply.
  const command = async (below, payload, options) => {
    const topic = `${P}/cmd/${below}`;
    await broker.publish(topic, typeof payload === 'string' ? payload : JSON.stringify(payload), options);
    return sub.reply(topic);
  };

  before(async () => {
    broker = await Broker.start();
    sub = await broker.subscribe();
    encoder = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'image/jpeg', 'Content-Length': jpeg.length });
      res.end(jpeg);
    });
    await new Promise((resolve) => encoder.listen(0, '127.0.0.1', resolve));
    // ptzd reaches the broker over TLS, its certificate checked against the test's CA.
    ptzd = await startPtzd({
      cameras: [{ address: 3, name: 'Gate', home_preset: 1, snapshot_uri: `http://127.0.0.1:${encoder.address().port}/snapshot.jpg` },
        { address: 7, name: 'Yard' }],
      users: people,
      extra: broker.table({ tls: true, as: 'alice' }),
    });
    await sub.next((m) => m.topic === `${P}/status` && m.text === 'online', 'ptzd online', 10000 * slow);
    await sub.next((m) => m.topic === 'homeassistant/switch/box1/7_park/config', 'the last discovery record');
  });
  after(async () => {
    sub?.close();
    await ptzd?.stop();
    await broker?.stop();
    encoder?.close();
  });

  test('discovery: documented keys, one device per camera via the box, the entities a subscriber builds work', async () => {
    assert.equal((await command('3/store', { preset: 2, name: 'Door' })).ok, true);
    await sub.find((m) => m.topic === 'homeassistant/select/box1/3_preset/config' && m.text.includes('2: Door'), 'the preset select');
    const devices = buildEntities(sub);
    assert.deepEqual([...devices.keys()].sort(), ['box1', 'box1_3', 'box1_7']);
    const box = devices.get('box1');
    assert.deepEqual([...box.entities.keys()], ['stop_all']);
    const gate = devices.get('box1_3');
    assert.equal(gate.device.name, 'Gate');
    assert.equal(gate.device.via_device, 'box1');
    assert.ok(gate.device.model && gate.device.sw_version, JSON.stringify(gate.device));
    const kinds = Object.fromEntries([...gate.entities].map(([object, e]) => [object, e.component]));
    assert.deepEqual(kinds, {
      preset: 'select', up: 'button', down: 'button', left: 'button', right: 'button', up_left: 'button',
      up_right: 'button', down_left: 'button', down_right: 'button', zoom_in: 'button', zoom_out: 'button',
      stop: 'button', home: 'button', stop_all: 'button', moving: 'binary_sensor', line: 'binary_sensor',
      controlled_by: 'sensor', park: 'switch', picture: 'camera',
    });
    // Yard has no home preset, no snapshot and no preset stored.
    assert.deepEqual([...devices.get('box1_7').entities.keys()].filter((o) => ['home', 'picture', 'preset'].includes(o)), []);
    for (const [object, e] of gate.entities) assert.ok(e.available, `${object} is available`);
    assert.equal(gate.entities.get('moving').state, 'OFF');
    assert.equal(gate.entities.get('line').state, 'ON');
    assert.equal(gate.entities.get('park').state, 'ON');
    assert.deepEqual(gate.entities.get('preset').config.options, ['2: Door']);

    // Pressed as Home Assistant presses: a short timed move, then its stop.
    const up = gate.entities.get('up').config;
    const pressed = await framesUntil(ptzd.line, () => broker.publish(up.command_topic, up.payload_press), stopOf(3),
      'the timed move\'s stop');
    assert.equal(pressed.length, 2, pressed.join(', '));
    assert.equal(pressed[0].slice(0, 5), '03 02');
    // The select's option recalls the preset and becomes its state.
    const select = gate.entities.get('preset').config;
    const recalled = await framesOf(ptzd.line, async () => {
      await broker.publish(select.command_topic, '2: Door');
      await sub.next((m) => m.topic === select.state_topic && m.text === '2: Door', 'the select\'s state');
    });
    assert.deepEqual(recalled.frames, ['43 02 00']);
    const invoked = sub.messages.find((m) => m.topic === `${P}/event` && JSON.parse(m.text).event === 'preset_invoked');
    assert.deepEqual(JSON.parse(invoked.text), { event: 'preset_invoked', camera: '3', preset: 2, option: '2: Door' });
  });

  test('the camera entity gets the encoder\'s picture, on demand and on its own', async () => {
    const from = sub.messages.length;
    assert.equal((await command('3/picture', '')).ok, true);
    const picture = await sub.find((m) => m.topic === `${P}/camera/3/picture`, 'the picture', undefined, from);
    assert.deepEqual(picture.payload, jpeg);
    assert.equal(picture.retained, false);
    const none = await command('7/picture', '');
    assert.deepEqual([none.ok, none.message], [false, 'camera 7 has no snapshot_uri']);
  });

  test('each command to its frames on the line', async () => {
    const held = { lease_ms: 5000 };
    const rows = [
      ['3/move', { direction: 'up', speed: 100, ...held }, ['03 02 BF']],
      ['3/stop', '', ['03 00 FF']],
      ['7/lens', { control: 'zoom-in', ...held }, ['07 10 FF']],
      ['7/stop', 'PRESS', ['07 00 FF']],
      ['3/store', { preset: 3, name: 'Gate' }, ['43 03 00', '83 03 64']],
      ['3/preset', '3', ['43 03 00']],
      ['3/preset', 'Gate', ['43 03 00']],
      ['3/home', 'PRESS', ['43 01 00']],
      ['stop_all', 'PRESS', ['03 00 FF', '07 00 FF']],
    ];
    for (const [below, payload, frames] of rows) {
      const done = await framesOf(ptzd.line, () => command(below, payload));
      assert.equal(done.result.ok, true, `${below}: ${JSON.stringify(done.result)}`);
      assert.deepEqual(done.frames, frames, below);
    }
  });

  test('tours and park as switches', async () => {
    const bob = await login(ptzd.origin, 'bob');
    const put = await request(ptzd.origin, 'PUT', '/api/cameras/3/tours/night', {
      headers: bob, body: { steps: [{ preset: 3, dwell_s: 60 }, { preset: 2, dwell_s: 60 }] } });
    assert.equal(put.status, 200, put.text);
    const record = await sub.next((m) => m.topic === 'homeassistant/switch/box1/3_tour_night/config', 'the tour\'s switch', 15000 * slow);
    const tour = JSON.parse(record.text);
    const started = await framesOf(ptzd.line, async () => {
      await broker.publish(tour.command_topic, 'ON');
      await sub.next((m) => m.topic === tour.state_topic && m.text === 'ON', 'the tour running');
    });
    assert.deepEqual(started.frames, ['43 03 00']);
    await broker.publish(tour.command_topic, 'OFF');
    await sub.next((m) => m.topic === tour.state_topic && m.text === 'OFF', 'the tour stopped');
    for (const on of ['OFF', 'ON']) {
      const from = sub.messages.length;
      assert.equal((await command('3/park', on)).ok, true);
      await sub.find((m) => m.topic === `${P}/camera/3/park` && m.text === on, `park ${on}`, undefined, from);
    }
  });

  test('under another user\'s lock every command that moves is refused, saying whose; a stop never is', async () => {
    const bob = await login(ptzd.origin, 'bob');
    const locked = await request(ptzd.origin, 'POST', '/api/cameras/3/lock', { headers: bob, body: { s: 60 } });
    assert.equal(locked.status, 200, locked.text);
    try {
      await sub.find((m) => m.topic === `${P}/camera/3/controlled_by` && m.text === 'bob', 'controlled by bob');
      // The lock's end as REST and the event stream tell it: its second
      // rounded up, never a moment before the lock ends.
      const state = await sub.find((m) => m.topic === `${P}/camera/3/state` && JSON.parse(m.text).locked,
                                   'the state under the lock');
      const camera = await request(ptzd.origin, 'GET', '/api/cameras/3', { headers: bob });
      assert.equal(JSON.parse(state.text).controlled_until, camera.json.controlled_until);
      for (const [below, payload] of [['3/move', { direction: 'left' }], ['3/lens', { control: 'zoom-out' }],
        ['3/preset', '2'], ['3/home', ''], ['3/move', { direction: 'up', duration_ms: 200 }]]) {
        const refused = await framesOf(ptzd.line, () => command(below, payload));
        assert.equal(refused.result.status, 'controlled', below);
        assert.match(refused.result.message, /^camera 3 is controlled by bob \(locked until \d\d:\d\d:\d\d\)$/);
        assert.deepEqual(refused.frames, [], below);
      }
      const stop = await framesOf(ptzd.line, () => command('3/stop', ''));
      assert.equal(stop.result.ok, true);
      assert.deepEqual(stop.frames, ['03 00 FF']);
    } finally {
      await request(ptzd.origin, 'DELETE', '/api/cameras/3/lock', { headers: bob });
    }
  });

  test('bad payloads: each answered with the reason, nothing sent', async () => {
    const rows = [
      ['3/move', 'not json', /^payload: not valid JSON/],
      ['3/move', '[1, 2]', /^payload: must be a JSON object/],
      ['3/move', '{"direction": "sideways"}', /^direction: must be one of up, down/],
      ['3/move', '{"direction": "up", "lease_ms": 60000}', /^lease_ms: must be an integer from 1 to 10000/],
      ['3/move', '{"direction": "up", "direction": "down"}', /^direction: given twice/],
      ['3/move', `{"direction": "up", "x": "${'y'.repeat(5000)}"}`, /^payload: longer than 4096 bytes/],
      ['3/lens', '{"control": "up"}', /^control: must be one of zoom-in/],
      ['9/move', '{"direction": "up"}', /^no camera 9$/],
      ['3/fly', '', /^no such command: fly$/],
      ['3/preset', 'Nowhere', /^payload: must be a preset's number/],
      ['3/preset', '256', /^payload: must be a preset's number/],
      ['3/store', '{"preset": 0}', /^preset: must be an integer from 1 to 255/],
      ['3/store', '{"preset": 4, "name": "a\\u0001b"}', /^name: must be 1 to 64 bytes/],
      ['3/park', 'maybe', /^payload: must be ON or OFF$/],
      ['3/tour/no such', 'ON', /^tour name: must be/],
      ['3/tour/nothere', 'ON', /no tour/],
    ];
    for (const [below, payload, reason] of rows) {
      const answered = await framesOf(ptzd.line, () => command(below, payload));
      assert.equal(answered.result.ok, false, below);
      assert.match(answered.result.message, reason, below);
      assert.deepEqual(answered.frames, [], below);
    }
    assert.equal(ptzd.exited && (await Promise.race([ptzd.exited, sleep(10)])), undefined, 'ptzd runs on');
  });

  test('a stop published behind 1,000 moves goes out first, and nothing moves after it', async () => {
    const moves = Array.from({ length: 1000 }, (_, i) => JSON.stringify({ direction: i % 2 ? 'left' : 'right', speed: 50, lease_ms: 8000 }));
    await ptzd.line.quiet(50 * slow);
    ptzd.line.skip();
    sub.skip();
    await broker.publishLines(`${P}/cmd/3/move`, moves);
    const stop = command('3/stop', '');
    const reply = await stop;
    assert.equal(reply.ok, true);
    await ptzd.line.quiet(1500 * slow);
    const frames = ptzd.line.take().map((f) => f.bytes.map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' '));
    assert.equal(frames.at(-1), '03 00 FF', `the stop is the last frame: ${frames.join(', ')}`);
    const moved = frames.filter((f) => f !== '03 00 FF').length;
    console.log(`# ${moved} of 1000 moves reached the line before the stop; the rest were replaced`);
    assert.ok(moved < 1000);
  });

  test('an MQTT user whose ACL forbids the command topic moves nothing', async () => {
    const peeked = await framesOf(ptzd.line, async () => {
      await broker.publish(`${P}/cmd/3/move`, '{"direction": "up"}', { user: users.peek });
      // What ha publishes after it comes through: peek's was dropped by the broker.
      return command('3/stop', '');
    });
    assert.deepEqual(peeked.frames, ['03 00 FF']);
    assert.equal(sub.messages.filter((m) => m.topic === `${P}/reply` && m.text.includes('cmd/3/move') && m.text.includes('"up"')).length, 0);
  });

  test('the broker killed mid-move: the lease stops the camera; back online and republished when it returns', async () => {
    const moved = await framesOf(ptzd.line, () => command('3/move', { direction: 'right', speed: 50 }), 20);
    assert.equal(moved.result.ok, true);
    assert.deepEqual(moved.frames, ['03 08 92']);
    ptzd.line.skip();
    await broker.kill();
    sub.close();
    await ptzd.line.next((f) => f[0] === 3 && f[1] === 0 && f[2] === 0xff, 'the lease\'s stop', 5000 * slow);
    await broker.run();  // a broker without persistence: nothing retained
    sub = await broker.subscribe();
    await sub.next((m) => m.topic === `${P}/status` && m.text === 'online', 'ptzd online again', 40000 * slow);
    const state = await sub.find((m) => m.topic === `${P}/camera/3/state`, 'the state republished');
    assert.equal(JSON.parse(state.text).moving, false);
    await sub.find((m) => m.topic === 'homeassistant/switch/box1/7_park/config', 'discovery republished');
    assert.match(ptzd.stderr(), /mqtt: mqtt[s]?:\/\/127\.0\.0\.1:\d+: .*trying again in/);
  });

  test('a camera taken out of the file: its entities removed by empty retained records, the others kept; discovery off, all go', async () => {
    const before = buildEntities(sub);
    const file = path.join(ptzd.dir, 'ptzd.toml');
    const text = fs.readFileSync(file, 'utf8');
    fs.writeFileSync(file, text.replace('[[camera]]\naddress = 7\nname = "Yard"\n', ''));
    assert.notEqual(fs.readFileSync(file, 'utf8'), text);
    const from = sub.messages.length;
    process.kill(ptzd.pid, 'SIGHUP');
    await sub.find((m) => m.topic === 'homeassistant/switch/box1/7_park/config' && m.payload.length === 0, 'Yard\'s park removed',
      15000 * slow, from);
    await sub.find((m) => m.topic === `${P}/status` && m.text === 'online', 'online after the reload', 15000 * slow, from);
    // What a subscriber coming now is told: Yard is gone, Gate's ids are as they were.
    const late = await broker.subscribe(users.ha, ['homeassistant/#', `${P}/status`]);
    try {
      await late.find((m) => m.topic === 'homeassistant/switch/box1/3_park/config', 'Gate\'s records');
      await sleep(300 * slow);
      const after = buildEntities(late);
      assert.deepEqual([...after.keys()].sort(), ['box1', 'box1_3']);
      assert.deepEqual([...after.get('box1_3').entities.keys()].sort(), [...before.get('box1_3').entities.keys()].sort());
      assert.deepEqual(fs.readFileSync(path.join(ptzd.dir, 'state', 'mqtt-discovery'), 'utf8').split('\n').filter((l) => l.includes('/7_')), []);
    } finally {
      late.close();
    }
    // Discovery turned off: every record goes.
    fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('[mqtt]\n', '[mqtt]\ndiscovery = false\n'));
    const off = sub.messages.length;
    process.kill(ptzd.pid, 'SIGHUP');
    await sub.find((m) => m.topic === 'homeassistant/switch/box1/3_park/config' && m.payload.length === 0, 'Gate\'s park removed',
      15000 * slow, off);
    await sub.find((m) => m.topic === `${P}/status` && m.text === 'online', 'online after the reload', 15000 * slow, off);
    const none = await broker.subscribe(users.ha, ['homeassistant/#']);
    none.close();
    assert.deepEqual(none.messages.filter((m) => m.topic.startsWith('homeassistant/')).map((m) => m.topic), []);
  });
});

describe('MQTT: several boxes on one broker, and the last will', { skip: skip || false }, () => {
  let broker;
  let sub;
  const boxes = [];
  before(async () => {
    broker = await Broker.start();
    sub = await broker.subscribe();
    // A retained command, there before the box: it would run again at
    // every connection, so it is never carried out.
    await broker.publish('ptzd/north-box/cmd/3/move', '{"direction": "up", "lease_ms": 5000}', { retain: true });
    boxes.push(await startPtzd({ cameras: [{ address: 3, name: 'Gate' }], extra: broker.table({ clientId: 'north-box' }) }));
    // The second box has two lines: its first line's camera keeps the id it had with one.
    boxes.push(await startPtzd({
      cameras: [{ address: 3, name: 'Gate' }],
      second: { name: 'south', cameras: [{ address: 5, name: 'Dock' }] },
      extra: broker.table({ clientId: 'south-box' }),
    }));
    for (const box of ['north-box', 'south-box']) {
      await sub.find((m) => m.topic === `ptzd/${box}/status` && m.text === 'online', `${box} online`, 10000 * slow);
    }
    await sub.find((m) => m.topic === 'homeassistant/switch/south-box/south_5_park/config', 'south-box\'s last record');
  });
  after(async () => {
    sub?.close();
    for (const box of boxes) await box.stop();
    await broker?.stop();
  });

  test('a retained command is refused, not carried out', async () => {
    const reply = await sub.find((m) => m.topic === 'ptzd/north-box/reply', 'the refusal');
    assert.match(JSON.parse(reply.text).message, /^retained: /);
    assert.deepEqual(boxes[0].line.frames.map((f) => f.bytes[1]).filter((b) => b !== 0), [], 'no move on the line');
    // ... and the broker told to forget it: a subscriber coming now gets none.
    const late = await broker.subscribe(users.ha, ['ptzd/north-box/cmd/#']);
    late.close();
    assert.deepEqual(late.messages.filter((m) => m.topic.startsWith('ptzd/north-box/cmd/')), []);
  });

  test('each box its own devices and topics, no clash; stable ids per line and address', async () => {
    await sub.find((m) => m.topic === 'homeassistant/switch/north-box/3_park/config', 'north-box\'s records', 10000 * slow);
    const devices = buildEntities(sub);
    assert.deepEqual([...devices.keys()].sort(), ['north-box', 'north-box_3', 'south-box', 'south-box_3', 'south-box_south_5']);
    assert.equal(devices.get('south-box_south_5').device.via_device, 'south-box');
    const north = devices.get('north-box_3').entities.get('up').config.command_topic;
    const south = devices.get('south-box_3').entities.get('up').config.command_topic;
    assert.equal(north, 'ptzd/north-box/cmd/3/move');
    assert.equal(south, 'ptzd/south-box/cmd/first:3/move');
    // A command reaches its own box alone.
    const [one, two] = boxes;
    two.line.skip();
    const frames = await framesUntil(one.line, () => broker.publish('ptzd/north-box/cmd/3/move',
      '{"direction": "up", "duration_ms": 100}'), stopOf(3), 'its stop');
    assert.equal(frames[0].slice(0, 5), '03 02');
    assert.deepEqual(two.line.take(), []);
    const dock = await framesOf(two.secondLine, () => broker.publish('ptzd/south-box/cmd/south:5/stop', ''));
    assert.deepEqual(dock.frames, ['05 00 FF']);
  });

  test('killed, a box\'s last will says offline; the other stays online', async () => {
    const [one, two] = boxes;
    sub.skip();
    process.kill(two.pid, 'SIGKILL');
    await two.exited;
    await sub.next((m) => m.topic === 'ptzd/south-box/status' && m.text === 'offline', 'the last will', 60000 * slow);
    assert.equal(sub.latest('ptzd/north-box/status').get('ptzd/north-box/status'), 'online');
    // A new subscriber still sees it: the will is retained.
    const late = await broker.subscribe(users.ha, ['ptzd/+/status']);
    await late.find((m) => m.topic === 'ptzd/south-box/status' && m.text === 'offline' && m.retained, 'the retained will');
    late.close();
    // A box stopped as the unit stops it says offline itself.
    await one.stop();
    boxes.splice(0, 1);
    await sub.next((m) => m.topic === 'ptzd/north-box/status' && m.text === 'offline', 'north-box\'s goodbye');
  });
});

describe('MQTT: a broker that never answers, a broker of another CA', { skip: skip || false }, () => {
  test('each said and tried again, while ptzd serves on', async () => {
    // A listener that takes the connection and never says a word.
    const silent = net.createServer(() => {});
    const held = [];
    silent.on('connection', (socket) => held.push(socket));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    const broker = await Broker.start();
    const boxes = [];
    try {
      boxes.push(await startPtzd({ extra: ['[mqtt]', `broker = "mqtt://127.0.0.1:${silent.address().port}"`] }));
      boxes.push(await startPtzd({ extra: broker.table({ tls: true, clientId: 'box-wrong-ca' }).map((l) => l.replace(broker.ca, broker.otherCa)) }));
      const [mute, wrong] = boxes;
      const deadline = Date.now() + 40000 * slow;
      while (!/no answer within 10 s; trying again/.test(mute.stderr()) || held.length < 2) {
        assert.ok(Date.now() < deadline, `no retry after a silent broker:\n${mute.stderr()}`);
        await sleep(200);
      }
      while (!/mqtt: mqtts:\/\/127\.0\.0\.1:\d+: .*trying again/.test(wrong.stderr())) {
        assert.ok(Date.now() < deadline, `no word of the broker's certificate:\n${wrong.stderr()}`);
        await sleep(200);
      }
      assert.doesNotMatch(wrong.stderr(), /mqtt: connected/);
      console.log(`# ${wrong.stderr().split('\n').find((l) => /trying again/.test(l))}`);
      // Meanwhile the listener serves as ever.
      const answered = await request(mute.origin, 'GET', '/api/cameras');
      assert.equal(answered.status, 200);
    } finally {
      for (const box of boxes) await box.stop();
      for (const socket of held) socket.destroy();
      silent.close();
      await broker.stop();
    }
  });
});

describe('MQTT: the [mqtt] table checked as the start reads it', { skip: skip || false }, () => {
  const rows = [
    [['broker = "http://127.0.0.1:1883"'], /mqtt\.broker: must be "mqtt:\/\/host:port" or "mqtts:\/\/host:port"/],
    [['client_id = "box1"'], /mqtt\.broker: missing/],
    [['broker = "mqtt://127.0.0.1:70000"'], /mqtt\.broker: must be/],
    [['broker = "mqtt://127.0.0.1:1883"', 'as = "mallory"'], /mqtt\.as: must name a \[\[user\]\]/],
    [['broker = "mqtt://127.0.0.1:1883"', 'ca = "/etc/hostname"'], /mqtt\.ca: only with an mqtts:\/\/ broker/],
    [['broker = "mqtts://127.0.0.1:8883"', 'ca = "/nonexistent/ca.pem"'], /mqtt\.ca: \/nonexistent\/ca\.pem: cannot read/],
    [['broker = "mqtt://127.0.0.1:1883"', 'topic = "ptzd/#"'], /mqtt\.topic: must be/],
    [['broker = "mqtt://127.0.0.1:1883"', 'password = "x"'], /mqtt\.password: needs a user/],
    [['broker = "mqtt://127.0.0.1:1883"', 'colour = "blue"'], /mqtt\.colour: unknown key/],
    [['broker = "mqtt://127.0.0.1:1883"', 'button_move_ms = 20000'], /mqtt\.button_move_ms: must be 1 to 10000/],
  ];
  test('each fault named with its key and line, exit status 2', () => {
    const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'ptzd-mqtt-check-'));
    try {
      for (const [lines, reason] of rows) {
        const file = path.join(dir, 'ptzd.toml');
        const mqtt = lines.some((l) => l.startsWith('as ')) ? lines : ['as = "alice"', ...lines];
        fs.writeFileSync(file, ['[line]', 'port = "virtual"', `module = ${JSON.stringify(process.env.DORVA_MODULE)}`, '[[camera]]', 'address = 3',
          '[[user]]', 'name = "alice"', 'password = "alice secret"', '[mqtt]', ...mqtt].join('\n') + '\n', { mode: 0o600 });
        const done = checkConfig(file);
        assert.equal(done.status, 2, `${lines}: ${done.stderr}`);
        assert.match(done.stderr, reason, lines.join(', '));
        assert.match(done.stderr, /ptzd\.toml:\d+: mqtt\./, 'the key\'s line is named');
      }
      // The broker's password is a secret as the users' are: not in a file others may read.
      const file = path.join(dir, 'open.toml');
      fs.writeFileSync(file, ['[line]', 'port = "virtual"', `module = ${JSON.stringify(process.env.DORVA_MODULE)}`, '[[camera]]',
        'address = 3', '[mqtt]', 'broker = "mqtt://127.0.0.1:1883"', 'user = "box"', 'password = "box secret"'].join('\n') + '\n');
      fs.chmodSync(file, 0o644);
      const done = checkConfig(file);
      assert.equal(done.status, 2, done.stderr);
      assert.match(done.stderr, /open\.toml:6: mqtt: this file holds passwords and anyone may read it/);
      assert.doesNotMatch(done.stderr, /box secret/);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
