// ptzd as a real process for the end-to-end tests, and the far end of its
// lines: every test that starts ptzd starts it here (PtzdProcess), and
// every line it drives is a socat pty pair whose other end a FarEnd reads,
// as three-byte frames stamped with the time they arrived.
//
// PTZD names the binary, DORVA_MODULE the module, PTZD_LAUNCHER an
// emulator to start it through (words split at '|'); CTest sets them.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

const now = () => performance.timeOrigin + performance.now();  // ms since the epoch
export const launcher = (process.env.PTZD_LAUNCHER || '').split('|').filter(Boolean);
// Under an emulator ptzd is several times slower: a wait for its frames
// stretches with it (a browser's press over TLS took longer than 3 s there).
export const slow = launcher.length > 0 ? 5 : 1;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function toml(value) {
  return JSON.stringify(value);  // a TOML basic string is a JSON string
}

// The far end of the line: every frame ptzd wrote, in order.
export class Line {
  constructor() {
    this.frames = [];  // {bytes: [a, b, c], time}
    this.cursor = 0;
    this.partial = [];
    this.waiters = new Set();
  }

  // Reads the bytes from stream from now on (a new one after a replug).
  listen(stream) {
    this.partial = [];
    stream.on('data', (chunk) => {
      const time = now();
      for (const byte of chunk) {
        this.partial.push(byte);
        if (this.partial.length === 3) {
          this.frames.push({ bytes: this.partial, time });
          this.partial = [];
        }
      }
      for (const wake of this.waiters) wake();
    });
  }

  // From here on: frames before this are history.
  skip() {
    this.cursor = this.frames.length;
  }

  // The frames since the cursor, and moves the cursor past them.
  take() {
    const frames = this.frames.slice(this.cursor);
    this.cursor = this.frames.length;
    return frames;
  }

  // The next frame after the cursor that matches (the cursor moves past
  // it), or an error naming what came instead.
  async next(matches, what, timeoutMs = 3000 * slow) {
    const deadline = now() + timeoutMs;
    for (;;) {
      while (this.cursor < this.frames.length) {
        const frame = this.frames[this.cursor++];
        if (matches(frame.bytes)) return frame;
      }
      const left = deadline - now();
      if (left <= 0) {
        const seen = this.frames.slice(-8).map((f) => hex(f.bytes)).join(', ');
        throw new Error(`no ${what} on the line within ${timeoutMs} ms (last frames: ${seen || 'none'})`);
      }
      await new Promise((resolve) => {
        const wake = () => { this.waiters.delete(wake); clearTimeout(timer); resolve(); };
        const timer = setTimeout(wake, left);
        this.waiters.add(wake);
      });
    }
  }

  // Waits until the line has been quiet for ms (frames still count).
  async quiet(ms) {
    let count;
    do {
      count = this.frames.length;
      await sleep(ms);
    } while (this.frames.length !== count);
  }
}

