// Pictures in flight, measured (make bench-pictures; no assertion): ptzd's
// threads while N fetches from silent encoders and N relayed viewers are
// on their way, and a REST stop's time to its answer, quiet and while 20
// slow fetches are in flight (kept at 20: each one answered is asked
// again). The encoders are served here on loopback; PTZD names the ptzd.
import fs from 'node:fs';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

import { startPtzd } from '../ptzd.mjs';

const jpeg = Buffer.concat([Buffer.from([0xFF, 0xD8, 0xFF, 0xE0]), Buffer.alloc(2000, 7), Buffer.from([0xFF, 0xD9])]);
const silent = 20;
const streams = 4;

function encoder() {
  const seen = { silent: 0 };
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/silent')) { seen.silent++; return; }
    res.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=frame' });
    const part = () => res.write(Buffer.concat([
      Buffer.from(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${jpeg.length}\r\n\r\n`), jpeg, Buffer.from('\r\n')]));
    part();
    const timer = setInterval(part, 50);
    res.on('close', () => clearInterval(timer));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

function get(url, localAddress) {
  return new Promise((resolve) => {
    const req = http.get(url, { localAddress, agent: false }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', () => resolve(null));
  });
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

async function stops(ptzd, count) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const took = [];
  for (let i = 0; i < count; i++) {
    const started = process.hrtime.bigint();
    await new Promise((resolve) => {
      const req = http.request(`${ptzd.origin}/api/cameras/3/stop`, { method: 'POST', agent }, (res) => { res.resume(); res.on('end', resolve); });
      req.on('error', resolve);
      req.end();
    });
    took.push(Number(process.hrtime.bigint() - started) / 1e6);
    await sleep(5);
  }
  agent.destroy();
  took.sort((a, b) => a - b);
  return `p50 ${percentile(took, 0.5).toFixed(2)} ms, p99 ${percentile(took, 0.99).toFixed(2)} ms`;
}

const fake = await encoder();
const at = (path) => `http://127.0.0.1:${fake.port}${path}`;
const ptzd = await startPtzd({
  cameras: [
    ...Array.from({ length: silent }, (_, i) => ({ address: 10 + i, name: `Silent ${i}`, snapshot_uri: at(`/silent/${i}`) })),
    ...Array.from({ length: streams }, (_, i) => ({ address: 40 + i, name: `Stream ${i}`, snapshot_uri: at(`/stream/${i}`) })),
    { address: 3, name: 'Gate' },
  ],
});
const threads = () => fs.readdirSync(`/proc/${ptzd.pid}/task`).length;
let going = true;
try {
  await sleep(500);
  console.log(`ptzd ${process.env.PTZD}`);
  console.log(`threads at idle: ${threads()}`);
  console.log(`REST stop, quiet: ${await stops(ptzd, 200)}`);
  // 20 fetches in flight, from two addresses (each has a share of 16 long
  // waits), each asked again once answered.
  const keep = (i) => get(`${ptzd.origin}/api/cameras/${10 + i}/snapshot`, `127.0.0.${2 + (i % 2)}`).then(() => going && keep(i));
  const fetches = Array.from({ length: silent }, (_, i) => keep(i));
  for (let i = 0; i < 300 && fake.seen.silent < silent; i++) await sleep(10);
  console.log(`threads with ${silent} fetches in flight: ${threads()}`);
  console.log(`REST stop, ${silent} slow fetches in flight: ${await stops(ptzd, 200)}`);
  // 12 relayed viewers of 4 cameras, from a third address.
  const viewers = Array.from({ length: 12 }, (_, i) => http.get(`${ptzd.origin}/api/cameras/${40 + (i % streams)}/snapshot`,
    { localAddress: '127.0.0.4', agent: false }, (res) => res.resume()).on('error', () => {}));
  await sleep(1000);
  console.log(`threads with ${silent} fetches and 12 relayed viewers (${streams} upstreams): ${threads()}`);
  for (const viewer of viewers) viewer.destroy();
  going = false;
  await Promise.race([Promise.all(fetches), sleep(3000)]);
} finally {
  going = false;
  await ptzd.stop();
  fake.server.closeAllConnections();
  fake.server.close();
}
