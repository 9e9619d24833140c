// A real mosquitto broker for the MQTT face's tests, on loopback ports of
// its own: a password file, an ACL, a plain listener and a TLS one whose
// certificate comes from a CA made here with openssl. Its clients are
// mosquitto's own command-line tools: a subscriber that keeps every
// message it sees (topic, retain flag, bytes), and a publisher.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { freePort, slow } from '../ptzd.mjs';

export { slow };

// The tools these tests need, or why they are skipped.
export function missingTools() {
  for (const tool of ['socat', 'mosquitto', 'mosquitto_sub', 'mosquitto_pub', 'mosquitto_passwd', 'openssl']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
      return `${tool} not found (apt-get install socat mosquitto mosquitto-clients openssl)`;
    }
  }
  if (!process.env.PTZD || !process.env.DORVA_MODULE) return 'PTZD and DORVA_MODULE must name the built ptzd and module';
  if (process.env.PTZD_MQTT === 'OFF') return 'this ptzd is built without MQTT (libmosquitto-dev missing)';
  return null;
}

function run(command, args) {
  const done = spawnSync(command, args, { encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${done.stderr || done.error}`);
}

// Who may do what on the broker: ptzd's boxes publish their own trees and
// discovery; ha (Home Assistant, Node-RED) reads everything and commands;
// peek may read but never command.
export const users = {
  box: { name: 'box', password: 'box secret' },
  ha: { name: 'ha', password: 'ha secret' },
  peek: { name: 'peek', password: 'peek secret' },
};

export class Broker {
  static async start() {
    const broker = new Broker();
    broker.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ptzd-mqtt-'));
    broker.port = await freePort();
    broker.tlsPort = await freePort();
    broker.writeFiles();
    await broker.run();
    return broker;
  }

  writeFiles() {
    const f = (name) => path.join(this.dir, name);
    // A CA of the test's own, and the broker's certificate for 127.0.0.1.
    run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-subj', '/CN=ptzd test CA', '-days', '1', '-keyout', f('ca.key'), '-out', f('ca.pem')]);
    run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-subj', '/CN=127.0.0.1', '-keyout', f('server.key'), '-out', f('server.csr')]);
    fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1\n');
    run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
      '-CAcreateserial', '-days', '1', '-extfile', f('server.ext'), '-out', f('server.pem')]);
    // Another CA, which signed nothing of the broker's.
    run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-subj', '/CN=another CA', '-days', '1', '-keyout', f('other.key'), '-out', f('other.pem')]);
    fs.writeFileSync(f('passwd'), '', { mode: 0o600 });
    for (const u of Object.values(users)) run('mosquitto_passwd', ['-b', f('passwd'), u.name, u.password]);
    fs.writeFileSync(f('acl'), [
      'user box', 'topic readwrite ptzd/#', 'topic readwrite homeassistant/#',
      'user ha', 'topic readwrite #',
      'user peek', 'topic read #',
    ].join('\n') + '\n', { mode: 0o600 });
    fs.writeFileSync(f('mosquitto.conf'), [
      `user ${os.userInfo().username}`,
      'persistence false',
      'allow_anonymous false',
      `password_file ${f('passwd')}`,
      `acl_file ${f('acl')}`,
      'log_dest stderr',
      'log_type error', 'log_type warning', 'log_type notice',
      `listener ${this.port} 127.0.0.1`,
      `listener ${this.tlsPort} 127.0.0.1`,
      `cafile ${f('ca.pem')}`,
      `certfile ${f('server.pem')}`,
      `keyfile ${f('server.key')}`,
    ].join('\n') + '\n');
    this.ca = f('ca.pem');
    this.otherCa = f('other.pem');
  }

  // Starts mosquitto (again, on the same ports) and waits until both
  // listeners take connections.
  async run() {
    this.log = '';
    this.child = spawn('mosquitto', ['-c', path.join(this.dir, 'mosquitto.conf')], { stdio: ['ignore', 'ignore', 'pipe'] });
    this.child.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    for (const port of [this.port, this.tlsPort]) {
      for (let i = 0; ; i++) {
        const open = await new Promise((resolve) => {
          const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
          s.once('error', () => resolve(false));
        });
        if (open) break;
        if (this.child.exitCode !== null || i > 500) throw new Error(`mosquitto did not start:\n${this.log}`);
        await sleep(10);
      }
    }
  }

  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }

  async stop() {
    await this.kill();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // [mqtt] for a ptzd of this broker.
  table({ tls = false, clientId = 'box1', as = undefined, more = [] } = {}) {
    const toml = (v) => JSON.stringify(v);
    return ['[mqtt]',
      `broker = ${toml(tls ? `mqtts://127.0.0.1:${this.tlsPort}` : `mqtt://127.0.0.1:${this.port}`)}`,
      `client_id = ${toml(clientId)}`,
      `user = ${toml(users.box.name)}`, `password = ${toml(users.box.password)}`,
      ...(tls ? [`ca = ${toml(this.ca)}`] : []),
      ...(as ? [`as = ${toml(as)}`] : []),
      ...more];
  }

  // A subscriber to every topic, as user (ha by default); resolves once
  // it is subscribed (it has seen a marker of its own come back).
  async subscribe(user = users.ha, topics = ['#']) {
    const sub = new Subscriber(this, user, topics);
    await sub.ready();
    return sub;
  }

  // Publishes one message (QoS 1) and resolves once the publisher is done.
  publish(topic, payload, { user = users.ha, retain = false } = {}) {
    const args = ['-h', '127.0.0.1', '-p', `${this.port}`, '-u', user.name, '-P', user.password, '-q', '1', '-t', topic,
      ...(retain ? ['-r'] : []), ...(payload === '' ? ['-n'] : ['-m', payload])];
    return finished(spawn('mosquitto_pub', args, { stdio: ['ignore', 'ignore', 'pipe'] }));
  }

  // Publishes every line as one message, in order, over one connection.
  publishLines(topic, lines, { user = users.ha } = {}) {
    const child = spawn('mosquitto_pub', ['-h', '127.0.0.1', '-p', `${this.port}`, '-u', user.name, '-P', user.password,
      '-q', '1', '-t', topic, '-l'], { stdio: ['pipe', 'ignore', 'pipe'] });
    child.stdin.end(lines.join('\n') + '\n');
    return finished(child);
  }
}

function finished(child) {
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => child.once('exit', (code) => {
    if (code === 0) resolve();
    else reject(new Error(`mosquitto_pub: ${code}: ${stderr}`));
  }));
}

let markers = 0;

export class Subscriber {
  constructor(broker, user, topics) {
    this.broker = broker;
    this.messages = [];  // {topic, retained, payload (Buffer), text}
    this.cursor = 0;
    this.waiters = new Set();
    this.marker = `test/marker/${process.pid}/${++markers}`;
    const args = ['-h', '127.0.0.1', '-p', `${broker.port}`, '-u', user.name, '-P', user.password, '-q', '1',
      '-F', '%t\t%r\t%x', ...[...topics, this.marker].flatMap((t) => ['-t', t])];
    this.child = spawn('mosquitto_sub', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    let partial = '';
    this.child.stdout.on('data', (chunk) => {
      partial += chunk;
      const lines = partial.split('\n');
      partial = lines.pop();
      for (const line of lines) {
        const [topic, retained, hex] = line.split('\t');
        const payload = Buffer.from(hex || '', 'hex');
        this.messages.push({ topic, retained: retained === '1', payload, text: payload.toString() });
      }
      for (const wake of this.waiters) wake();
    });
  }

  async ready() {
    for (let i = 0; ; i++) {
      await this.broker.publish(this.marker, 'x');
      try {
        await this.next((m) => m.topic === this.marker, 'its marker', 500);
        return;
      } catch (e) {
        if (i > 20 * slow) throw new Error(`${e.message}: ${this.stderr}`);
      }
    }
  }

  // The next message after the cursor that matches (the cursor moves past it).
  async next(matches, what, timeoutMs = 5000 * slow) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      while (this.cursor < this.messages.length) {
        const m = this.messages[this.cursor++];
        if (matches(m)) return m;
      }
      const left = deadline - Date.now();
      if (left <= 0) {
        const seen = this.messages.slice(-6).map((m) => `${m.topic} ${m.text.slice(0, 80)}`).join('\n  ');
        throw new Error(`no ${what} within ${timeoutMs} ms; last seen:\n  ${seen}`);
      }
      await new Promise((resolve) => {
        const wake = () => { this.waiters.delete(wake); clearTimeout(timer); resolve(); };
        const timer = setTimeout(wake, left);
        this.waiters.add(wake);
      });
    }
  }

  // The first message seen from index from on that matches, or the next
  // one to come; the cursor stays.
  async find(matches, what, timeoutMs = 5000 * slow, from = 0) {
    const seen = this.messages.slice(from).find(matches);
    if (seen) return seen;
    const cursor = this.cursor;
    this.cursor = this.messages.length;
    try {
      return await this.next(matches, what, timeoutMs);
    } finally {
      this.cursor = cursor;
    }
  }

  // The reply to the command published on topic, after the cursor.
  reply(topic, timeoutMs) {
    return this.next((m) => m.topic.endsWith('/reply') && JSON.parse(m.text).topic === topic, `reply to ${topic}`, timeoutMs)
      .then((m) => JSON.parse(m.text));
  }

  // The last payload seen on each topic that starts with prefix (empty
  // ones, which remove a retained message, left out).
  latest(prefix = '') {
    const out = new Map();
    for (const m of this.messages) {
      if (!m.topic.startsWith(prefix)) continue;
      if (m.payload.length === 0) out.delete(m.topic);
      else out.set(m.topic, m.text);
    }
    return out;
  }

  skip() { this.cursor = this.messages.length; }

  close() {
    this.child.kill('SIGTERM');
  }
}