// A port pulled out as the kernel does it: its node goes, and whoever has
// it open is hung up (TIOCVHANGUP, which takes root). The pty itself stays,
// so that the same device can come back behind the same name, as a USB
// adapter plugged in again does.
export const canHangUp = process.getuid?.() === 0;
export function hangUp(device) {
  const script = 'import fcntl, os, sys\n'
    + 'fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n'
    + 'fcntl.ioctl(fd, 0x5437)\n';  // TIOCVHANGUP
  const done = spawnSync('python3', ['-c', script, device], { encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`cannot hang up ${device}: ${done.stderr || done.error}`);
}

export const hex = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');
// A matcher for Line.next: the frame is exactly these bytes.
export const same = (a) => (b) => a.length === b.length && a.every((x, i) => x === b[i]);

// The far end of a line: socat makes a pty with device linked to it, and
// hands every byte ptzd writes there on to line. Pulled out (pull), the
// name goes and ptzd's descriptor is hung up while the pty stays; plugged
// in again, the same pty is back behind the same name.
export class FarEnd {
  constructor(device, line = new Line()) {
    this.device = device;
    this.line = line;
    this.socat = null;
    this.pulled = null;  // the pty behind device, while it is pulled out
  }

  static async open(device, line) {
    const end = new FarEnd(device, line);
    await end.plug();
    return end;
  }

  async plug() {
    if (this.pulled) {
      fs.symlinkSync(this.pulled, this.device);
      this.pulled = null;
      return;
    }
    this.socat = spawn('socat', ['-u', `PTY,link=${this.device},raw,echo=0`, 'STDOUT'],
                       { stdio: ['ignore', 'pipe', 'ignore'] });
    this.line.listen(this.socat.stdout);
    for (let i = 0; !fs.existsSync(this.device); i++) {
      if (i > 300) throw new Error('socat made no pty');
      await sleep(10);
    }
  }

  pull() {
    this.pulled = fs.realpathSync(this.device);
    fs.rmSync(this.device, { force: true });
    hangUp(this.pulled);
  }

  // The adapter gone for good: the pty and its name. A killed socat leaves
  // its link behind, and the kernel soon gives the pty's number to another
  // one: so the link goes too, as a device node would.
  async remove() {
    this.pulled = null;
    const socat = this.socat;
    this.socat = null;
    if (socat && socat.exitCode === null && socat.signalCode === null) {
      const gone = new Promise((resolve) => socat.once('exit', resolve));
      socat.kill('SIGKILL');
      await gone;
    }
    fs.rmSync(this.device, { force: true });
  }
}

// ptzd --check-config file (and any more arguments), to its end:
// {status, stdout, stderr}.
export function checkConfig(file, ...args) {
  const command = [...launcher, process.env.PTZD, '--check-config', file, ...args];
  return spawnSync(command[0], command.slice(1), { encoding: 'utf8' });
}

// ptzd as a process on the configuration file config: args more arguments,
// wrap a command to start it through (before the emulator). Its standard
// error is kept (stderr()).
export class PtzdProcess {
  constructor(config, { args = [], wrap = [] } = {}) {
    this.command = [...wrap, ...launcher, process.env.PTZD, '--config', config, ...args];
    this.child = null;
    this.exited = null;  // resolves to {code, signal}
    this.text = '';
  }

  // Starts it and waits until ready() holds (polled every pollMs). Rejects,
  // with what ptzd said, when it ends first or timeoutMs pass.
  async start(ready, { timeoutMs = 10000 * slow, pollMs = 10 } = {}) {
    this.text = '';
    const child = spawn(this.command[0], this.command.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
    this.child = child;
    child.stderr.on('data', (d) => { this.text += d; });
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await ready(this)) return this;
      const ended = child.exitCode !== null || child.signalCode !== null;
      if (ended || Date.now() > deadline) {
        await Promise.race([this.exited, sleep(200)]);  // the rest of what it said
        throw new Error(`ptzd ${ended ? 'exited at start' : `did not start within ${timeoutMs} ms`}:\n${this.text}`);
      }
      await sleep(pollMs);
    }
  }

  stderr() { return this.text; }
  get running() { return this.child !== null && this.child.exitCode === null && this.child.signalCode === null; }

  // SIGTERM (or signal) unless it has ended; resolves to {code, signal}.
  async stop(signal = 'SIGTERM') {
    if (this.running) this.child.kill(signal);
    return this.exited;
  }
}

// For PtzdProcess.start: ptzd accepts connections on 127.0.0.1:port.
export const accepting = (port) => () => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
  socket.once('error', () => resolve(false));
});

// For PtzdProcess.start: ptzd said where it listens; sets where.origin
// and where.host from it.
export const saysListening = (where) => (ptzd) => {
  const m = /listening on (https?):\/\/([0-9.]+:[0-9]+|\[[0-9a-f:]+\]:[0-9]+)/.exec(ptzd.stderr());
  if (!m) return false;
  where.origin = `${m[1]}://${m[2]}`;
  where.host = m[2];
  return true;
};

