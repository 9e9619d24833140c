// ptzd as a real process for the REST, event and access tests: its line is
// a socat pty whose far end the test reads byte by byte, which the test
// can pull out and put back; its port is the one it bound to port 0 and
// printed. Requests go over node:http, so every status, header and byte
// is the test's to see.
//
// PTZD names the binary, DORVA_MODULE the module, PTZD_LAUNCHER an
// emulator to start it through (words split at '|'); CTest sets them.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';

import { FarEnd, PtzdProcess, canHangUp, hex, saysListening, slow } from '../ptzd.mjs';

// Under an emulator everything takes longer; waits stretch, nothing is timed.
export { canHangUp, hex, slow };

const toml = (value) => JSON.stringify(value);  // a TOML basic string is a JSON string

// The tools these tests need, or why they are skipped.
export function missingTools() {
  for (const tool of ['socat']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} not found (apt-get install ${tool})`;
  }
  if (!process.env.PTZD || !process.env.DORVA_MODULE) return 'PTZD and DORVA_MODULE must name the built ptzd and module';
  return null;
}

export class Service {
  // options: cameras [{address, name}], users [{name, password, priority}], top
  // (TOML lines before the tables), tables (TOML after), dir (reuse a
  // state directory), line: false for no socat, args (more arguments),
  // wrap (a command to start ptzd through, before the launcher).
  constructor(options = {}) {
    this.options = options;
    this.dir = options.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'ptzd-rest-'));
    this.device = path.join(this.dir, 'camera-line');
    this.end = null;  // the line's far end
    this.line = null;
    this.process = null;
  }

  static async start(options = {}) {
    const service = new Service(options);
    if (options.line !== false) await service.plugLine();
    await service.run();
    return service;
  }

  writeConfig() {
    const cameras = this.options.cameras || [{ address: 3, name: 'Gate' }];
    const text = [
      `listen = ${toml(this.options.listen || '127.0.0.1:0')}`,
      `state_dir = ${toml(path.join(this.dir, 'state'))}`,
      ...(this.options.top || []),
      '[line]',
      `port = ${toml(this.device)}`,
      `module = ${toml(process.env.DORVA_MODULE)}`,
      ...(this.options.tables || []),
      ...cameras.flatMap((c) => ['[[camera]]', `address = ${c.address}`, `name = ${toml(c.name)}`]),
      ...(this.options.users || []).flatMap((u) => ['[[user]]', `name = ${toml(u.name)}`, `password = ${toml(u.password)}`,
        ...(u.priority === undefined ? [] : [`priority = ${u.priority}`])]),
    ].join('\n') + '\n';
    fs.mkdirSync(path.join(this.dir, 'state'), { recursive: true, mode: 0o700 });
    this.config = path.join(this.dir, 'ptzd.toml');
    fs.writeFileSync(this.config, text, { mode: 0o600 });
  }

  // The line: a pty at this.device, read byte by byte at the far end; after
  // pullLine(), the same pty back at the same name.
  async plugLine() {
    if (!this.end) this.end = new FarEnd(this.device);
    this.line = this.end.line;
    await this.end.plug();
  }

  // The adapter pulled out: its name goes and ptzd's descriptor is hung up,
  // the pty itself stays (see hangUp).
  pullLine() { this.end.pull(); }

  // The adapter gone for good: the pty and its name.
  async removeLine() {
    if (this.end) await this.end.remove();
    else fs.rmSync(this.device, { force: true });
  }

  // Starts ptzd (again, on the same configuration and state) and waits
  // until it says where it listens. Resolves to this, or rejects with its
  // stderr when it exits first.
  async run() {
    if (!this.config) this.writeConfig();
    this.process = new PtzdProcess(this.config, { args: this.options.args, wrap: this.options.wrap });
    const before = this.line ? this.line.frames.length : 0;
    await this.process.start(saysListening(this));
    await this.startStops(before);
    return this;
  }

  get child() { return this.process?.child ?? null; }
  get exit() { return this.process?.exited; }
  stderr() { return this.process ? this.process.stderr() : ''; }

  // ptzd's start sends each camera its two stops, and may still be sending
  // them once it listens (a busy machine): a test's first look at the line
  // comes after them. Waits a bounded time only, for a line that takes
  // nothing or a configuration of other cameras; nothing is taken away.
  async startStops(before) {
    if (!this.line || this.options.tables) return;
    const cameras = this.options.cameras || [{ address: 3, name: 'Gate' }];
    const until = Date.now() + 2000 * slow;
    while (this.line.frames.length < before + 2 * cameras.length && Date.now() < until) await sleep(10);
  }

  // Sends a signal and waits for the exit.
  async signal(name) {
    this.child.kill(name);
    return this.exit;
  }

  request(method, target, options = {}) {
    return request(this.origin, method, target, options);
  }

  // Opens /api/events; resolves with {socket, messages, next(type)} once
  // open, or rejects with the refusal's status.
  events(headers = {}) {
    return openEvents(this.origin.replace(/^http/, 'ws') + '/api/events', headers);
  }

  async stop() {
    if (this.process) await this.process.stop();
    await this.removeLine();
    if (!this.options.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// One request over node:http(s). body: an object (sent as JSON), a string
// or a Buffer. Resolves to {status, headers, raw (rawHeaders), text, json}.
export function request(origin, method, target, { body, headers = {}, agent } = {}) {
  const url = new URL(target, origin);
  const data = body === undefined ? undefined
    : (typeof body === 'string' || Buffer.isBuffer(body)) ? body : JSON.stringify(body);
  const send = url.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = send.request(url, {
      method,
      agent,
      rejectUnauthorized: false,
      headers: { ...(data !== undefined ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, raw: res.rawHeaders, text, json });
      });
    });
    req.on('error', reject);
    if (data !== undefined) req.write(data);
    req.end();
  });
}

// The values of one header, each on its own (node joins some of them).
export function headerValues(response, name) {
  const out = [];
  for (let i = 0; i < response.raw.length; i += 2) {
    if (response.raw[i].toLowerCase() === name.toLowerCase()) out.push(response.raw[i + 1]);
  }
  return out;
}

// A client of HTTP Digest (qop auth), as scripts use it.
export class DigestClient {
  constructor(service, user, password, algorithm = 'SHA-256') {
    Object.assign(this, { service, user, password, algorithm, nc: 0, challenge: null });
  }

  static parse(value) {
    const fields = {};
    for (const m of value.replace(/^Digest\s+/i, '').matchAll(/([a-z]+)=("((?:[^"\\]|\\.)*)"|[^,]*)/gi)) {
      fields[m[1].toLowerCase()] = m[3] !== undefined ? m[3] : m[2];
    }
    return fields;
  }

  // Asks once without credentials for a challenge of this algorithm.
  async learn(target = '/api/cameras') {
    const res = await this.service.request('GET', target);
    const challenge = headerValues(res, 'WWW-Authenticate').map(DigestClient.parse)
      .find((c) => c.algorithm === this.algorithm);
    if (!challenge) throw new Error(`no ${this.algorithm} challenge in ${JSON.stringify(res.raw)}`);
    this.challenge = challenge;
    this.nc = 0;
    return res;
  }

  authorization(method, uri, { nc, password = this.password } = {}) {
    const h = (s) => crypto.createHash(this.algorithm === 'MD5' ? 'md5' : 'sha256').update(s).digest('hex');
    const count = (nc ?? ++this.nc).toString(16).padStart(8, '0');
    const cnonce = crypto.randomBytes(8).toString('hex');
    const { realm, nonce } = this.challenge;
    const response = h(`${h(`${this.user}:${realm}:${password}`)}:${nonce}:${count}:${cnonce}:auth:${h(`${method}:${uri}`)}`);
    return `Digest username="${this.user}", realm="${realm}", nonce="${nonce}", uri="${uri}", ` +
      `algorithm=${this.algorithm}, qop=auth, nc=${count}, cnonce="${cnonce}", response="${response}"`;
  }

  request(method, target, options = {}) {
    const headers = { ...(options.headers || {}), Authorization: this.authorization(method, target, options) };
    return this.service.request(method, target, { ...options, headers });
  }
}

export function openEvents(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { headers, rejectUnauthorized: false });
    const messages = [];
    const waiters = new Set();
    socket.on('message', (data) => {
      messages.push(JSON.parse(data.toString()));
      for (const wake of waiters) wake();
    });
    socket.on('unexpected-response', (req, res) => {
      reject(Object.assign(new Error(`event stream refused: ${res.statusCode}`), { status: res.statusCode }));
    });
    socket.on('error', reject);
    let cursor = 0;
    // The next message (after the last one taken) that matches.
    const next = async (matches, what, timeoutMs = 3000 * slow) => {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        while (cursor < messages.length) {
          const message = messages[cursor++];
          if (matches(message)) return message;
        }
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no ${what} on the event stream (had ${JSON.stringify(messages.slice(-5))})`);
        await new Promise((wake) => {
          const done = () => { waiters.delete(done); clearTimeout(timer); wake(); };
          const timer = setTimeout(done, left);
          waiters.add(done);
        });
      }
    };
    socket.on('open', () => resolve({ socket, messages, next, close: () => socket.terminate() }));
  });
}

// Frames on the line from now until it has been quiet for ms, in hex.
export async function framesOf(line, action, quietMs = 150 * slow) {
  await line.quiet(20 * slow);  // what earlier calls sent has all come in
  line.skip();
  const result = await action();
  await line.quiet(quietMs);
  return { result, frames: line.take().map((f) => hex(f.bytes)) };
}