// Starts socat and ptzd. options: cameras [{address, name}], users
// [{name, password}], extra (more TOML lines at the top), tls (true: HTTPS
// with a certificate made for the run), picture ("320x180": the line is
// the virtual camera's, drawing pictures this size, and line hears nothing).
export async function startPtzd(options = {}) {
  const ptzd = process.env.PTZD;
  const module = process.env.DORVA_MODULE;
  if (!ptzd || !module) throw new Error('PTZD and DORVA_MODULE must name the built ptzd and module');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ptzd-test-'));
  const port = await freePort();
  const device = path.join(dir, 'camera-line');

  // The far end of the first line (and of the second, options.second).
  const end = await FarEnd.open(device);
  const line = end.line;

  const cameras = options.cameras || [{ address: 3, name: 'Gate' }];
  // options.second: {name, cameras} a second line, on a pty of its own
  // (secondLine reads it); the first is then [[line]] "first".
  let second = null;
  if (options.second) {
    const device2 = path.join(dir, 'second-line');
    second = { end: await FarEnd.open(device2), device: device2 };
    second.line = second.end.line;
  }
  const cameraTables = (list, header) => list.flatMap(({ address, name, ...more }) => [
    header, `address = ${address}`, `name = ${toml(name)}`,
    ...Object.entries(more).map(([key, value]) => `${key} = ${typeof value === 'string' ? toml(value) : value}`),
  ]);
  // options.tls: a self-signed certificate for 127.0.0.1, made here.
  const tls = [];
  if (options.tls) {
    const certificate = path.join(dir, 'certificate.pem');
    const key = path.join(dir, 'key.pem');
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-days', '1',
      '-keyout', key, '-out', certificate], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error(`openssl: ${made.stderr}`);
    fs.chmodSync(key, 0o600);
    tls.push('[tls]', `certificate = ${toml(certificate)}`, `key = ${toml(key)}`);
  }
  const text = [
    `listen = ${toml(`127.0.0.1:${port}`)}`,
    `state_dir = ${toml(path.join(dir, 'state'))}`,
    ...(options.extra || []),
    ...tls,
    // Any other key of a camera (stream_uri, home_preset) is written as given.
    ...(second
      ? ['[[line]]', 'name = "first"', `port = ${toml(device)}`, `module = ${toml(module)}`,
         ...cameraTables(cameras, '[[line.camera]]'),
         '[[line]]', `name = ${toml(options.second.name)}`, `port = ${toml(second.device)}`, `module = ${toml(module)}`,
         ...cameraTables(options.second.cameras, '[[line.camera]]')]
      : ['[line]', `port = ${toml(options.picture ? 'virtual' : device)}`, `module = ${toml(module)}`,
         ...(options.picture ? [`picture = ${toml(options.picture)}`] : []), ...cameraTables(cameras, '[[camera]]')]),
    ...(options.users || []).flatMap((u) => ['[[user]]', `name = ${toml(u.name)}`, `password = ${toml(u.password)}`,
      ...(u.priority === undefined ? [] : [`priority = ${u.priority}`])]),
  ].join('\n') + '\n';
  fs.mkdirSync(path.join(dir, 'state'), { mode: 0o700 });
  const config = path.join(dir, 'ptzd.toml');
  fs.writeFileSync(config, text, { mode: 0o600 });

  const origin = `${options.tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  const ptzdProcess = new PtzdProcess(config);
  const launch = () => ptzdProcess.start(accepting(port), { pollMs: 20 });
  await launch();

  return {
    origin, port, line, dir,
    secondLine: second?.line,
    get child() { return ptzdProcess.child; },
    get pid() { return ptzdProcess.child.pid; },  // the emulator's under emulation: it hands signals on
    get exited() { return ptzdProcess.exited; },  // resolves to {code, signal}
    stderr: () => ptzdProcess.stderr(),
    // The adapter pulled out: its name is gone and ptzd's descriptor hung
    // up. plug() puts the same pty back behind the same name.
    async unplug() { end.pull(); },
    plug: () => end.plug(),
    // SIGTERM, then the same configuration, state directory and line again.
    async restart() {
      await ptzdProcess.stop();
      await launch();
    },
    async stop() {
      const result = await ptzdProcess.stop();
      await end.remove();
      await second?.end.remove();
      fs.rmSync(dir, { recursive: true, force: true });
      return result;
    },
  };
}
